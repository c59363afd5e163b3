target_sources(iotcore PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/endpoint_build.cpp
  ${CMAKE_CURRENT_LIST_DIR}/endpoint_xml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/endpoint_save.cpp
  ${CMAKE_CURRENT_LIST_DIR}/endpoint_inputs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dumps.cpp)
