gw_unit_test(unit_frame_diag SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame_diag.cpp)
gw_unit_test(unit_msg_api SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_msg_api.cpp)
