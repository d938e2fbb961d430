#include "platform/http/system_proxy.h"

#include <proxy.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/base/owner.h"
#include "platform/base/text.h"

namespace vestrel::http {
namespace {

using Clock = std::chrono::steady_clock;

// Settings change rarely, and a changed one should not wait long to apply.
constexpr auto kFresh = std::chrono::seconds(30);

// The proxy library reads the settings anew for each question and may fetch and run a
// PAC script, so its answers are cached here. Questions go to it one at a time.
class Resolver {
 public:
  // Asks in the background: the answer is ready when the first request wants it.
  void Prepare(const std::string& key) {
    std::lock_guard lock(mu_);
    if (cache_.contains(key)) return;
    for (const auto& queued : queue_)
      if (queued == key) return;
    queue_.push_back(key);
    startWorkerLocked();
    cv_.notify_all();
  }

  std::string For(const std::string& key) {
    {
      std::unique_lock lock(mu_);
      auto it = cache_.find(key);
      if (it != cache_.end()) {
        if (Clock::now() - it->second.at > kFresh && !it->second.refreshing) {
          // The old answer serves until the new one is in.
          it->second.refreshing = true;
          queue_.push_back(key);
          startWorkerLocked();
          cv_.notify_all();
        }
        return it->second.proxy;
      }
    }
    std::string proxy = ask(key);
    std::lock_guard lock(mu_);
    cache_[key] = Entry{proxy, Clock::now(), false};
    return proxy;
  }

 private:
  struct Entry {
    std::string proxy;
    Clock::time_point at;
    bool refreshing = false;
  };

  std::string ask(const std::string& url) {
    std::lock_guard lock(askMu_);
    if (!factory_) factory_.reset(px_proxy_factory_new());
    if (!factory_) return {};
    char** answers = px_proxy_factory_get_proxies(factory_.get(), url.c_str());
    if (!answers) return {};
    std::string chosen;
    for (char** a = answers; *a; ++a) {
      ProxyChoice c = ProxyFromAnswer(*a);
      if (c.usable) {
        chosen = std::move(c.curlProxy);
        break;
      }
    }
    px_proxy_factory_free_proxies(answers);
    return chosen;
  }

  void startWorkerLocked() {
    if (worker_.joinable()) return;
    worker_ = std::thread([this] { refreshLoop(); });
  }

  void refreshLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      std::string key = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      std::string proxy = ask(key);
      lock.lock();
      cache_[key] = Entry{std::move(proxy), Clock::now(), false};
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Entry> cache_;
  std::deque<std::string> queue_;
  std::thread worker_;

  std::mutex askMu_;
  Owner<pxProxyFactory, px_proxy_factory_free> factory_;
};

Resolver& resolver() {
  // Never destroyed: its worker may be waiting while statics go away.
  static auto* r = new Resolver();
  return *r;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  // host may carry a port, and an IPv6 address its brackets.
  std::string name;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    name = std::string(host.substr(1, close == std::string_view::npos ? 0 : close - 1));
  } else {
    name = std::string(host.substr(0, host.rfind(':')));
    if (host.find(':') == std::string_view::npos) name = std::string(host);
  }
  name = asciiLower(name);
  while (name.ends_with('.')) name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

ProxyChoice ProxyFromAnswer(std::string_view answer) {
  size_t sep = answer.find("://");
  if (sep == std::string_view::npos) return {};
  const std::string scheme = asciiLower(answer.substr(0, sep));
  std::string_view rest = answer.substr(sep + 3);
  if (scheme == "direct") return {true, ""};
  if (rest.empty()) return {};
  // The proxy resolves names for SOCKS too: a backend only the proxy can see stays
  // reachable, and no lookup leaves through the local resolver.
  std::string as;
  if (scheme == "http" || scheme == "https" || scheme == "socks4a" || scheme == "socks5h") {
    as = scheme;
  } else if (scheme == "socks" || scheme == "socks5") {
    as = "socks5h";
  } else if (scheme == "socks4") {
    as = "socks4a";
  } else {
    return {};
  }
  return {true, as + "://" + std::string(rest)};
}

namespace {
// PAC scripts see no path for https either; one answer per origin.
std::string originKey(std::string_view scheme, std::string_view host) {
  return asciiLower(scheme) + "://" + std::string(host) + "/";
}
}  // namespace

std::string ProxyFor(std::string_view scheme, std::string_view host) {
  if (IsLoopbackHost(host)) return {};
  return resolver().For(originKey(scheme, host));
}

void PrepareProxyFor(std::string_view scheme, std::string_view host) {
  if (IsLoopbackHost(host)) return;
  resolver().Prepare(originKey(scheme, host));
}

}  // namespace vestrel::http
