# Local datagram message interface.
target_sources(iotcore PRIVATE ${CMAKE_CURRENT_LIST_DIR}/msg_api.cpp)
