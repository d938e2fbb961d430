# The browser basics in a real window (zoom, find, print, downloads, file chooser, spelling,
# page storage). Included by this folder's CMakeLists.txt, whose E2E_X11 target it uses.
pkg_check_modules(BASICS_WEBKIT REQUIRED IMPORTED_TARGET gtk+-unix-print-3.0 webkit2gtk-4.1)
add_executable(browser_basics ${CMAKE_CURRENT_LIST_DIR}/browser_basics.cpp)
target_include_directories(browser_basics PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(browser_basics PRIVATE
  vestrel_shell vestrel_http vestrel_testkit vestrel_testkit_x11 PkgConfig::BASICS_WEBKIT
  nlohmann_json::nlohmann_json GTest::gtest
  Threads::Threads vestrel_warnings)
# One entry per group of windows, each under an X server of its own, so the groups run side
# by side. Spelling runs alone: the dictionaries it shows loading stay in the process.
foreach(part window downloads printing spelling restart)
  if(part STREQUAL "window")
    set(name browser_basics)
    set(filter "Zoom.*:Find.*:FileChooser.*")
  else()
    set(name browser_basics_${part})
    if(part STREQUAL "downloads")
      set(filter "Downloads.*")
    elseif(part STREQUAL "printing")
      set(filter "Printing.*")
    elseif(part STREQUAL "spelling")
      set(filter "Spelling.*")
    else()
      # Children of the test binary, a run each: what outlives the process.
      set(filter "BrowserBasics.*")
    endif()
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-under-x.sh
    $<TARGET_FILE:browser_basics> --gtest_filter=${filter})
  # Sanitizer builds: the leak check needs whole stacks to tell a library's load-time blocks
  # from ours, and the fast unwinder stops at GLib's frames.
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS e2e
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/browser_basics.supp;ASAN_OPTIONS=fast_unwind_on_malloc=0")
endforeach()
