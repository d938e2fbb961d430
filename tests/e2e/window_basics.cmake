# Back, forward, reload, the error page, menus, links and the window's memory in a real
# window, under the Russian locale, failing on any GTK warning. Included by this folder's
# CMakeLists.txt, whose E2E_X11 target it uses.
pkg_check_modules(WINDOW_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
add_executable(window_basics ${CMAKE_CURRENT_LIST_DIR}/window_basics.cpp)
target_include_directories(window_basics PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(window_basics PRIVATE
  vestrel_shell vestrel_desktop_core vestrel_http vestrel_testkit vestrel_testkit_x11
  PkgConfig::WINDOW_WEBKIT GTest::gtest
  nlohmann_json::nlohmann_json Threads::Threads vestrel_warnings)
# The page whose process ends runs in a process of its own: the earlier tests leave the
# desktop's answers to links they opened on their way, and point the data folders (where GTK
# finds the mime database its icons need) at scratch folders. The loading bar's grace and
# the window's memory across restarts take seconds of their own, so they run beside the rest.
set(window_basics_apart
  WindowBasics.APageWhoseProcessEndsTwiceGetsTheShellsOwnPage
  WindowBasics.ShowsThatAPageIsOnItsWay
  WindowMemory.*)
list(JOIN window_basics_apart ":" window_basics_apart_filter)
foreach(entry "window_basics;-${window_basics_apart_filter}"
              "window_basics_page_process;WindowBasics.APageWhoseProcessEndsTwiceGetsTheShellsOwnPage"
              "window_basics_loading;WindowBasics.ShowsThatAPageIsOnItsWay"
              "window_basics_memory;WindowMemory.*")
  list(GET entry 0 name)
  list(GET entry 1 filter)
  add_test(NAME ${name}
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-under-x.sh
            ${CMAKE_CURRENT_LIST_DIR}/no-gtk-warnings.sh $<TARGET_FILE:window_basics>
            --gtest_filter=${filter})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS e2e
    ENVIRONMENT "LANG=ru_RU.UTF-8;LC_ALL=ru_RU.UTF-8;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/browser_basics.supp;ASAN_OPTIONS=fast_unwind_on_malloc=0")
endforeach()

# A screen reader's view of the app's offline page: heading and button through AT-SPI, and
# Tab into the page and out again.
add_test(NAME window_a11y
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/a11y-offline-page.sh $<TARGET_FILE:window_basics> --offline-page)
set_tests_properties(window_a11y PROPERTIES TIMEOUT 300 LABELS e2e
  ENVIRONMENT "LANG=ru_RU.UTF-8;LC_ALL=ru_RU.UTF-8")
