# VPN registration and pairing commands.
target_sources(iotcore PRIVATE ${CMAKE_CURRENT_LIST_DIR}/vpn.cpp)
