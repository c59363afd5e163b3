gw_unit_test(unit_cmd_entry SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cmd_entry.cpp)
