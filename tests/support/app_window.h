#pragma once
// The whole app in a real window, one account per test: the test build of the app
// (VESTREL_E2E_APP_BIN, vestrel-e2e) runs as a child process under the test's X server with
// the folders of a fresh account of its own, against a backend the test serves on a free
// loopback port and hands to the app on its command line. Tests of the whole app therefore
// run side by side, each with its own backend, folders, X server and session bus. The app's
// window is on https, with a certificate the app makes for each launch; a test that serves
// other sites beside it (ServeOtherSite) has the app serve its origin with the test
// process's identity instead, which those sites serve as well, so the window trusts them.
//
//   class Offline : public AppWindowTest {};
//   TEST_F(Offline, TheOfflinePageShowsWhileTheServiceIsDown) {
//     http::Server backend(...);
//     ASSERT_TRUE(Serve(backend));
//     auto app = Launch();
//     ASSERT_TRUE(app->Within(kAppWait, [&] { ... })) << app->Why();
//     app->CloseAndExpectCleanExit(x, *window);
//   }

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/file.h"
#include "platform/http/server.h"
#include "tests/support/app_user.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/ports.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tls_identity.h"
#include "tests/support/wait.h"
#include "tests/support/x11.h"

#ifndef VESTREL_E2E_APP_BIN
#error "a whole-app test names the test build of the app in VESTREL_E2E_APP_BIN"
#endif

namespace vestrel::testing {

inline constexpr const char* kAppTitle = "Вестрел";
// Long enough for anything that takes one health check of the app's.
inline constexpr std::chrono::seconds kAppWait{30};

// Whether a raw wait status is an exit with status 0.
inline bool ExitedCleanly(std::optional<int> status) {
  return status && *status != -1 && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// How one run of the app is started: Launch(AppLaunch().Output("second.out").Env({...})).
class AppLaunch {
 public:
  // Where its standard output and error go, in the scratch folder.
  AppLaunch& Output(std::string file) {
    output_ = std::move(file);
    return *this;
  }
  // More of its environment, as Child takes it.
  AppLaunch& Env(std::vector<std::string> vars) {
    env_ = std::move(vars);
    return *this;
  }
  // A program that runs the app: its path and arguments, the app's command line after them.
  AppLaunch& Wrapper(std::vector<std::string> argv) {
    wrapper_ = std::move(argv);
    return *this;
  }

 private:
  friend class AppRun;
  std::string output_ = "app.out";
  std::vector<std::string> env_;
  std::vector<std::string> wrapper_;
};

// One run of the app, and what a failure message needs to know of it.
class AppRun {
 public:
  // appArgs: the app's own options.
  AppRun(const ScratchDir& dir, const std::vector<std::string>& appArgs, const AppLaunch& how)
      : dir_(dir),
        output_(how.output_),
        child_(argv(appArgs, how), env(dir, how), dir / how.output_) {}

  Child& Process() { return child_; }
  bool Started() const { return child_.Started(); }
  bool Running() { return child_.Running(); }
  pid_t Pid() const { return child_.Pid(); }
  std::string LogPath() const { return AppLogPath(dir_); }
  std::string Log() const { return ReadFile(LogPath()); }
  std::string Output() const { return ReadFile(dir_ / output_); }

  // Waits for pred while the app runs; false when the time is up or the app ended.
  bool Within(std::chrono::seconds limit, const std::function<bool()>& pred) {
    return WaitUntil(Clock::now() + limit, [&] { return !child_.Running() || pred(); }) &&
           child_.Running();
  }

  std::string Why() { return AppReport(child_, dir_, output_); }

  // Ends the app as the end of a session would (SIGTERM) and expects a clean exit.
  void StopAndExpectCleanExit() {
    auto status = child_.Stop();
    EXPECT_TRUE(ExitedCleanly(status)) << Why();
  }
  // Closes its window as the user would and expects the app to end cleanly.
  void CloseAndExpectCleanExit(X11& x, unsigned long window) {
    x.RequestClose(window);
    auto status = child_.WaitExit(Clock::now() + kAppWait);
    ASSERT_TRUE(status) << "the app did not end after its window was closed" << Why();
    EXPECT_TRUE(ExitedCleanly(status)) << Why();
  }

 private:
  static std::vector<std::string> argv(const std::vector<std::string>& appArgs,
                                       const AppLaunch& how) {
    std::vector<std::string> args = how.wrapper_;
    args.push_back(VESTREL_E2E_APP_BIN);
    args.insert(args.end(), appArgs.begin(), appArgs.end());
    return args;
  }
  static std::vector<std::string> env(const ScratchDir& dir, const AppLaunch& how) {
    std::vector<std::string> all = AppEnv(dir);
    all.insert(all.end(), how.env_.begin(), how.env_.end());
    return all;
  }

  const ScratchDir& dir_;
  std::string output_;
  Child child_;
};

class AppWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty()) << "no scratch folder";
    MakeAppFolders(dir_, {"config/Vestrel"});
  }

  const ScratchDir& Dir() const { return dir_; }

  // Serves server (not yet listening) as the app's backend, on a free loopback port; false,
  // with the test failed, when it cannot.
  [[nodiscard]] bool Serve(http::Server& server) {
    auto port = listenAndStart(server, "the backend");
    if (!port) return false;
    backendPort_ = *port;
    return true;
  }
  // Serves server (not yet listening; made with HttpsSiteOptions(), as a page of the
  // window's https origin may not frame or fetch a site of plain http) as another site
  // beside the app's window, on a free loopback port. The app's launches from then on serve
  // their origin with the same identity, so the window trusts the site as a browser trusts a
  // real one. Its origin, "https://127.0.0.1:PORT"; empty, with the test failed, when it
  // cannot serve.
  [[nodiscard]] std::string ServeOtherSite(http::Server& server) {
    if (!shareIdentity()) return {};
    auto port = listenAndStart(server, "another site");
    if (!port) return {};
    return "https://127.0.0.1:" + std::to_string(*port);
  }
  // The backend's port when something else serves it (a program the test runs).
  void BackendAt(uint16_t port) { backendPort_ = port; }
  // The backend's port; until one is given, a port nothing listens on, so the app never
  // reaches another test's backend and shows its offline page.
  uint16_t BackendPort() {
    if (backendPort_ == 0) backendPort_ = UnusedPort();
    return backendPort_;
  }
  std::string BackendURL() { return "http://127.0.0.1:" + std::to_string(BackendPort()); }

  // Starts the app against the backend; the test fails when it cannot.
  std::unique_ptr<AppRun> Launch(const AppLaunch& how = {}) {
    std::vector<std::string> args = {"--e2e-backend-port=" + std::to_string(BackendPort())};
    if (!identityFile_.empty()) args.push_back("--e2e-origin-identity=" + identityFile_);
    auto run = std::make_unique<AppRun>(dir_, args, how);
    EXPECT_TRUE(run->Started()) << "cannot start " << VESTREL_E2E_APP_BIN;
    return run;
  }

 private:
  static std::optional<uint16_t> listenAndStart(http::Server& server, const char* what) {
    auto port = server.Listen("127.0.0.1", 0);
    if (!port) {
      ADD_FAILURE() << what << " cannot listen: " << port.error().Message();
      return std::nullopt;
    }
    if (auto started = server.Start(); !started) {
      ADD_FAILURE() << what << " cannot start: " << started.error().Message();
      return std::nullopt;
    }
    return *port;
  }
  // The shared identity in a file of the scratch folder that only we may read, as the app
  // asks of a key's file; false, with the test failed, when it cannot be written.
  bool shareIdentity() {
    if (!identityFile_.empty()) return true;
    const http::TlsIdentity& id = SharedTlsIdentity();
    const std::string path = dir_ / "origin-identity.pem";
    auto written =
        replaceFile(path, id.CertificatePem + id.PrivateKeyPem, {.Mode = 0600, .Durable = false});
    if (!written) {
      ADD_FAILURE() << "cannot write the origin's identity: " << written.error().Message();
      return false;
    }
    identityFile_ = path;
    return true;
  }

  ScratchDir dir_{"app"};
  uint16_t backendPort_ = 0;
  std::string identityFile_;  // set once the app is to serve the shared identity
};

}  // namespace vestrel::testing
