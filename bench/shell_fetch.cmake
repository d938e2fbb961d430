# The shell's fetch benchmark: a real window, so run it under a display, e.g.
#   tests/e2e/run-under-x.sh build/bin/shell_fetch_bench
if(TARGET vestrel_shell)
  add_executable(shell_fetch_bench ${CMAKE_CURRENT_LIST_DIR}/shell_fetch.cpp)
  target_include_directories(shell_fetch_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(shell_fetch_bench PRIVATE vestrel_shell vestrel_http vestrel_warnings)
endif()
