gw_unit_test(unit_gw_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_gw_config.cpp LIBS corvane_agent iotcore)
