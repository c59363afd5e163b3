# Encode/decode cost of tolbrin's payload code against the C++ protobuf
# runtime on the same 50-metric payload (not a test; prints figures).
find_package(PkgConfig REQUIRED)
pkg_check_modules(GW_PROTOBUF IMPORTED_TARGET protobuf)
if(GW_PROTOBUF_FOUND AND TARGET tolbrin_payload)
  set(_pb_cpp_dir ${CMAKE_CURRENT_BINARY_DIR}/spb_cpp)
  add_custom_command(
    OUTPUT ${_pb_cpp_dir}/sparkplug_b.pb.cc ${_pb_cpp_dir}/sparkplug_b.pb.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_pb_cpp_dir}
    COMMAND protoc -I ${CMAKE_SOURCE_DIR}/bridges/tolbrin --cpp_out=${_pb_cpp_dir} ${SPB_PROTO}
    DEPENDS ${SPB_PROTO}
    COMMENT "protoc --cpp_out: sparkplug_b.proto"
    VERBATIM)
  # Separate library: its generated header shares nanopb's header name.
  add_library(bench_payload_cpp STATIC
    ${CMAKE_CURRENT_LIST_DIR}/payload_bench_cpp.cpp ${_pb_cpp_dir}/sparkplug_b.pb.cc)
  target_include_directories(bench_payload_cpp PRIVATE ${_pb_cpp_dir} ${CMAKE_CURRENT_LIST_DIR})
  target_compile_options(bench_payload_cpp PRIVATE -Wno-error)
  target_link_libraries(bench_payload_cpp PUBLIC PkgConfig::GW_PROTOBUF)

  add_executable(bench_payload ${CMAKE_CURRENT_LIST_DIR}/payload_bench.cpp)
  target_link_libraries(bench_payload tolbrin_payload bench_payload_cpp)
endif()
