gw_unit_test(unit_builtins SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_builtins.cpp LIBS corvane_agent iotcore)
