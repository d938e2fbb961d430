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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, nlohmann::json> entries_;
};

}  // namespace vestrel::testing
