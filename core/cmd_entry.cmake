target_sources(iotcore PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cmd_entry.cpp)
