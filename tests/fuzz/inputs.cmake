# libFuzzer targets over the texts an outsider can shape: the agent's
# command path, the settings files, the other end-point inputs and
# quessen's command files. The agent library (core/ and commands/) is built
# once with clang into an archive, with the recording spawn stand-in in
# place of the real helper, and every target links it. Each run is bounded
# and starts from its seeds and dictionary.
if(GW_FUZZ)
  find_program(GW_CLANGXX NAMES clang++ clang++-14 REQUIRED)
  set(_in_dir ${CMAKE_BINARY_DIR}/tests/fuzz)
  set(_in_san -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  set(_in_flags -std=c++17 -g -O1 ${_in_san} -I${CMAKE_SOURCE_DIR})

  file(GLOB _in_lib_src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/core/*.cpp ${CMAKE_SOURCE_DIR}/commands/*.cpp)
  list(FILTER _in_lib_src EXCLUDE REGEX "/core/spawn\\.cpp$")
  list(APPEND _in_lib_src ${CMAKE_CURRENT_LIST_DIR}/spawn_record.cpp)
  file(MAKE_DIRECTORY ${_in_dir}/obj ${_in_dir}/artifacts)
  set(_in_objs)
  foreach(src ${_in_lib_src})
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" _obj ${_rel})
    set(_obj ${_in_dir}/obj/${_obj}.o)
    add_custom_command(OUTPUT ${_obj}
      COMMAND ${GW_CLANGXX} ${_in_flags} -fsanitize=fuzzer-no-link -MD -MF ${_obj}.d -c ${src} -o ${_obj}
      DEPENDS ${src} DEPFILE ${_obj}.d
      COMMENT "fuzz library: ${_rel}")
    list(APPEND _in_objs ${_obj})
  endforeach()
  set(_in_lib ${_in_dir}/libgwfuzz.a)
  add_custom_command(OUTPUT ${_in_lib}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${_in_lib}
    COMMAND ${CMAKE_AR} rcs ${_in_lib} ${_in_objs}
    DEPENDS ${_in_objs}
    COMMENT "fuzz library archive")
  # One target owns the archive; the fuzz targets wait for it, so its rules
  # never run twice at once.
  add_custom_target(gwfuzz_lib ALL DEPENDS ${_in_lib})

  # gw_fuzz_input(NAME <target> SOURCES <files...> [LIB] [MAX_LEN <n>])
  # builds tests/fuzz/<target> and registers a 20 s run over seeds/<target>
  # with dict/<target>.dict.
  function(gw_fuzz_input)
    cmake_parse_arguments(F "LIB" "NAME;MAX_LEN" "SOURCES" ${ARGN})
    set(_bin ${_in_dir}/${F_NAME})
    set(_libs)
    if(F_LIB)
      set(_libs ${_in_lib})
    endif()
    add_custom_command(OUTPUT ${_bin}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_in_dir}/artifacts ${_in_dir}/corpus_${F_NAME}
      COMMAND ${GW_CLANGXX} ${_in_flags} -fsanitize=fuzzer -MD -MF ${_bin}.d ${F_SOURCES} ${_libs}
              -ljson-c -lpthread -o ${_bin}
      DEPENDS ${F_SOURCES} ${_libs} DEPFILE ${_bin}.d
      COMMENT "fuzz target ${F_NAME}")
    add_custom_target(${F_NAME}_bin ALL DEPENDS ${_bin})
    if(F_LIB)
      add_dependencies(${F_NAME}_bin gwfuzz_lib)
    endif()
    add_test(NAME ${F_NAME}
      COMMAND ${GW_SANDBOX} ${_bin} -max_total_time=20 -rss_limit_mb=2048 -max_len=${F_MAX_LEN}
              -dict=${CMAKE_CURRENT_LIST_DIR}/dict/${F_NAME}.dict
              -artifact_prefix=${_in_dir}/artifacts/
              ${_in_dir}/corpus_${F_NAME} ${CMAKE_CURRENT_LIST_DIR}/seeds/${F_NAME})
    set_tests_properties(${F_NAME} PROPERTIES
      ENVIRONMENT "${GW_TEST_ENV}" LABELS "fuzz" TIMEOUT 120)
  endfunction()

  set(_in_here ${CMAKE_CURRENT_LIST_DIR})
  gw_fuzz_input(NAME fuzz_command LIB MAX_LEN 1500
    SOURCES ${_in_here}/fuzz_command.cpp)
  gw_fuzz_input(NAME fuzz_corvane_settings LIB MAX_LEN 4096
    SOURCES ${_in_here}/fuzz_corvane_settings.cpp ${CMAKE_SOURCE_DIR}/agents/corvane/settings.cpp)
  gw_fuzz_input(NAME fuzz_tolbrin_settings MAX_LEN 4096
    SOURCES ${_in_here}/fuzz_tolbrin_settings.cpp ${CMAKE_SOURCE_DIR}/bridges/tolbrin/settings.cpp
            ${CMAKE_SOURCE_DIR}/bridges/tolbrin/nodelog.cpp)
  gw_fuzz_input(NAME fuzz_endpoint_inputs LIB MAX_LEN 8192
    SOURCES ${_in_here}/fuzz_endpoint_inputs.cpp)
  gw_fuzz_input(NAME fuzz_quessen_lines LIB MAX_LEN 8192
    SOURCES ${_in_here}/fuzz_quessen_lines.cpp ${CMAKE_SOURCE_DIR}/tools/quessen/cmd_lines.cpp)
endif()
