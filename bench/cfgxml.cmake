# Conversion of 10,000 batch lines beside the XML load of the same list (not
# a test; run inside the sandbox, see the file's head).
add_executable(bench_cfgxml_convert ${CMAKE_CURRENT_LIST_DIR}/cfgxml_convert.cpp)
target_link_libraries(bench_cfgxml_convert cfgxml_batch)
