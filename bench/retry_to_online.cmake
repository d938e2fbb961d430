# Retry press to Online in a real window: the app's test build against a backend played
# by the benchmark, so it needs the tests' window helpers and that build. Run it under a
# display, e.g.  tests/e2e/run-under-x.sh build/bin/retry_to_online_bench
if(TARGET vestrel-e2e AND VESTREL_BUILD_TESTS)
  if(TARGET vestrel_testkit_x11)
    add_executable(retry_to_online_bench ${CMAKE_CURRENT_LIST_DIR}/retry_to_online.cpp)
    target_include_directories(retry_to_online_bench PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(retry_to_online_bench PRIVATE vestrel_http vestrel_testkit
      vestrel_testkit_x11 nlohmann_json::nlohmann_json GTest::gtest Threads::Threads
      vestrel_warnings)
    add_dependencies(retry_to_online_bench vestrel-e2e)
    target_compile_definitions(retry_to_online_bench PRIVATE
      VESTREL_E2E_APP_BIN="$<TARGET_FILE:vestrel-e2e>" VESTREL_E2E_BACKEND="${VESTREL_E2E_BACKEND_URL}")
  endif()
endif()
