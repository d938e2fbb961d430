#pragma once
// The stand-in service's pages and answers: a small local copy of what the app expects of
// the hosted service (health, a start page that uses the app's page interface, browser
// sign-in with a one-time code, session cookies, redirects, a stream), plus a few hooks
// for tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/handler.h"

namespace vestrel::standin {

struct Options {
  bool startDown = false;  // /health answers 503 until switched up
  bool autotest = false;   // every start page runs its checks and reports them
  // Where sign-ins are kept across restarts (read at start, rewritten on every sign-in and
  // sign-out); empty: in memory only.
  std::string sessionsFile;
};

class Service {
 public:
  explicit Service(Options opts);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Every route. Requests whose Host is not this service on loopback are refused, so a
  // web page elsewhere cannot reach it through a name that resolves to 127.0.0.1.
  http::Handler Handler();
  // The port the service listens on, for that check; set before serving starts.
  void SetPort(uint16_t port) { port_ = port; }

 private:
  using Clock = std::chrono::steady_clock;

  std::string mintCode();
  bool redeemCode(const std::string& code);
  std::string newSession();
  // The user a request's session cookie belongs to, or empty.
  std::string userOf(const http::Request& r);
  void endSession(const http::Request& r);
  void loadSessions();
  void saveSessionsLocked();
  void addReport(nlohmann::json report);
  nlohmann::json reports();

  const bool autotest_;
  const std::string sessionsFile_;
  std::atomic<bool> up_;
  std::atomic<uint16_t> port_{0};

  std::mutex mu_;                                   // guards everything below
  std::map<std::string, Clock::time_point> codes_;  // unused sign-in codes and their expiry
  std::map<std::string, std::string> sessions_;     // session token -> user
  std::vector<nlohmann::json> reports_;
};

}  // namespace vestrel::standin
