gw_unit_test(unit_query SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_query.cpp)
gw_unit_test(unit_poll SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_poll.cpp
  ${CMAKE_SOURCE_DIR}/agents/corvane/channel.cpp ${CMAKE_SOURCE_DIR}/agents/corvane/poll.cpp
  LABELS threaded)
gw_unit_test(unit_snmp SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_snmp.cpp)
