# Our Modbus frames against another implementation (pymodbus).
add_executable(frame_tool ${CMAKE_SOURCE_DIR}/tests/peers/frame_tool.cpp)
target_link_libraries(frame_tool iotcore)
set_target_properties(frame_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/peers)
gw_system_test(system_frames_peer test_frames_peer.py TIMEOUT 120)
