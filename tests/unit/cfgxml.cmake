gw_unit_test(unit_cfgxml_batch SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cfgxml_batch.cpp LIBS cfgxml_batch)
target_compile_definitions(unit_cfgxml_batch PRIVATE
  GW_ENDPOINT_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures/endpoints")
