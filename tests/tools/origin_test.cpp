// vestrel-origin as a black box: started as a process in front of a loopback backend.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <poll.h>

#include "platform/http/server.h"
#include "tests/support/child.h"
#include "tests/support/http_call.h"
#include "tests/support/raw_http.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_backend.h"
#include "tests/support/test_log.h"

namespace vestrel {
namespace {

// The origin process with its stdout on a pipe.
class OriginProcess {
 public:
  explicit OriginProcess(std::vector<std::string> args, std::vector<std::string> env = {})
      : child_(withBinary(std::move(args)), env) {}
  // The first line of stdout, waiting at most a few seconds.
  std::string FirstLine() { return child_.ReadLine(std::chrono::seconds(10)).value_or(""); }
  // Sends sig and returns the exit status, or -1 when it did not end in time.
  int Stop(int sig) { return testing::Child::Code(child_.Kill(sig, std::chrono::seconds(5))); }

 private:
  static std::vector<std::string> withBinary(std::vector<std::string> args) {
    args.insert(args.begin(), VESTREL_ORIGIN_BIN);
    return args;
  }
  testing::Child child_;
};

TEST(Origin, ServesTheRoutingTableAndStopsOnSignals) {
  http::Server backend([](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("backend " + r.RequestURI);
  });
  uint16_t backendPort = *backend.Listen("127.0.0.1", 0);
  ASSERT_TRUE(backend.Start());
  std::string backendURL = "http://127.0.0.1:" + std::to_string(backendPort) + "///";

  for (int sig : {SIGTERM, SIGINT}) {
    OriginProcess origin({"--backend", backendURL, "--listen", "127.0.0.1:0", "--assume-up"});
    std::string line = origin.FirstLine();
    ASSERT_THAT(line, ::testing::MatchesRegex("listening on http://127\\.0\\.0\\.1:[0-9]+"));
    std::string base = line.substr(std::string("listening on ").size());

    auto offline = testing::HttpGet(base + "/offline");
    EXPECT_EQ(offline.status, 200);
    EXPECT_EQ(offline.header.Get("Cache-Control"), "no-store");
    EXPECT_THAT(offline.body, ::testing::HasSubstr("Нет связи с Вестрелом"));

    // Path and query reach the backend exactly as sent, raw characters included; the
    // trailing slashes of --backend are gone, so nothing is doubled.
    auto forwarded = testing::HttpGet(base + "/api/x?q=a|b&r=%2F");
    EXPECT_EQ(forwarded.status, 200);
    EXPECT_EQ(forwarded.body, "backend /api/x?q=a|b&r=%2F");

    auto keep = testing::HttpGet(base + "/.gitkeep");
    EXPECT_EQ(keep.status, 200);
    EXPECT_EQ(keep.body, "");

    EXPECT_EQ(origin.Stop(sig), 0) << "signal " << sig;
  }
  backend.Shutdown(std::chrono::seconds(1));
}

TEST(Origin, ForwardingFailureGivesTheOfflinePageWith503) {
  OriginProcess origin({"--backend", "http://127.0.0.1:1", "--assume-up"});
  std::string line = origin.FirstLine();
  ASSERT_THAT(line, ::testing::StartsWith("listening on http://127.0.0.1:"));
  auto r = testing::HttpGet(line.substr(std::string("listening on ").size()) + "/");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header.Get("Retry-After"), "10");
  EXPECT_THAT(r.body, ::testing::HasSubstr("Повторить"));
  EXPECT_EQ(origin.Stop(SIGTERM), 0);
}

// "OPTIONS *" asks about the server as a whole; forwarding it must not cost the origin its
// way to the backend for the requests after it.
TEST(Origin, AnAsteriskRequestLeavesForwardingWorking) {
  http::Server backend([](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("backend " + r.RequestURI);
  });
  uint16_t backendPort = *backend.Listen("127.0.0.1", 0);
  ASSERT_TRUE(backend.Start());
  OriginProcess origin(
      {"--backend", "http://127.0.0.1:" + std::to_string(backendPort), "--assume-up"});
  std::string line = origin.FirstLine();
  ASSERT_THAT(line, ::testing::StartsWith("listening on http://127.0.0.1:"));
  const std::string base = line.substr(std::string("listening on ").size());

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    CURL* c = curl_easy_init();
    ASSERT_NE(c, nullptr);
    curl_easy_setopt(c, CURLOPT_URL, (base + "/").c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "OPTIONS");
    curl_easy_setopt(c, CURLOPT_REQUEST_TARGET, "*");
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    EXPECT_EQ(curl_easy_perform(c), CURLE_OK);  // whatever the answer, there is one
    curl_easy_cleanup(c);

    auto after = testing::HttpGet(base + "/after" + std::to_string(round));
    EXPECT_EQ(after.status, 200) << after.error;
    EXPECT_EQ(after.body, "backend /after" + std::to_string(round));
  }
  EXPECT_EQ(origin.Stop(SIGTERM), 0);
  backend.Shutdown(std::chrono::seconds(1));
}

// Asks the origin for prefix1, prefix2, ... until an answer satisfies done; false when
// 20 s pass first. Every request has a path of its own, so the log tells them apart.
bool askUntil(const std::string& base, const std::string& prefix,
              const std::function<bool(const testing::HttpResult&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
    if (done(testing::HttpGet(base + prefix + std::to_string(n)))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool forwarded(const testing::HttpResult& r) {
  return r.status == 200 && r.body.starts_with("backend /");
}
bool offlinePage(const testing::HttpResult& r) {
  return r.status == 200 && r.body.find("Нет связи с Вестрелом") != std::string::npos;
}

TEST(Origin, RoutesByTheBackendsHealth) {
  std::atomic<bool> healthy{false};
  http::Server backend([&](http::ResponseWriter& w, http::Request& r) {
    if (r.RequestURI == "/health") {
      w.WriteHeader(healthy ? 200 : 503);
      return;
    }
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("backend " + r.RequestURI);
  });
  uint16_t backendPort = *backend.Listen("127.0.0.1", 0);
  ASSERT_TRUE(backend.Start());

  // The origin's diagnostic log goes to a folder of this test.
  testing::ScratchDir logDir("origin");
  OriginProcess origin(
      {"--backend", "http://127.0.0.1:" + std::to_string(backendPort), "--probe-interval", "0.2"},
      {"TMPDIR=" + logDir.Path().string()});
  std::string line = origin.FirstLine();
  ASSERT_THAT(line, ::testing::StartsWith("listening on http://127.0.0.1:"));
  const std::string base = line.substr(std::string("listening on ").size());

  // Unreachable at the start: offline; the first good probe turns forwarding on.
  EXPECT_TRUE(offlinePage(testing::HttpGet(base + "/")));
  healthy = true;
  EXPECT_TRUE(askUntil(base, "/up", forwarded));

  // Failing probes: forwarding stops, but only at the third failure in a row.
  healthy = false;
  EXPECT_TRUE(askUntil(base, "/going", offlinePage));
  auto log = testing::LogMessages(logDir.Path() / testing::kLogFileName);
  auto firstOffline = std::find_if(log.begin(), log.end(), [](const std::string& m) {
    return m.find("GET /going") != std::string::npos && m.ends_with("isBackendUp=false");
  });
  ASSERT_NE(firstOffline, log.end());
  int failedBefore = 0;
  for (auto it = firstOffline; it != log.begin() && !it->ends_with("status=200 ok=true"); --it) {
    if (it->ends_with("/health -> status=503 ok=false")) ++failedBefore;
  }
  EXPECT_GE(failedBefore, 3);

  healthy = true;
  EXPECT_TRUE(askUntil(base, "/back", forwarded));

  EXPECT_EQ(origin.Stop(SIGTERM), 0);
  backend.Shutdown(std::chrono::seconds(1));
}

TEST(Origin, KeepsTheSessionAcrossItsOwnRestartAndInjectsScripts) {
  std::mutex mu;
  std::string lastCookie;
  http::Server backend([&](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu);
      lastCookie = std::string(r.Header.Get("Cookie"));
    }
    if (r.Target.Path == "/login")
      w.Header().Add("Set-Cookie", "session=s3cret; Path=/; Max-Age=3600; HttpOnly");
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write("<html><head><title>t</title></head><body>page</body></html>");
  });
  uint16_t backendPort = *backend.Listen("127.0.0.1", 0);
  ASSERT_TRUE(backend.Start());
  std::string backendURL = "http://127.0.0.1:" + std::to_string(backendPort);
  testing::ScratchDir dir("origin-session");
  std::string session = dir / "Vestrel/session.json";

  for (const char* path : {"/login", "/me"}) {
    OriginProcess origin(
        {"--backend", backendURL, "--assume-up", "--session", session, "--listen", "127.0.0.1:0"});
    std::string line = origin.FirstLine();
    ASSERT_THAT(line, ::testing::StartsWith("listening on "));
    auto r = testing::HttpGet(line.substr(std::string("listening on ").size()) + path);
    EXPECT_EQ(r.status, 200) << path;
    // The service's cookies stay in the session file; at most the session's name goes out.
    for (const auto& set : r.header.Values("Set-Cookie") ? *r.header.Values("Set-Cookie")
                                                         : std::vector<std::string>{}) {
      EXPECT_TRUE(set.starts_with("__vestrel_account=")) << path << ": " << set;
    }
    EXPECT_THAT(r.body, ::testing::HasSubstr("<script src=\"/__vestrel/runtime.js\"></script>"
                                             "<script src=\"/__vestrel/ipc.js\"></script></head>"));
    EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(origin.Stop(SIGTERM), 0);
  }
  // The second run read the cookie back from the session file.
  std::lock_guard lock(mu);
  EXPECT_EQ(lastCookie, "session=s3cret");
  backend.Shutdown(std::chrono::seconds(1));
}

// One request with the method and headers given; the status, or 0 without an answer.
int call(const std::string& method, const std::string& url,
         const std::vector<std::string>& headers) {
  CURL* c = curl_easy_init();
  if (!c) return 0;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t n, void*) { return n; });
  long code = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return static_cast<int>(code);
}

// The same verdict as the window's shell on the same headers: what a document of another
// origin makes reaches the backend without the session, whatever it claims of itself;
// our own pages' requests, of any method, carry it.
TEST(Origin, ForeignDocumentsActWithoutTheSession) {
  struct Got {
    std::string method, cookie;
    bool mark;
  };
  std::mutex mu;
  std::vector<Got> got;
  http::Server backend([&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    got.push_back({r.Method, std::string(r.Header.Get("Cookie")),
                   r.Header.Has("X-Vestrel-Foreign-Initiator")});
    w.WriteHeader(204);
  });
  uint16_t backendPort = *backend.Listen("127.0.0.1", 0);
  ASSERT_TRUE(backend.Start());
  testing::ScratchDir dir("origin-foreign");
  const std::string session = dir / "session.json";
  std::ofstream(session)
      << R"([{"name":"sid","value":"s3cret","path":"/","expires":"2099-01-01T00:00:00Z"}])";

  OriginProcess origin({"--backend", "http://127.0.0.1:" + std::to_string(backendPort),
                        "--assume-up", "--session", session, "--listen", "127.0.0.1:0"});
  std::string line = origin.FirstLine();
  ASSERT_THAT(line, ::testing::StartsWith("listening on "));
  const std::string base = line.substr(std::string("listening on ").size());

  struct Case {
    std::string method;
    std::vector<std::string> headers;
    bool session;
  } cases[] = {
      {"GET", {}, true},  // a client without Fetch Metadata (curl, a benchmark)
      {"GET", {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: cors"}, true},
      {"GET", {"Sec-Fetch-Site: none", "Sec-Fetch-Mode: navigate"}, true},
      {"OPTIONS", {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: cors"}, true},
      {"PROPFIND", {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: cors", "Depth: 1"}, true},
      {"GET", {"X-Vestrel-Foreign-Initiator: 1"}, true},  // a client's own mark is not passed on
      {"GET", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors"}, false},
      {"GET", {"Sec-Fetch-Site: same-site", "Sec-Fetch-Mode: no-cors"}, false},
      {"GET", {"Sec-Fetch-Site: none", "Sec-Fetch-Mode: no-cors"}, false},
      {"GET",
       {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: cors", "X-Vestrel-Foreign-Initiator: 1"},
       true},
      {"OPTIONS", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: cors"}, false},
  };
  for (const auto& c : cases) {
    std::string label = c.method;
    for (const auto& h : c.headers) label += " | " + h;
    EXPECT_EQ(call(c.method, base + "/api/x", c.headers), 204) << label;
    std::lock_guard lock(mu);
    ASSERT_FALSE(got.empty()) << label;
    EXPECT_EQ(got.back().method, c.method) << label;
    EXPECT_EQ(got.back().cookie, c.session ? "sid=s3cret" : "") << label;
    EXPECT_FALSE(got.back().mark) << label << ": the mark reached the backend";
  }
  EXPECT_EQ(origin.Stop(SIGTERM), 0);
  backend.Shutdown(std::chrono::seconds(1));
}

// Sends raw bytes to 127.0.0.1:port and returns what comes back until the peer closes
// (at most a few seconds).
std::string rawExchange(int port, const std::string& bytes) {
  testing::RawConn c(static_cast<uint16_t>(port));
  if (c.Connected() && c.Send(bytes)) c.ReadToClose();
  return c.Pending();
}

// The same with the health probe running: it shares the transport with forwarding, and
// keeps reaching the backend after the refused targets.
TEST(Origin, AnAsteriskRequestLeavesTheProbeWorking) {
  std::atomic<int> probes{0};
  http::Server backend([&](http::ResponseWriter& w, http::Request& r) {
    if (r.RequestURI == "/health") ++probes;
    (void)w.Write("backend " + r.RequestURI);
  });
  uint16_t backendPort = *backend.Listen("127.0.0.1", 0);
  ASSERT_TRUE(backend.Start());
  OriginProcess origin({"--backend", "http://127.0.0.1:" + std::to_string(backendPort), "--listen",
                        "127.0.0.1:0", "--probe-interval", "1"});
  std::string line = origin.FirstLine();
  ASSERT_THAT(line, ::testing::StartsWith("listening on http://127.0.0.1:"));
  const std::string base = line.substr(std::string("listening on ").size());
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  ASSERT_TRUE(askUntil(base, "/before-", forwarded));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string answer =
        rawExchange(port, "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 "));
    auto after = testing::HttpGet(base + "/after-" + std::to_string(round));
    EXPECT_TRUE(forwarded(after)) << after.status << " " << after.body.substr(0, 80);
  }
  // The probe, on the same transport, still reaches the backend.
  const int seen = probes.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (probes.load() < seen + 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(probes.load(), seen + 2) << "the health probe stopped reaching the backend";
  EXPECT_TRUE(forwarded(testing::HttpGet(base + "/later")));
  EXPECT_EQ(origin.Stop(SIGTERM), 0);
  backend.Shutdown(std::chrono::seconds(1));
}

// A raw connection to the origin, for answers that must be read as they come; reads give
// up after 20 s.
struct RawClient : testing::RawConn {
  explicit RawClient(const std::string& base)
      : RawConn(static_cast<uint16_t>(std::atoi(base.c_str() + base.rfind(':') + 1)),
                std::chrono::seconds(20)) {}
};

std::string baseOf(OriginProcess& origin) {
  std::string line = origin.FirstLine();
  EXPECT_THAT(line, ::testing::StartsWith("listening on http://127.0.0.1:"));
  return line.substr(std::min(line.size(), std::string("listening on ").size()));
}

// An event stream's head reaches the client at once, before its first event: the page's
// EventSource opens when the backend's does.
TEST(Origin, AnEventStreamsHeadComesBeforeItsFirstEvent) {
  testing::Gate firstEvent;
  testing::ScriptedBackend backend([&](testing::ScriptedBackend::Exchange& x) {
    x.Send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    if (!x.Await(firstEvent)) return;
    x.Send("d\r\ndata: first\n\n\r\n0\r\n\r\n");
  });
  OriginProcess origin({"--backend", backend.URL(), "--assume-up"});
  const std::string base = baseOf(origin);
  RawClient client(base);
  ASSERT_TRUE(
      client.Send("GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n"
                  "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n\r\n"));
  const bool head = client.ReadUntil("\r\n\r\n");
  firstEvent.Open();
  ASSERT_TRUE(head) << "the head waited for the first event: " << client.Pending();
  EXPECT_THAT(client.Pending(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(client.Pending(), ::testing::HasSubstr("Content-Type: text/event-stream"));
  EXPECT_TRUE(client.ReadUntil("data: first\n\n")) << client.Pending();
  EXPECT_EQ(origin.Stop(SIGTERM), 0);
}

// Fields pass as the page and the service spelled them, and the answer's framing and
// coding as the service sent them: a browser talking to the service directly would see
// the same. Identical repeated Content-Length values may be sent as one (HTTP allows a
// proxy that); differing ones are no answer at all, as when the service is unreachable.
TEST(Origin, PassesFieldsAsSpelledAndAnswersAsSent) {
  using namespace std::string_literals;
  const std::string kDeflatedOk =
      "\x78\x9c\xcb\xcf\x06\x00\x01\x4b\x00\xdb"s;  // "ok", zlib-wrapped deflate
  struct Case {
    const char* name;
    std::string request;                // fields after Host
    std::string answer;                 // what the backend sends
    std::vector<std::string> wantSent;  // field lines the backend must see
    int wantStatus;
    std::vector<std::string> wantReceived;  // in the client's answer
    std::vector<std::string> notReceived;
  } cases[] = {
      {"spelling both ways",
       "x-test: 1\r\nX-ODD-case: 2\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nx-Answer-ODD: yes\r\n"
       "Content-Length: 2\r\n\r\nok",
       {"\r\nx-test: 1\r\n", "\r\nX-ODD-case: 2\r\n"},
       200,
       {"\r\ncontent-type: text/plain\r\n", "\r\nx-Answer-ODD: yes\r\n", "\r\n\r\nok"},
       {"X-Answer-Odd", "Content-Type", "Cache-Control"}},
      {"deflate passes undecoded",
       "Accept-Encoding: gzip, deflate\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: deflate\r\n"
       "Content-Length: 10\r\n\r\n"s +
           kDeflatedOk,
       {"\r\nAccept-Encoding: gzip, deflate\r\n"},
       200,
       {"\r\nContent-Encoding: deflate\r\n", "\r\n\r\n"s + kDeflatedOk},
       {"Cache-Control"}},
      {"identical Content-Length repeats",
       "",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
       "Content-Length: 2\r\n\r\nok",
       {},
       200,
       {"\r\n\r\nok"},
       {}},
      {"a chunked answer with a trailer arrives whole",
       "TE: trailers\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
       "Trailer: X-Sum\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 1\r\n\r\n",
       {"\r\nTE: trailers\r\n"},
       200,
       {"\r\n2\r\nok\r\n0\r\n"},
       {"Cache-Control"}},
      {"differing Content-Length",
       "",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
       "Content-Length: 3\r\n\r\nok!",
       {},
       503,  // what a failed forward gets: the offline page
       {},
       {"ok!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedBackend backend([&](testing::ScriptedBackend::Exchange& x) {
      x.Send(c.answer);
      x.Close();
    });
    OriginProcess origin({"--backend", backend.URL(), "--assume-up"});
    RawClient client(baseOf(origin));
    ASSERT_TRUE(
        client.Send("GET /api/fields HTTP/1.1\r\nHost: x\r\nSec-Fetch-Site: same-origin\r\n"
                    "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n" +
                    c.request + "Connection: close\r\n\r\n"));
    auto r = client.ReadAnswerToClose();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Complete);
    EXPECT_EQ(r->Status, c.wantStatus) << r->Head;
    const std::string got = r->Head + r->RawBody;
    for (const auto& want : c.wantReceived) EXPECT_THAT(got, ::testing::HasSubstr(want));
    for (const auto& not_ : c.notReceived)
      EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr(not_)));
    auto seen = backend.Requests();
    ASSERT_EQ(seen.size(), 1u);
    for (const auto& want : c.wantSent) EXPECT_THAT(seen[0].Head, ::testing::HasSubstr(want));
    EXPECT_EQ(origin.Stop(SIGTERM), 0);
  }
}

// While the backend counts as unreachable, a script's requests learn that nothing reached
// it (503, "Retry-After" "10"); a page load gets the offline page as a page.
TEST(Origin, WhileOfflineAPostAndAnApiGetGet503ANavigation200) {
  OriginProcess origin({"--backend", "http://127.0.0.1:1", "--probe-interval", "3600"});
  const std::string base = baseOf(origin);
  struct Case {
    const char* name;
    std::string request;
    int want;
  } cases[] = {
      {"a saved answer",
       "POST /api/answers HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\nContent-Length: 13\r\n"
       "Connection: close\r\n\r\n{\"answer\":42}",
       503},
      {"an API read",
       "GET /api/lessons HTTP/1.1\r\nHost: x\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n"
       "Connection: close\r\n\r\n",
       503},
      {"a page load",
       "GET / HTTP/1.1\r\nHost: x\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n"
       "Connection: close\r\n\r\n",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(base);
    ASSERT_TRUE(client.Send(c.request));
    client.ReadUntil("</html>");
    EXPECT_THAT(client.Pending(),
                ::testing::StartsWith("HTTP/1.1 " + std::to_string(c.want) + " "));
    EXPECT_EQ(client.Pending().find("Retry-After: 10\r\n") != std::string::npos, c.want == 503)
        << client.Pending();
    EXPECT_THAT(client.Pending(), ::testing::HasSubstr("Нет связи с Вестрелом"));
  }
  EXPECT_EQ(origin.Stop(SIGTERM), 0);
}

// A page held back for the scripts whose backend breaks off before anything was sent:
// the offline page, 503, "Retry-After" "10", instead of an answer that just ends.
TEST(Origin, AHeldBackPageThatBreaksOffGetsTheOfflinePage) {
  testing::ScriptedBackend backend([](testing::ScriptedBackend::Exchange& x) {
    x.Send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 400\r\n"
        "\r\n<!doctype html><html><head><title>Урок");
    x.Close();
  });
  OriginProcess origin({"--backend", backend.URL(), "--assume-up"});
  auto r = testing::HttpGet(baseOf(origin) + "/lessons");
  EXPECT_EQ(r.status, 503) << r.error;
  EXPECT_EQ(r.header.Get("Retry-After"), "10");
  EXPECT_THAT(r.body, ::testing::HasSubstr("Нет связи с Вестрелом"));
  EXPECT_THAT(r.body, ::testing::HasSubstr("<script src=\"/__vestrel/runtime.js\"></script>"));
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(origin.Stop(SIGTERM), 0);
}

TEST(Origin, RefusesBadArguments) {
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"--backend", "http://h", "--listen", "0.0.0.0:80"},
                                        {"--backend", "http://"},
                                        {"--bogus"},
                                        {"--backend", "http://h", "--probe-interval", "0"},
                                        {"--backend", "http://h", "--probe-interval", "-1"},
                                        {"--backend", "http://h", "--probe-interval", "10s"}}) {
    OriginProcess origin(args);
    EXPECT_EQ(origin.FirstLine(), "");
    int status = origin.Stop(0);
    EXPECT_NE(status, 0);
  }
}

}  // namespace
}  // namespace vestrel
