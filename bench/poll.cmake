# Per-poll cost of corvane against a fast libmodbus device, beside a bare
# libmodbus client loop (not a test; run bench/poll_bench.sh BUILD_DIR).
find_library(GW_LIBMODBUS modbus)
if(GW_LIBMODBUS)
  add_executable(poll_server ${CMAKE_CURRENT_LIST_DIR}/poll_server.c)
  target_include_directories(poll_server PRIVATE /usr/include/modbus)
  target_link_libraries(poll_server ${GW_LIBMODBUS})
  add_executable(poll_client ${CMAKE_CURRENT_LIST_DIR}/poll_client.c)
  target_include_directories(poll_client PRIVATE /usr/include/modbus)
  target_link_libraries(poll_client ${GW_LIBMODBUS})
endif()
