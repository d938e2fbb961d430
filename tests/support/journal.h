#pragma once
// What a page or a fake service reports to a real-window test, key by key, read and
// waited for by the test's driver thread.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vestrel::testing {

class Journal {
 public:
  void Put(const std::string& key, nlohmann::json value) {
    std::lock_guard lock(mu_);
    entries_[key] = std::move(value);
    cv_.notify_all();
  }
  // A page's report, {"key": ..., "value": ...}; anything else is left out.
  void PutReport(const std::string& body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object()) Put(j.value("key", ""), j.value("value", nlohmann::json()));
  }
  std::optional<nlohmann::json> Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  // The value once it is there; nothing when the deadline passes first.
  std::optional<nlohmann::json> Wait(const std::string& key,
                                     std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return entries_.contains(key); }))
      return std::nullopt;
    return entries_[key];
  }

  // What went wrong on the way (a driver's step that did not happen in time), for the test
  // to report once the window has ended.
  void Fail(std::string why) {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(why));
  }
  std::vector<std::string> Failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, nlohmann::json> entries_;
  std::vector<std::string> failures_;
};

}  // namespace vestrel::testing
