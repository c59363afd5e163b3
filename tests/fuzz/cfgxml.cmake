# libFuzzer target over the cfgxml batch-line readers (standard and
# pelgrane notation), built with clang++ directly and run for a bounded time.
if(GW_FUZZ)
  find_program(GW_CLANGXX NAMES clang++ clang++-14 REQUIRED)
  set(_fz_dir ${CMAKE_BINARY_DIR}/tests/fuzz)
  set(_fc_src ${CMAKE_SOURCE_DIR}/tools/cfgxml/batch.cpp
              ${CMAKE_SOURCE_DIR}/core/endpoint_build.cpp ${CMAKE_SOURCE_DIR}/core/endpoint_inputs.cpp
              ${CMAKE_SOURCE_DIR}/core/cmd_entry.cpp ${CMAKE_SOURCE_DIR}/core/frames.cpp
              ${CMAKE_SOURCE_DIR}/core/datatype.cpp ${CMAKE_SOURCE_DIR}/core/dumps.cpp
              ${CMAKE_SOURCE_DIR}/core/log.cpp ${CMAKE_SOURCE_DIR}/core/spawn.cpp
              ${CMAKE_CURRENT_LIST_DIR}/fuzz_cfgxml.cpp)
  set(_fc_bin ${_fz_dir}/fuzz_cfgxml_batch)
  add_custom_command(OUTPUT ${_fc_bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_fz_dir}/artifacts ${_fz_dir}/corpus_cfgxml
    COMMAND ${GW_CLANGXX} -std=c++17 -g -O1
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${CMAKE_SOURCE_DIR} ${_fc_src} -ljson-c -lpthread -o ${_fc_bin}
    DEPENDS ${_fc_src}
    COMMENT "fuzz target fuzz_cfgxml_batch")
  add_custom_target(fuzz_cfgxml ALL DEPENDS ${_fc_bin})
  add_test(NAME fuzz_cfgxml_batch
    COMMAND ${GW_SANDBOX} ${_fc_bin} -max_total_time=20 -rss_limit_mb=2048 -max_len=2048
            -artifact_prefix=${_fz_dir}/artifacts/
            ${_fz_dir}/corpus_cfgxml ${CMAKE_CURRENT_LIST_DIR}/seeds/cfgxml)
  set_tests_properties(fuzz_cfgxml_batch PROPERTIES
    ENVIRONMENT "${GW_TEST_ENV}" LABELS "fuzz" TIMEOUT 120)
endif()
