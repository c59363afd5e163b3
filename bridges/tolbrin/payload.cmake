# Sparkplug B payload library of tolbrin: nanopb descriptors generated from
# sparkplug_b.proto at build time, plus the payload routines.
set(SPB_PROTO ${CMAKE_CURRENT_LIST_DIR}/sparkplug_b.proto)
set(SPB_OPTIONS ${CMAKE_CURRENT_LIST_DIR}/sparkplug_b.options)
set(SPB_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/spb_gen)
set(SPB_PB_C ${SPB_GEN_DIR}/sparkplug_b.pb.c)
set(SPB_PB_H ${SPB_GEN_DIR}/sparkplug_b.pb.h)
set(SPB_NANOPB_LIB /usr/lib/x86_64-linux-gnu/libprotobuf-nanopb.a)

# Debian's generator needs Debian's python (the one with the protobuf module).
add_custom_command(
  OUTPUT ${SPB_PB_C} ${SPB_PB_H}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${SPB_GEN_DIR}
  COMMAND /usr/bin/python3 /usr/bin/nanopb_generator.py -q
          -I ${CMAKE_CURRENT_LIST_DIR} -D ${SPB_GEN_DIR}
          -f ${SPB_OPTIONS} ${SPB_PROTO}
  DEPENDS ${SPB_PROTO} ${SPB_OPTIONS}
  COMMENT "nanopb: sparkplug_b.proto"
  VERBATIM)

add_library(tolbrin_payload STATIC
  ${CMAKE_CURRENT_LIST_DIR}/payload.cpp
  ${SPB_PB_C})
target_include_directories(tolbrin_payload PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${SPB_GEN_DIR})
# Debian's libprotobuf-nanopb.a is built with PB_ENABLE_MALLOC (pb_release,
# realloc); headers must agree with it.
target_compile_definitions(tolbrin_payload PUBLIC PB_ENABLE_MALLOC=1)
target_link_libraries(tolbrin_payload PUBLIC ${SPB_NANOPB_LIB} Threads::Threads)

# For the independent checks (tests, bench, fuzz).
set(SPB_PROTO ${SPB_PROTO} CACHE INTERNAL "")
set(SPB_PB_C ${SPB_PB_C} CACHE INTERNAL "")
set(SPB_GEN_DIR ${SPB_GEN_DIR} CACHE INTERNAL "")
set(SPB_NANOPB_LIB ${SPB_NANOPB_LIB} CACHE INTERNAL "")
set(SPB_PAYLOAD_SRC ${CMAKE_CURRENT_LIST_DIR}/payload.cpp CACHE INTERNAL "")
