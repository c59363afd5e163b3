# libFuzzer target over tolbrin's payload_decode, built with clang directly on
# the payload source, the generated descriptors and Debian's nanopb library;
# run for a bounded time. New inputs go to a corpus in the build tree; the
# seeds stay read-only.
if(GW_FUZZ)
  find_program(GW_CLANG NAMES clang clang-14 REQUIRED)
  find_program(GW_CLANGXX NAMES clang++ clang++-14 REQUIRED)
  set(_pf_dir ${CMAKE_BINARY_DIR}/tests/fuzz)
  set(_pf_bin ${_pf_dir}/fuzz_payload)
  set(_pf_flags -g -O1 -DPB_ENABLE_MALLOC=1 -fsanitize=fuzzer,address,undefined
                -fno-sanitize-recover=undefined -I${SPB_GEN_DIR} -I${CMAKE_SOURCE_DIR}/bridges/tolbrin)
  add_custom_command(OUTPUT ${_pf_bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_pf_dir}/artifacts ${_pf_dir}/corpus_payload
    COMMAND ${GW_CLANG} ${_pf_flags} -c ${SPB_PB_C} -o ${_pf_dir}/fuzz_payload_pb.o
    COMMAND ${GW_CLANGXX} -std=c++17 ${_pf_flags}
            ${SPB_PAYLOAD_SRC} ${CMAKE_CURRENT_LIST_DIR}/payload_fuzz.cpp
            ${_pf_dir}/fuzz_payload_pb.o ${SPB_NANOPB_LIB} -o ${_pf_bin}
    DEPENDS tolbrin_payload ${SPB_PAYLOAD_SRC} ${CMAKE_SOURCE_DIR}/bridges/tolbrin/payload.h
            ${CMAKE_CURRENT_LIST_DIR}/payload_fuzz.cpp
    COMMENT "fuzz target fuzz_payload")
  add_custom_target(fuzz_payload_bin ALL DEPENDS ${_pf_bin})
  add_test(NAME fuzz_payload
    COMMAND ${GW_SANDBOX} ${_pf_bin} -max_total_time=20 -rss_limit_mb=2048 -max_len=4096
            -artifact_prefix=${_pf_dir}/artifacts/
            ${_pf_dir}/corpus_payload ${CMAKE_CURRENT_LIST_DIR}/payload_seeds)
  set_tests_properties(fuzz_payload PROPERTIES
    ENVIRONMENT "${GW_TEST_ENV}" LABELS "fuzz" TIMEOUT 120)
endif()
