# The shell's fetch benchmark: a real window, so run it under a display, e.g.
#   tests/e2e/run-under-x.sh build/bin/shell_fetch_bench
if(TARGET vestrel_shell)
  add_executable(shell_fetch_bench ${CMAKE_CURRENT_LIST_DIR}/shell_fetch.cpp)
  target_include_directories(shell_fetch_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(shell_fetch_bench PRIVATE vestrel_shell vestrel_http vestrel_warnings)
endif()

# The app's window alone against a service named on its command line, for
# bench/run-websocket.sh (which runs it beside MiniBrowser).
if(TARGET vestrel_shell AND TARGET vestrel_desktop_core)
  add_executable(vestrel-ws-window ${CMAKE_CURRENT_LIST_DIR}/ws_window.cpp)
  target_include_directories(vestrel-ws-window PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(vestrel-ws-window PRIVATE vestrel_shell vestrel_desktop_core vestrel_http
    vestrel_warnings)
endif()
