// The transport's engine: failures that leave nothing behind, back-pressure from a slow
// reader, and connections used again across threads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/transport.h"
#include "platform/http/url.h"
#include "tests/support/private_net.h"
#include "tests/support/scripted_backend.h"

namespace vestrel::http {
namespace {

using namespace std::chrono_literals;
namespace vt = vestrel::testing;
using ::testing::HasSubstr;

const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

Request get(const std::string& url) {
  Request r;
  auto u = ParseURL(url);
  EXPECT_TRUE(u) << url;
  if (u) r.Target = *u;
  return r;
}

// Each kind of failure, then a good exchange on the same transport: whatever an exchange
// fails at, the next one starts clean. Name lookups happen in a network namespace of the
// test's own, so none leaves the machine.
TEST(EngineTest, AFailedExchangeLeavesNothingBehind) {
  if (!vt::InPrivateNet()) return vt::RerunInPrivateNet();
  vt::Gate never;
  vt::ScriptedBackend backend([&](vt::ScriptedBackend::Exchange& x) {
    const std::string& target = x.Request().Target;
    if (target == "/break") {
      x.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
      x.Close();
    } else if (target == "/garbage") {
      x.Send("NOT HTTP AT ALL\r\n\r\n");
      x.Close();
    } else if (target == "/hang") {
      x.Await(never, 5s);
      x.Close();
    } else {
      x.Send(kOK);
    }
  });
  ASSERT_TRUE(backend.Listening());
  vt::ScriptedBackend closed(nullptr);
  const std::string refused = closed.URL();
  closed.Stop();

  struct Case {
    const char* name;
    std::function<Request()> request;
    RequestOptions options;
    TransportFailure want;
  };
  RequestOptions quick;
  quick.Timeout = 300ms;
  RequestOptions probe;  // as the health probe sends it
  probe.NoBody = true;
  probe.FollowRedirects = true;
  const Case cases[] = {
      {"name that does not resolve",
       [] { return get("http://nowhere.invalid/x"); },
       {},
       TransportFailure::NoResponse},
      {"name that does not resolve, probe-style",
       [] { return get("http://nowhere.invalid/health"); }, probe, TransportFailure::NoResponse},
      {"request target libcurl refuses",
       [&] {
         Request r = get(backend.URL());
         r.Target.Path = "*";
         return r;
       },
       {},
       TransportFailure::NoResponse},
      {"nothing listening", [&] { return get(refused + "/x"); }, {}, TransportFailure::NoResponse},
      {"not HTTP",
       [&] { return get(backend.URL() + "/garbage"); },
       {},
       TransportFailure::NoResponse},
      {"broken off mid-body",
       [&] { return get(backend.URL() + "/break"); },
       {},
       TransportFailure::BrokeOff},
      {"time limit", [&] { return get(backend.URL() + "/hang"); }, quick,
       TransportFailure::NoResponse},
  };
  Transport t;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto bad = t.Fetch(c.request(), c.options);
      ASSERT_FALSE(bad);
      EXPECT_TRUE(bad.error().Is(c.want)) << bad.error().Message();
      auto good = t.Fetch(get(backend.URL() + "/fine"));
      ASSERT_TRUE(good) << good.error().Message();
      EXPECT_EQ(good->Head.Status, 200);
      EXPECT_EQ(good->Body, "ok");
      Client client{.Transport = std::shared_ptr<Transport>(&t, [](Transport*) {}), .Timeout = 10s};
      auto head = client.Head(backend.URL() + "/health");
      ASSERT_TRUE(head) << head.error().Message();
      EXPECT_EQ(head->Status, 200);
    }
  }
  never.Open();
}

// A 1 GB answer whose reader stops after the first bytes: the backend can get only a
// bounded amount ahead of the reader (socket buffers plus the transport's own), not the
// whole answer into memory. The reader then goes on, checks every byte of the next
// stretch across many pauses and resumes, and leaves.
TEST(EngineTest, ASlowReaderHoldsTheAnswerBack) {
  constexpr int64_t kTotal = int64_t{1} << 30;
  constexpr size_t kPiece = 64 << 10;
  constexpr int64_t kBound = int64_t{48} << 20;          // far below the answer, far above buffers
  static constexpr int64_t kEnough = int64_t{32} << 20;  // read before the reader leaves
  std::atomic<int64_t> sent{0};
  // A pattern that does not repeat at any buffer size, so a lost or doubled piece shows.
  auto byteAt = [](int64_t i) { return static_cast<char>('a' + (i + i / 4099) % 26); };
  vt::ScriptedBackend backend([&](vt::ScriptedBackend::Exchange& x) {
    if (!x.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n"))
      return;
    std::string piece(kPiece, '\0');
    for (int64_t at = 0; at < kTotal; at += kPiece) {
      for (size_t i = 0; i < kPiece; ++i) piece[i] = byteAt(at + static_cast<int64_t>(i));
      if (!x.Send(piece)) break;
      sent += kPiece;
    }
    x.Close();
  });

  class SlowSink final : public ResponseSink {
   public:
    explicit SlowSink(std::function<char(int64_t)> expect) : expect_(std::move(expect)) {}
    Result<void> OnHead(Response&) override { return {}; }
    Result<void> OnBody(std::string_view chunk) override {
      for (size_t i = 0; i < chunk.size(); ++i) {
        if (chunk[i] != expect_(received + static_cast<int64_t>(i)))
          return Fail("byte " + std::to_string(received + static_cast<int64_t>(i)) + " differs");
      }
      received += static_cast<int64_t>(chunk.size());
      std::unique_lock lock(mu);
      if (!released) {
        stalled = true;
        cv.notify_all();
        cv.wait_for(lock, 60s, [&] { return released; });
      }
      if (received >= kEnough) return Fail("reader left");
      return {};
    }
    std::function<char(int64_t)> expect_;
    std::atomic<int64_t> received{0};
    std::mutex mu;
    std::condition_variable cv;
    bool stalled = false;
    bool released = false;
  } sink(byteAt);

  Transport t;
  Result<void> result;
  std::thread reader([&] { result = t.RoundTrip(get(backend.URL() + "/big"), sink); });
  {
    std::unique_lock lock(sink.mu);
    ASSERT_TRUE(sink.cv.wait_for(lock, 30s, [&] { return sink.stalled; }));
  }
  // Wait until the backend has stopped getting further: it is blocked on a full
  // connection. Without back-pressure it would go on to the end of the answer.
  int64_t last = -1;
  for (int i = 0; i < 600 && sent.load() != last && sent.load() < kTotal; ++i) {
    last = sent.load();
    std::this_thread::sleep_for(300ms);
  }
  const int64_t ahead = sent.load() - sink.received.load();
  EXPECT_LT(ahead, kBound) << "the answer piled up while its reader waited";
  {
    std::lock_guard lock(sink.mu);
    sink.released = true;
  }
  sink.cv.notify_all();
  reader.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(TransportFailure::Stopped)) << result.error().Message();
  EXPECT_THAT(result.error().Message(), HasSubstr("reader left"));
  EXPECT_GE(sink.received.load(), kEnough);
  backend.Stop();
}

// Requests from many threads at once, then again: every answer reaches its own caller,
// and the second wave finds the connections of the first.
TEST(EngineTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  vt::ScriptedBackend backend([](vt::ScriptedBackend::Exchange& x) {
    const std::string body = "answer to " + x.Request().Target;
    x.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  Transport t;
  constexpr int kThreads = 8;
  for (int wave = 0; wave < 2; ++wave) {
    std::vector<std::thread> threads;
    std::vector<std::string> bodies(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto got = t.Fetch(get(backend.URL() + "/n" + std::to_string(i)));
        bodies[i] = got ? got->Body : got.error().Message();
      });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(bodies[i], "answer to /n" + std::to_string(i));
  }
  EXPECT_EQ(backend.Requests().size(), 2u * kThreads);
  EXPECT_LE(backend.Accepts(), kThreads);
  EXPECT_EQ(t.ConnectionsOpened(), static_cast<uint64_t>(backend.Accepts()));
}

// Closing idle connections with an exchange in flight lets it finish on its connection;
// the connections close after it, and the next exchange opens a new one.
TEST(EngineTest, ClosingIdleConnectionsLeavesExchangesInFlightAlone) {
  vt::Gate release;
  vt::ScriptedBackend backend([&](vt::ScriptedBackend::Exchange& x) {
    if (x.Request().Target == "/slow") x.Await(release, 10s);
    x.Send(kOK);
  });
  Transport t;
  ASSERT_TRUE(t.Fetch(get(backend.URL() + "/first")));
  Result<FetchedResponse> slow = Fail("not run");
  std::thread th([&] { slow = t.Fetch(get(backend.URL() + "/slow")); });
  for (int i = 0; i < 2000 && backend.Requests().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  t.CloseIdleConnections();
  release.Open();
  th.join();
  ASSERT_TRUE(slow) << slow.error().Message();
  EXPECT_EQ(slow->Body, "ok");
  // The connections were closed once the exchange had ended: the next one opens anew.
  ASSERT_TRUE(t.Fetch(get(backend.URL() + "/after")));
  EXPECT_EQ(backend.Accepts(), 2);
}

}  // namespace
}  // namespace vestrel::http
