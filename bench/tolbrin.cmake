# Resident memory of tolbrin's tables with 1,000 metrics (not a test).
if(TARGET tolbrin_core)
  add_executable(bench_tolbrin_rss ${CMAKE_CURRENT_LIST_DIR}/tolbrin_rss.cpp)
  target_link_libraries(bench_tolbrin_rss tolbrin_core)
  target_compile_definitions(bench_tolbrin_rss PRIVATE GW_SANDBOX_SCRIPT="${CMAKE_SOURCE_DIR}/tests/sandbox/sandbox.sh")
endif()
