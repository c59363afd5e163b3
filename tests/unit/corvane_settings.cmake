gw_unit_test(unit_corvane_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_corvane_settings.cpp
  LIBS corvane_agent iotcore)
gw_unit_test(unit_corvane_signals SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_corvane_signals.cpp
  LIBS corvane_agent iotcore)
