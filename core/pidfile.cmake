# Pid-file guard: libc only, so the bridges, which link none of the agent
# library, link it as well.
add_library(gw_pidfile STATIC ${CMAKE_CURRENT_LIST_DIR}/pidfile.cpp)
target_include_directories(gw_pidfile PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(iotcore PUBLIC gw_pidfile)
