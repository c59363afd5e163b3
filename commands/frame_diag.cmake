# BLE command line and Modbus frame dump.
target_sources(iotcore PRIVATE ${CMAKE_CURRENT_LIST_DIR}/frame_diag.cpp)
