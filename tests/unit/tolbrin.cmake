if(TARGET tolbrin_core)
  gw_unit_test(tolbrin_unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tolbrin.cpp
    LIBS tolbrin_core LABELS threaded)
endif()
