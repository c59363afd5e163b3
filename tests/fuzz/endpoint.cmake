# libFuzzer target over the end-point XML reader (and the writer's round
# trip), built with clang++ directly and run for a bounded time.
if(GW_FUZZ)
  find_program(GW_CLANGXX NAMES clang++ clang++-14 REQUIRED)
  set(_fz_dir ${CMAKE_BINARY_DIR}/tests/fuzz)
  set(_fe_src ${CMAKE_SOURCE_DIR}/core/endpoint_xml.cpp ${CMAKE_SOURCE_DIR}/core/endpoint_build.cpp
              ${CMAKE_SOURCE_DIR}/core/endpoint_inputs.cpp ${CMAKE_SOURCE_DIR}/core/endpoint_save.cpp
              ${CMAKE_SOURCE_DIR}/core/cmd_entry.cpp ${CMAKE_SOURCE_DIR}/core/frames.cpp
              ${CMAKE_SOURCE_DIR}/core/log.cpp ${CMAKE_SOURCE_DIR}/core/spawn.cpp ${CMAKE_SOURCE_DIR}/core/dumps.cpp
              ${CMAKE_CURRENT_LIST_DIR}/fuzz_endpoint.cpp)
  set(_fe_bin ${_fz_dir}/fuzz_endpoint_xml)
  add_custom_command(OUTPUT ${_fe_bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_fz_dir}/artifacts ${_fz_dir}/corpus_endpoint
    COMMAND ${GW_CLANGXX} -std=c++17 -g -O1
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${CMAKE_SOURCE_DIR} ${_fe_src} -ljson-c -lpthread -o ${_fe_bin}
    DEPENDS ${_fe_src}
    COMMENT "fuzz target fuzz_endpoint_xml")
  add_custom_target(fuzz_endpoint ALL DEPENDS ${_fe_bin})
  add_test(NAME fuzz_endpoint_xml
    COMMAND ${GW_SANDBOX} ${_fe_bin} -max_total_time=20 -rss_limit_mb=2048 -max_len=8192
            -artifact_prefix=${_fz_dir}/artifacts/
            ${_fz_dir}/corpus_endpoint ${CMAKE_CURRENT_LIST_DIR}/seeds/endpoint)
  set_tests_properties(fuzz_endpoint_xml PROPERTIES
    ENVIRONMENT "${GW_TEST_ENV}" LABELS "fuzz" TIMEOUT 120)
endif()
