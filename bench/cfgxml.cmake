# Conversion of 10,000 batch lines beside the XML load of the same list (not
# a test).
add_executable(bench_cfgxml_convert ${CMAKE_CURRENT_LIST_DIR}/cfgxml_convert.cpp)
target_link_libraries(bench_cfgxml_convert cfgxml_batch)
target_compile_definitions(bench_cfgxml_convert PRIVATE GW_SANDBOX_SCRIPT="${CMAKE_SOURCE_DIR}/tests/sandbox/sandbox.sh")
