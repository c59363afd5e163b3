# Command receiver and the signal work (flag files, queue overflow check).
target_sources(corvane_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/receiver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flag_files.cpp)
