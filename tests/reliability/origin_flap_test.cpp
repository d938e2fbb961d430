// The origin under load while its backend comes and goes: 64 clients ask without pause
// while the backend is stopped and started again every couple of seconds. Every request
// must end with the backend's answer or the offline page (200 while the backend counts as
// unreachable, 503 when forwarding fails), none may hang, and the origin must not keep
// descriptors, threads or memory from it.
//
// Two ways of counting the backend reachable: the origin's own watcher probing it, and
// --assume-up, where every request during an outage takes the 503 path. In CI each runs
// for VESTREL_FLAP_SECONDS (default 8); tests/reliability/origin-flap-long.sh runs them
// for a minute.

#include <curl/curl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "tests/support/origin_process.h"
#include "tests/support/proc.h"
#include "tests/support/raw_http.h"
#include "tests/support/wait.h"

namespace vestrel::reliability {
namespace {

using namespace vestrel::testing;
using namespace std::chrono_literals;

constexpr int kClients = 64;
constexpr std::string_view kOfflineMarker = "Нет связи с Вестрелом";

std::chrono::seconds flapDuration() {
  const char* s = std::getenv("VESTREL_FLAP_SECONDS");
  long n = s ? std::strtol(s, nullptr, 10) : 0;
  return std::chrono::seconds(n > 0 ? n : 8);
}

// The backend on a fixed port, stopped and started again on demand.
class FlappingBackend {
 public:
  FlappingBackend() {
    Start();
    port_ = server_ ? server_->Port() : 0;
  }
  ~FlappingBackend() { Stop(); }

  uint16_t Port() const { return port_; }
  bool Up() const { return server_ != nullptr; }

  bool Start() {
    // The old listener's port is free again at once (address reuse), but allow a moment.
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto s = std::make_unique<http::Server>(
          [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
      if (s->Listen("127.0.0.1", port_) && s->Start()) {
        server_ = std::move(s);
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void Stop() {
    if (!server_) return;
    server_->Shutdown(1s);
    server_.reset();
  }

  // The next n "slow" requests are answered together, once all n have arrived (or after
  // ten seconds).
  void HoldSlow(int n) {
    std::lock_guard lock(mu_);
    slowExpected_ = n;
    slowArrived_ = 0;
  }

 private:
  // Small answers mostly, and now and then one long enough to be cut by a stop.
  void serve(http::ResponseWriter& w, http::Request& r) {
    if (r.Target.Path == "/health") return;
    if (r.Target.RawQuery.starts_with("slow")) {
      std::unique_lock lock(mu_);
      ++slowArrived_;
      cv_.notify_all();
      cv_.wait_for(lock, 10s, [&] { return slowArrived_ >= slowExpected_; });
    }
    const bool big = r.Target.RawQuery.ends_with("0");
    std::string body = "backend ok " + r.Target.RawQuery + "\n";
    body.resize(big ? 256 << 10 : 1024, '.');
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    (void)w.Write(body);
  }

  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int slowExpected_ = 0, slowArrived_ = 0;
};

struct Tally {
  std::atomic<long> backend{0}, offline200{0}, offline503{0}, bad{0}, hung{0};
  std::mutex mu;
  std::vector<std::string> samples;  // the first few bad answers

  void badAnswer(std::string what) {
    ++bad;
    std::lock_guard lock(mu);
    if (samples.size() < 5) samples.push_back(std::move(what));
  }
};

size_t appendBody(char* p, size_t, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, n);
  return n;
}

// One client: keeps its connection when it can, like a browser. Asks until the time is up
// or it has asked maxRequests times.
void client(uint16_t port, Clock::time_point until, long maxRequests, std::string prefix,
            Tally& tally) {
  CURL* c = curl_easy_init();
  if (!c) return tally.badAnswer("curl_easy_init");
  std::string body;
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);  // past this a request counts as hung
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  for (long n = 0; n < maxRequests && Clock::now() < until; ++n) {
    const std::string query = prefix + "-" + std::to_string(n);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/item?" + query;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    body.clear();
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const bool offline = body.find(kOfflineMarker) != std::string::npos;
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      ++tally.hung;
    } else if (rc != CURLE_OK) {
      tally.badAnswer(url + ": " + curl_easy_strerror(rc) + " after " +
                      std::to_string(body.size()) + " bytes, status " + std::to_string(status));
    } else if (status == 200 && body.starts_with("backend ok " + query + "\n")) {
      ++tally.backend;
    } else if (status == 200 && offline) {
      ++tally.offline200;
    } else if (status == 503 && offline) {
      ++tally.offline503;
    } else {
      tally.badAnswer(url + ": status " + std::to_string(status) + ", " +
                      std::to_string(body.size()) + " bytes: " + body.substr(0, 60));
    }
  }
  curl_easy_cleanup(c);
}

void load(uint16_t port, std::chrono::seconds duration, Tally& tally, long maxRequests = LONG_MAX,
          std::string_view kind = "") {
  const auto until = Clock::now() + duration;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(client, port, until, maxRequests, std::string(kind) + std::to_string(i),
                         std::ref(tally));
  }
  for (auto& t : clients) t.join();
}

bool reachesBackend(uint16_t originPort) {
  RawResponse a = Exchange(originPort, "GET /x?1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  return a.Status == 200 && a.Body.starts_with("backend ok");
}

struct Usage {
  size_t fds, threads;
  long rssKiB;
};
Usage usageOf(pid_t pid) {
  return {OpenFds(pid), Threads(pid), ResidentKiB(pid)};
}

class OriginUnderLoad : public ::testing::TestWithParam<bool> {};

TEST_P(OriginUnderLoad, FlappingBackendEveryRequestEnds) {
  const bool watched = GetParam();
  FlappingBackend backend;
  ASSERT_NE(backend.Port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(backend.Port());
  std::vector<std::string> args = {"--backend", url};
  if (watched) {
    args.insert(args.end(), {"--probe-interval", "0.2"});
  } else {
    args.push_back("--assume-up");
  }
  OriginProcess origin(VESTREL_ORIGIN_BIN, args);
  ASSERT_NE(origin.Port(), 0) << "the origin did not start";

  // The same load with the backend up, before and after: every client's request held at
  // the backend until all are there, so that the origin's pool of backend connections is
  // full both times (however slow the build) and its threads and heap in the same shape.
  auto settledLoad = [&](const char* when) {
    for (int round = 0; round < 2; ++round) {
      backend.HoldSlow(kClients);
      Tally warm;
      load(origin.Port(), 30s, warm, 1, "slow");
      EXPECT_EQ(warm.backend.load(), kClients) << when;
    }
    // Idle client connections are gone once the clients are; let the origin notice.
    std::this_thread::sleep_for(500ms);
  };
  if (watched) {
    ASSERT_TRUE(Eventually([&] { return reachesBackend(origin.Port()); }, 10s))
        << "the watcher never found the backend";
  }
  settledLoad("warm-up");
  const Usage before = usageOf(origin.Pid());

  Tally tally;
  const auto duration = flapDuration();
  std::atomic<bool> done{false};
  std::thread flapper([&] {
    // Up and down in turns of a little over two seconds, so outages and recoveries land
    // at every point of the probe interval.
    while (!done) {
      std::this_thread::sleep_for(2100ms);
      if (done) break;
      if (backend.Up()) {
        backend.Stop();
      } else {
        EXPECT_TRUE(backend.Start()) << "the backend could not listen again";
      }
    }
    if (!backend.Up()) backend.Start();
  });
  load(origin.Port(), duration, tally);
  done = true;
  flapper.join();

  std::printf(
      "%s, %lld s: %ld from the backend, %ld offline 200, %ld offline 503, %ld bad, "
      "%ld hung\n",
      watched ? "watched" : "assume-up", static_cast<long long>(duration.count()),
      tally.backend.load(), tally.offline200.load(), tally.offline503.load(), tally.bad.load(),
      tally.hung.load());
  EXPECT_EQ(tally.hung.load(), 0) << "requests that never ended";
  EXPECT_EQ(tally.bad.load(), 0) << ::testing::PrintToString(tally.samples);
  EXPECT_GT(tally.backend.load(), 0);
  EXPECT_GT(tally.offline200.load() + tally.offline503.load(), 0) << "the outages were never seen";

  if (watched) {
    ASSERT_TRUE(Eventually([&] { return reachesBackend(origin.Port()); }, 10s))
        << "the watcher never found the backend again";
  }
  settledLoad("after the flapping");
  Usage after = usageOf(origin.Pid());
  Eventually(
      [&] {
        after = usageOf(origin.Pid());
        return after.fds <= before.fds + 4 && after.threads <= before.threads;
      },
      10s);
  std::printf(
      "origin before -> after: %zu -> %zu descriptors, %zu -> %zu threads, "
      "%ld -> %ld KiB resident\n",
      before.fds, after.fds, before.threads, after.threads, before.rssKiB, after.rssKiB);
  EXPECT_LE(after.fds, before.fds + 4) << "descriptors leaked";
  EXPECT_LE(after.threads, before.threads) << "threads leaked";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers hold on to freed memory by design; the figure means something only without.
  EXPECT_LT(after.rssKiB - before.rssKiB, 10 * 1024) << "resident memory grew";
#endif
  EXPECT_EQ(origin.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Availability, OriginUnderLoad, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Watched" : "AssumeUp"; });

}  // namespace
}  // namespace vestrel::reliability
