# tolbrin's Sparkplug B payload routines (no agent library).
gw_unit_test(unit_payload SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_payload.cpp
  LIBS tolbrin_payload)

# Independent checks against the protobuf runtime and protoc.
add_executable(test_payload_tool ${CMAKE_CURRENT_LIST_DIR}/test_payload_tool.cpp)
target_link_libraries(test_payload_tool tolbrin_payload)
add_test(NAME peer_payload
  COMMAND ${GW_SANDBOX} /usr/bin/python3 -m pytest -q -p no:cacheprovider
          -o console_output_style=classic
          ${CMAKE_SOURCE_DIR}/tests/peers/sparkplug/test_payload_peer.py)
set_tests_properties(peer_payload PROPERTIES
  ENVIRONMENT "${GW_TEST_ENV};PAYLOAD_TOOL=$<TARGET_FILE:test_payload_tool>;SPB_PROTO=${SPB_PROTO}"
  LABELS "unit;peer" TIMEOUT 120)
