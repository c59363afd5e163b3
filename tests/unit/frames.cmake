gw_unit_test(unit_frames SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frames.cpp)
gw_unit_test(unit_datatype SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_datatype.cpp)
gw_unit_test(unit_containers SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_containers.cpp)
