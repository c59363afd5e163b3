gw_unit_test(unit_log SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_log.cpp)
