# Cost of one reading from answer to publisher queue against one msgsnd of
# the same bytes (not a test; run bench/values_bench.sh BUILD_DIR).
add_executable(values_bench ${CMAKE_CURRENT_LIST_DIR}/values_bench.cpp)
target_link_libraries(values_bench iotcore)
target_compile_definitions(values_bench PRIVATE GW_SANDBOX_SCRIPT="${CMAKE_SOURCE_DIR}/tests/sandbox/sandbox.sh")
