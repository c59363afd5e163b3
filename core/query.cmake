# Device access of the pollers: socket cache, Modbus/raw queries, SNMP
# reads and preload decoding.
target_sources(iotcore PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sock_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/query.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snmp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preload.cpp)
