gw_unit_test(unit_custom_requests SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_custom_requests.cpp)
