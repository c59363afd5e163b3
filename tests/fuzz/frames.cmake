# libFuzzer targets over the Modbus answer validators, built with clang++
# directly (the main build may use g++) and run for a bounded time. New
# inputs go to a corpus in the build tree; the seeds (known good answers,
# some at the size limits) stay read-only.
if(GW_FUZZ)
  find_program(GW_CLANGXX NAMES clang++ clang++-14 REQUIRED)
  set(_fz_dir ${CMAKE_BINARY_DIR}/tests/fuzz)
  set(_fz_src ${CMAKE_SOURCE_DIR}/core/frames.cpp ${CMAKE_SOURCE_DIR}/core/log.cpp
              ${CMAKE_CURRENT_LIST_DIR}/fuzz_frames.cpp)
  set(_fz_bins)
  foreach(kind rtu ascii tcp)
    if(kind STREQUAL rtu)
      set(_k 0)
    elseif(kind STREQUAL ascii)
      set(_k 1)
    else()
      set(_k 2)
    endif()
    set(_bin ${_fz_dir}/fuzz_${kind}_answer)
    add_custom_command(OUTPUT ${_bin}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_fz_dir}/artifacts ${_fz_dir}/corpus_${kind}
      COMMAND ${GW_CLANGXX} -std=c++17 -g -O1 -DFUZZ_KIND=${_k}
              -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
              -I${CMAKE_SOURCE_DIR} ${_fz_src} -o ${_bin}
      DEPENDS ${_fz_src} ${CMAKE_SOURCE_DIR}/core/frames.h ${CMAKE_SOURCE_DIR}/core/log.h
      COMMENT "fuzz target fuzz_${kind}_answer")
    list(APPEND _fz_bins ${_bin})
    add_test(NAME fuzz_${kind}_answer
      COMMAND ${GW_SANDBOX} ${_bin} -max_total_time=20 -rss_limit_mb=2048 -use_value_profile=1
              -artifact_prefix=${_fz_dir}/artifacts/
              ${_fz_dir}/corpus_${kind} ${CMAKE_CURRENT_LIST_DIR}/seeds/frames_${kind})
    set_tests_properties(fuzz_${kind}_answer PROPERTIES
      ENVIRONMENT "${GW_TEST_ENV}" LABELS "fuzz" TIMEOUT 120)
  endforeach()
  add_custom_target(fuzz_frames ALL DEPENDS ${_fz_bins})
endif()
