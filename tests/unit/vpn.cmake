gw_unit_test(unit_vpn SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_vpn.cpp)
