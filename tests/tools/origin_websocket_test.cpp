// A page's WebSocket through vestrel-origin, frame by frame, against a loopback service.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/identity.h"
#include "tests/support/child.h"
#include "tests/support/forward_proxy.h"
#include "tests/support/http_call.h"
#include "tests/support/origin_process.h"
#include "tests/support/private_net.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_backend.h"
#include "tests/support/ws_peer.h"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
namespace vt = vestrel::testing;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// What the window's own page sends with its WebSocket.
// (Its Origin, where sent, names the origin the socket was asked of: a test names it where
// that matters.)
const std::vector<std::string> kOurs = {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: websocket",
                                        "Sec-Fetch-Dest: websocket"};

std::vector<std::string> ours(std::vector<std::string> more = {}) {
  std::vector<std::string> all = kOurs;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// The Set-Cookie lines of an answer's head that are the service's: the shell's own cookie
// (the session's name for the web view's caches) is not.
std::vector<std::string> serviceCookies(const std::string& head) {
  std::vector<std::string> out;
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Set-Cookie: ", 0) != 0) continue;
    if (line.rfind("Set-Cookie: " + std::string(shell::kAccountCookie) + "=", 0) == 0) continue;
    out.push_back(line);
  }
  return out;
}

std::string hostOf(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// The origin's resident memory, in KiB.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct Relayed {
  vt::WsService service;
  vt::OriginProcess origin;
  explicit Relayed(vt::WsServiceOptions o = {}, std::vector<std::string> args = {"--assume-up"})
      : service(std::move(o)), origin(VESTREL_ORIGIN_BIN, withBackend(args, service.URL())) {}
  static std::vector<std::string> withBackend(std::vector<std::string> args,
                                              const std::string& url) {
    args.insert(args.begin(), {"--backend", url, "--listen", "127.0.0.1:0"});
    return args;
  }
};

// Everything a page's end sends reaches the service as it was sent, and back.
TEST(OriginWebSocket, FramesPassBothWaysAsTheyWereSent) {
  Relayed r({.SetCookie = "live=s1; Path=/; HttpOnly"});
  ASSERT_NE(r.origin.Port(), 0);
  vt::WsClient page(static_cast<uint16_t>(r.origin.Port()));
  auto answer =
      page.Handshake(hostOf(r.origin.Port()), "/live?room=7",
                     ours({"Sec-WebSocket-Protocol: chat.v2, chat.v1",
                           "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",
                           "X-Forwarded-For: 10.0.0.1", "Cookie: webview=1",
                           "Origin: http://" + hostOf(static_cast<uint16_t>(r.origin.Port()))}));
  ASSERT_EQ(answer.Status, 101) << answer.Head << answer.Error;
  EXPECT_EQ(answer.Field("Sec-WebSocket-Protocol"), "chat.v2");
  EXPECT_EQ(answer.Field("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(answer.Field("Sec-WebSocket-Extensions"), "permessage-deflate");
  EXPECT_EQ(serviceCookies(answer.Head), std::vector<std::string>{})
      << "the service's cookies are the jar's, not the page's";

  ASSERT_EQ(r.service.Requests().size(), 1u);
  const auto seen = r.service.Requests()[0];
  EXPECT_THAT(seen.Head, HasSubstr("GET /live?room=7 HTTP/1.1\r\n"));
  EXPECT_EQ(seen.Field("Host"), hostOf(r.service.Port()));
  EXPECT_EQ(seen.Count("Host"), 1u);
  EXPECT_EQ(seen.Field("Origin"), r.service.URL());
  EXPECT_EQ(seen.Field("X-Vestrel-Shell"), shell::kShellIdentifier);
  EXPECT_EQ(seen.Field("X-Forwarded-For"), "");
  // The page's own cookies go on as a browser sends them (they are the service's, held by
  // the web view); the jar adds its own.
  EXPECT_EQ(seen.Field("Cookie"), "webview=1");
  EXPECT_EQ(seen.Field("Sec-WebSocket-Protocol"), "chat.v2, chat.v1");
  EXPECT_EQ(seen.Field("Sec-WebSocket-Extensions"), "permessage-deflate; client_max_window_bits");
  EXPECT_EQ(seen.Field("Sec-WebSocket-Key"), "dGhlIHNhbXBsZSBub25jZQ==");

  auto& ws = page.Peer();
  struct Case {
    const char* name;
    std::vector<vt::WsFrame> send;
  };
  const std::vector<Case> cases = {
      {"text", {{true, 1, "привет"}}},
      {"binary", {{true, 2, std::string("\0\x01\xff\x80", 4)}}},
      {"empty text", {{true, 1, ""}}},
      {"fragmented text", {{false, 1, "Hel"}, {false, 0, "l"}, {true, 0, "o"}}},
      {"ping in the middle of a message",
       {{false, 2, "ab"}, {true, 9, "are you there"}, {true, 0, "cd"}}},
      {"4 MB in one frame", {{true, 2, std::string(4 << 20, 'z')}}},
      // Compressed by the two ends, never inflated on the way: the bytes and the bit pass.
      {"a compressed message", {{true, 1, std::string("\xf2\x48\xcd\xc9\xc9\x07\x00", 7), true}}},
  };
  for (const auto& c : cases) {
    for (const auto& f : c.send) ASSERT_TRUE(ws.Send(f)) << c.name;
    for (const auto& f : c.send) {
      auto got = ws.Read(20s);
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->Fin, f.Fin) << c.name;
      EXPECT_EQ(got->Opcode, f.Opcode == 9 ? 10 : f.Opcode) << c.name;  // the ping's pong
      EXPECT_EQ(got->Rsv1, f.Rsv1) << c.name;
      EXPECT_TRUE(got->Payload == f.Payload) << c.name << ": " << got->Payload.size() << " bytes";
    }
  }
  // The service's own fragments and pings reach the page as it sent them.
  ASSERT_TRUE(ws.SendText("cmd:fragments"));
  auto first = ws.Read(), second = ws.Read();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->Fin);
  EXPECT_EQ(first->Payload, "Hel");
  EXPECT_EQ(second->Opcode, 0);
  EXPECT_EQ(second->Payload, "lo");
  ASSERT_TRUE(ws.SendText("cmd:ping tick"));
  auto ping = ws.Read();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Opcode, 9);
  EXPECT_EQ(ping->Payload, "tick");
}

// The session goes with the upgrade, and what the service sets there (or in a refusal)
// is kept as for every answer: an HttpOnly cookie in the jar alone, for the next socket and
// the next page request; one a page may read reaches the web view, which sends it back.
TEST(OriginWebSocket, CookiesOfTheUpgradeAreTheJars) {
  Relayed r({.SetCookie = "live=s1; Path=/; HttpOnly"});
  ASSERT_NE(r.origin.Port(), 0);
  const uint16_t port = static_cast<uint16_t>(r.origin.Port());
  {
    vt::WsClient page(port);
    ASSERT_EQ(page.Handshake(hostOf(port), "/live", ours()).Status, 101);
  }
  {
    vt::WsClient refused(port);
    auto answer = refused.Handshake(hostOf(port), "/refuse", ours());
    EXPECT_EQ(answer.Status, 401) << "a refusal is passed on as its status";
    EXPECT_EQ(answer.Body, "not signed in");
    EXPECT_EQ(serviceCookies(answer.Head),
              std::vector<std::string>{"Set-Cookie: refused=1; Path=/\r"})
        << "a cookie the page may read reaches the web view";
  }
  vt::WsClient again(port);
  ASSERT_EQ(again.Handshake(hostOf(port), "/live", ours({"Cookie: refused=1"})).Status, 101);
  ASSERT_TRUE(again.Peer().SendText("cmd:cookie"));
  auto cookie = again.Peer().Read();
  ASSERT_TRUE(cookie);
  EXPECT_THAT(cookie->Payload, HasSubstr("live=s1"));
  EXPECT_THAT(cookie->Payload, HasSubstr("refused=1"));

  auto pageLoad = vt::HttpGet("http://" + hostOf(port) + "/lesson");
  EXPECT_EQ(pageLoad.status, 200);
  EXPECT_THAT(r.service.Requests().back().Field("Cookie"), HasSubstr("live=s1"));
}

// A Close keeps its code and reason, whichever side sends it; a side that vanishes leaves
// the other with a connection that ends without one (1006).
TEST(OriginWebSocket, ClosesPassWithTheirCodesAndAVanishedSideEndsTheOther) {
  Relayed r;
  ASSERT_NE(r.origin.Port(), 0);
  const uint16_t port = static_cast<uint16_t>(r.origin.Port());
  {
    vt::WsClient page(port);
    ASSERT_EQ(page.Handshake(hostOf(port), "/live", ours()).Status, 101);
    ASSERT_TRUE(page.Peer().Send(vt::WsFrame::Close(4000, "урок окончен")));
    auto back = page.Peer().Read();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->CloseCode(), 4000);
    EXPECT_EQ(back->CloseReason(), "урок окончен");
    EXPECT_FALSE(page.Peer().Read(5s));
    EXPECT_TRUE(page.Peer().Ended());
  }
  {
    vt::WsClient page(port);
    ASSERT_EQ(page.Handshake(hostOf(port), "/live", ours()).Status, 101);
    ASSERT_TRUE(page.Peer().SendText("cmd:close 4001 bye"));
    auto close = page.Peer().Read();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->CloseCode(), 4001);
    EXPECT_EQ(close->CloseReason(), "bye");
    ASSERT_TRUE(page.Peer().Send(vt::WsFrame::Close(4001, "")));
    EXPECT_FALSE(page.Peer().Read(5s));
    EXPECT_TRUE(page.Peer().Ended());
  }
  {
    vt::WsClient page(port);
    ASSERT_EQ(page.Handshake(hostOf(port), "/live", ours()).Status, 101);
    ASSERT_TRUE(page.Peer().SendText("one"));
    ASSERT_TRUE(page.Peer().Read());
    ASSERT_TRUE(page.Peer().SendText("cmd:die"));
    EXPECT_FALSE(page.Peer().Read(5s)) << "no Close: the page reports 1006";
    EXPECT_TRUE(page.Peer().Ended());
  }
  {
    // The page's process gone: the service's connection ends too.
    const int endedBefore = r.service.Ended();
    auto page = std::make_unique<vt::WsClient>(port);
    ASSERT_EQ(page->Handshake(hostOf(port), "/live", ours()).Status, 101);
    ASSERT_TRUE(page->Peer().SendText("two"));
    ASSERT_TRUE(page->Peer().Read());
    page.reset();
    for (int i = 0; i < 100 && r.service.Ended() == endedBefore; ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(r.service.Ended(), endedBefore + 1);
  }
}

// Another origin's document never gets a socket with the user's session: nothing of its
// upgrade reaches the service.
TEST(OriginWebSocket, AnotherOriginsUpgradeIsRefusedBeforeTheService) {
  Relayed r;
  ASSERT_NE(r.origin.Port(), 0);
  const uint16_t port = static_cast<uint16_t>(r.origin.Port());
  struct Case {
    const char* name;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {"foreign Origin", {"Origin: https://evil.example", "Sec-Fetch-Site: same-origin"}},
      {"cross-site", {"Origin: http://" + hostOf(port), "Sec-Fetch-Site: cross-site"}},
      {"no Fetch Metadata", {"Origin: http://" + hostOf(port)}},
      {"our Fetch Metadata, another origin's Referer",
       {"Sec-Fetch-Site: same-origin", "Referer: https://evil.example/board"}},
      {"same-site", {"Sec-Fetch-Site: same-site"}},
      {"none (never a WebSocket's)", {"Sec-Fetch-Site: none"}},
      {"foreign Referer", {"Referer: https://evil.example/board"}},
  };
  for (const auto& c : cases) {
    vt::WsClient page(port);
    auto answer = page.Handshake(hostOf(port), "/live", c.fields);
    EXPECT_EQ(answer.Status, 403) << c.name;
  }
  EXPECT_EQ(r.service.UpgradeCount(), 0u);
}

// While the service counts as down an upgrade gets the 503 every script's request gets,
// an open socket is closed rather than left half alive, and the service's return lets
// sockets open again.
TEST(OriginWebSocket, OfflineClosesSocketsAndRefusesWith503UntilTheServiceIsBack) {
  Relayed r({}, {"--probe-interval", "0.05"});
  ASSERT_NE(r.origin.Port(), 0);
  const uint16_t port = static_cast<uint16_t>(r.origin.Port());
  auto upgradeStatus = [&] {
    vt::WsClient page(port);
    return page.Handshake(hostOf(port), "/live", ours()).Status;
  };
  for (int i = 0; i < 100 && upgradeStatus() != 101; ++i) std::this_thread::sleep_for(50ms);
  vt::WsClient open(port);
  ASSERT_EQ(open.Handshake(hostOf(port), "/live", ours()).Status, 101);

  r.service.Healthy = false;
  auto close = open.Peer().Read(10s);
  ASSERT_TRUE(close) << "the open socket was left open while offline";
  EXPECT_EQ(close->CloseCode(), http::kCloseGoingAway);
  {
    vt::WsClient page(port);
    auto answer = page.Handshake(hostOf(port), "/live", ours());
    EXPECT_EQ(answer.Status, 503);
    EXPECT_EQ(answer.Field("Retry-After"), "10");
  }
  r.service.Healthy = true;
  int status = 0;
  for (int i = 0; i < 100 && (status = upgradeStatus()) != 101; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status, 101);
}

// The origin stopping closes its sockets with 1001.
TEST(OriginWebSocket, StoppingTheOriginClosesOpenSockets) {
  Relayed r;
  ASSERT_NE(r.origin.Port(), 0);
  vt::WsClient page(static_cast<uint16_t>(r.origin.Port()));
  ASSERT_EQ(page.Handshake(hostOf(r.origin.Port()), "/live", ours()).Status, 101);
  std::thread stop([&] { EXPECT_EQ(r.origin.Stop(), 0); });
  auto close = page.Peer().Read(10s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->CloseCode(), http::kCloseGoingAway);
  page.Peer().Send(vt::WsFrame::Close(1001, ""));
  stop.join();
}

// A page that never reads: the service is held back by TCP, and the origin's memory does
// not grow with what the service would send.
TEST(OriginWebSocket, ASlowReaderHoldsBackTheServiceNotTheOriginsMemory) {
  Relayed r;
  ASSERT_NE(r.origin.Port(), 0);
  vt::WsClient page(static_cast<uint16_t>(r.origin.Port()));
  ASSERT_EQ(page.Handshake(hostOf(r.origin.Port()), "/live", ours()).Status, 101);
  const long before = residentKiB(r.origin.Pid());
  ASSERT_TRUE(page.Peer().SendText("cmd:flood"));
  // Until the service is stuck: nothing more leaves it for a second.
  uint64_t last = 0;
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(500ms);
    uint64_t now = r.service.Flooded();
    if (now > 0 && now == last) break;
    last = now;
  }
  EXPECT_EQ(r.service.Flooded(), last) << "the service was never held back";
  EXPECT_LT(last, uint64_t{64} << 20) << "more than the sockets' buffers left the service";
  EXPECT_LT(residentKiB(r.origin.Pid()) - before, 16 * 1024);
  r.service.Stop();
}

// A service that stops reading: the page's sends are held back by TCP, not kept by the origin.
TEST(OriginWebSocket, AServiceThatStopsReadingHoldsBackThePageNotTheOriginsMemory) {
  Relayed r;
  ASSERT_NE(r.origin.Port(), 0);
  vt::WsClient page(static_cast<uint16_t>(r.origin.Port()));
  ASSERT_EQ(page.Handshake(hostOf(r.origin.Port()), "/live", ours()).Status, 101);
  ASSERT_TRUE(page.Peer().SendText("cmd:stall"));
  const long before = residentKiB(r.origin.Pid());
  // As much as the page can hand to the kernel until nothing more goes for a second.
  const std::string frame = vt::EncodeWsFrame({true, 2, std::string(64 * 1024, 'p')}, true);
  ::fcntl(page.Raw().Fd(), F_SETFL, ::fcntl(page.Raw().Fd(), F_GETFL) | O_NONBLOCK);
  uint64_t sent = 0;
  size_t at = 0;
  for (auto idleSince = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - idleSince < 1s && sent < (uint64_t{256} << 20);) {
    ssize_t n = ::send(page.Raw().Fd(), frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
      at = (at + static_cast<size_t>(n)) % frame.size();
      idleSince = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_LT(sent, uint64_t{64} << 20) << "more than the sockets' buffers left the page";
  EXPECT_LT(residentKiB(r.origin.Pid()) - before, 16 * 1024);
  r.service.Stop();
}

// wss to a TLS service known only to the desktop's proxy: a CONNECT tunnel, the
// certificate checked against the system bundle for the service's name.
TEST(OriginWebSocket, WssGoesThroughTheDesktopsProxyWithTheCertificateChecked) {
  if (!vt::InPrivateNet()) return vt::RerunInPrivateNet();
  char tmpl[] = "/tmp/vestrel-wss.XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path dir = tmpl;
  const std::string d = dir.string();
  auto run = [](const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  };
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:live.test\nbasicConstraints=CA:FALSE\n"
                                    "extendedKeyUsage=serverAuth\n";
  ASSERT_TRUE(run("openssl req -x509 " + ec + " -days 2 -subj /CN=Vestrel-Test-CA -keyout " + d +
                  "/ca.key -out " + d + "/ca.crt") &&
              run("openssl req " + ec + " -subj /CN=live.test -keyout " + d + "/srv.key -out " + d +
                  "/srv.csr") &&
              run("openssl x509 -req -days 2 -in " + d + "/srv.csr -CA " + d + "/ca.crt -CAkey " +
                  d + "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/srv.crt"));
  ASSERT_TRUE(vt::BindOver(dir / "ca.crt", "/etc/ssl/certs/ca-certificates.crt"));

  vt::WsService service({.KeyFile = d + "/srv.key", .CertFile = d + "/srv.crt"});
  vt::ForwardProxy proxy({{"live.test", service.Port()}});
  const std::string backend = "https://live.test:" + std::to_string(service.Port());
  vt::Child origin(
      {VESTREL_ORIGIN_BIN, "--backend", backend, "--listen", "127.0.0.1:0", "--assume-up"},
      {"https_proxy=" + proxy.URL(), "TMPDIR=" + d});
  const uint16_t port = vt::PortFromBanner(origin.ReadLine(20s).value_or(""));
  ASSERT_NE(port, 0);

  vt::WsClient page(port);
  auto answer = page.Handshake(hostOf(port), "/live", ours());
  ASSERT_EQ(answer.Status, 101) << answer.Head << answer.Body;
  ASSERT_TRUE(page.Peer().SendText("через туннель"));
  auto echo = page.Peer().Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->Payload, "через туннель");
  EXPECT_THAT(
      proxy.RequestLines(),
      ::testing::Contains("CONNECT live.test:" + std::to_string(service.Port()) + " HTTP/1.1"));
  EXPECT_EQ(service.Requests().at(0).Field("Host"), "live.test:" + std::to_string(service.Port()));
  origin.Kill(SIGKILL);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// A proxy that wants the user's credentials gets them from the proxy URL, as libcurl sends
// them for the other requests; its refusal is the service being unreachable (503).
TEST(OriginWebSocket, TheProxysCredentialsGoWithTheTunnelRequest) {
  if (!vt::InPrivateNet()) return vt::RerunInPrivateNet();
  vt::ScriptedBackend proxy([](vt::ScriptedBackend::Exchange& x) {
    x.Send("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  });
  vt::ScratchDir logs("wss-proxy-log");
  vt::Child origin({VESTREL_ORIGIN_BIN, "--backend", "https://live.test", "--listen", "127.0.0.1:0",
                    "--assume-up"},
                   {"https_proxy=http://pupil:p%40ss@127.0.0.1:" + std::to_string(proxy.Port()),
                    "TMPDIR=" + logs.Path().string()});
  const uint16_t port = vt::PortFromBanner(origin.ReadLine(20s).value_or(""));
  ASSERT_NE(port, 0);
  vt::WsClient page(port);
  auto answer = page.Handshake(hostOf(port), "/live", ours());
  EXPECT_EQ(answer.Status, 503);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_THAT(proxy.Requests()[0].Head, HasSubstr("CONNECT live.test:443 HTTP/1.1\r\n"));
  // "pupil:p@ss"
  EXPECT_EQ(proxy.Requests()[0].Field("Proxy-Authorization"), "Basic cHVwaWw6cEBzcw==")
      << proxy.Requests()[0].Head;
  origin.Kill(SIGKILL);
}

}  // namespace
}  // namespace vestrel
