gw_unit_test(unit_dispatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_dispatch.cpp)
gw_unit_test(unit_secret_mask SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_secret_mask.cpp)
gw_unit_test(unit_receiver SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_receiver.cpp LIBS corvane_agent iotcore)
gw_unit_test(unit_flag_files SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_flag_files.cpp LIBS corvane_agent iotcore)
