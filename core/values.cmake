target_sources(iotcore PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/json_ext.cpp
  ${CMAKE_CURRENT_LIST_DIR}/value_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/savelog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/publish.cpp
  ${CMAKE_CURRENT_LIST_DIR}/query_result.cpp)
