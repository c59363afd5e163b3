gw_unit_test(unit_pidfile SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_pidfile.cpp LIBS gw_pidfile)
