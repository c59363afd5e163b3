target_sources(iotcore PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/secret_mask.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pending.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_verbs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/custom_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gw_config.cpp)
