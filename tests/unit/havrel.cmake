if(TARGET havrel_core)
  gw_unit_test(unit_havrel SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_havrel.cpp
    LIBS havrel_core LABELS threaded)
endif()
