# Load time and resident memory of a 10,000-end-point XML file (not a test).
add_executable(bench_endpoint_load ${CMAKE_CURRENT_LIST_DIR}/endpoint_load.cpp)
target_link_libraries(bench_endpoint_load iotcore)
target_compile_definitions(bench_endpoint_load PRIVATE GW_SANDBOX_SCRIPT="${CMAKE_SOURCE_DIR}/tests/sandbox/sandbox.sh")
