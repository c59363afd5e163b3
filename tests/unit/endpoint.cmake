foreach(t xml save inputs dumps)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/test_endpoint_${t}.cpp)
    gw_unit_test(unit_endpoint_${t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_endpoint_${t}.cpp)
    target_compile_definitions(unit_endpoint_${t} PRIVATE
      GW_ENDPOINT_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures/endpoints")
  endif()
endforeach()
