/*
 * Tests the WebSocket relay from its smallest parts up to whole sockets. The pure pieces come
 * first: the accept value, upgrade detection, the frame scanner and the close frame, each run on
 * bytes built in memory. Then a real server on a loopback port hands its connection to a handler.
 * Last, a page client talks through server and relay to a scripted service, while a registry
 * shared with the relay counts the open sockets and closes them. The relay and the server's
 * handler use the registry and options by reference or pointer, so those tests build registry,
 * relay and server in that order.
 */
#include "platform/http/websocket_relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/http/reverse_proxy.h"
#include "platform/http/server.h"
#include "platform/http/status.h"
#include "platform/http/upgrade.h"
#include "tests/support/gate.h"
#include "tests/support/raw_http.h"
#include "tests/support/scripted_backend.h"
#include "tests/support/ws_peer.h"

namespace vestrel::http {
namespace {

using namespace std::chrono_literals;
namespace vt = vestrel::testing;

TEST(WebSocketAccept, MatchesTheRfcExample) {
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Both fields must agree: Upgrade has to name websocket and Connection has to hold the upgrade
// token, compared without regard to case and possibly among others, as in "keep-alive, upgrade".
TEST(WebSocketUpgrade, IsToldByUpgradeAndConnection) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    bool upgrade;
  };
  const std::vector<Case> cases = {
      {"browser's", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, true},
      {"any case, in a list",
       {{"Upgrade", "WebSocket"}, {"Connection", "keep-alive, upgrade"}},
       true},
      {"no Connection token", {{"Upgrade", "websocket"}, {"Connection", "keep-alive"}}, false},
      {"another protocol", {{"Upgrade", "h2c"}, {"Connection", "Upgrade"}}, false},
      {"plain request", {}, false},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    for (const auto& [n, v] : c.fields) h.Add(n, v);
    EXPECT_EQ(IsWebSocketUpgrade(h), c.upgrade) << c.name;
  }
}

// Frames of every size class, fed in pieces cut everywhere: the scanner stays in step and
// knows where the far side stands between frames.
TEST(WebSocketFrameScanner, FollowsFramesAcrossAnyCut) {
  std::string wire;
  std::vector<size_t> ends;
  // The lengths sit on both sides of each change in the header's form: up to 125 fits the second
  // byte, 126 and 300 need two more bytes, and 70000 needs eight. Length 0 goes out as a ping, so
  // a control frame is in the stream too.
  for (size_t len : {0u, 5u, 125u, 126u, 300u, 70000u}) {
    wire += vt::EncodeWsFrame({len % 2 == 0, len == 0 ? 9 : 2, std::string(len, 'a')}, true);
    // Each entry is the offset just past a frame. Masked headers take 6 bytes for short frames, so
    // the empty ping ends at 6 and the 5-byte frame at 6 + 11 = 17.
    ends.push_back(wire.size());
  }
  // Small pieces cut inside headers and masks; the largest is longer than the whole wire, so it
  // feeds all the frames in one call.
  for (size_t piece : {1u, 2u, 3u, 7u, 1000u, 1u << 20}) {
    WebSocketFrameScanner scan(true, 1 << 20);
    size_t at = 0;
    while (at < wire.size()) {
      size_t n = std::min(piece, wire.size() - at);
      auto step = scan.Feed(std::string_view(wire).substr(at, n));
      ASSERT_EQ(step.Is, WebSocketFrameScanner::Verdict::Ok) << "piece " << piece;
      // The scanner holds nothing back: even half a header counts as passable, and only its state
      // remembers the rest.
      ASSERT_EQ(step.Pass, n);
      at += n;
      const bool boundary = std::find(ends.begin(), ends.end(), at) != ends.end();
      ASSERT_EQ(scan.AtBoundary(), boundary) << "piece " << piece << " at " << at;
    }
  }
}

TEST(WebSocketFrameScanner, RefusesWhatTheRelayMustNotCarry) {
  struct Case {
    const char* name;
    bool masked;  // what the direction expects
    std::vector<vt::WsFrame> frames;
    // How the frames are really encoded. It differs from what the direction expects in just the
    // two mask cases.
    bool sentMasked;
    WebSocketFrameScanner::Verdict verdict;
  };
  using V = WebSocketFrameScanner::Verdict;
  const std::vector<Case> cases = {
      {"a message over the limit in fragments",
       true,
       {{false, 2, std::string(600, 'a')}, {true, 0, std::string(600, 'a')}},
       true,
       V::TooBig},
      {"the limit exactly", true, {{true, 1, std::string(1000, 'a')}}, true, V::Ok},
      {"a new message starts the count again",
       true,
       {{true, 1, std::string(900, 'a')}, {true, 1, std::string(900, 'a')}},
       true,
       V::Ok},
      {"a page's frame without a mask", true, {{true, 1, "x"}}, false, V::BadFrame},
      {"a service's frame with a mask", false, {{true, 1, "x"}}, true, V::BadFrame},
      {"a fragmented ping", true, {{false, 9, "x"}}, true, V::BadFrame},
  };
  for (const auto& c : cases) {
    // The limit of 1000 is on a message's payload, summed over its fragments: 600 + 600 is
    // refused, while two final frames of 900 pass because each ends its message.
    WebSocketFrameScanner scan(c.masked, 1000);
    std::string wire, before;
    for (const auto& f : c.frames) wire += vt::EncodeWsFrame(f, c.sentMasked);
    before = vt::EncodeWsFrame(c.frames[0], c.sentMasked);
    auto step = scan.Feed(wire);
    EXPECT_EQ(step.Is, c.verdict) << c.name;
    if (c.verdict == V::TooBig) {
      // Pass stops after the first fragment, 608 bytes on the wire (8 of header and mask, 600 of
      // payload). The far side is then between frames, the only place where a close frame can
      // follow.
      EXPECT_EQ(step.Pass, before.size()) << c.name << ": the frame that passes the limit stays";
      EXPECT_TRUE(step.BoundaryAfterPass) << c.name;
    }
  }
}

TEST(WebSocketCloseFrame, CarriesCodeAndReasonMaskedForTheService) {
  for (bool masked : {false, true}) {
    std::string frame = CloseFrame(1001, "до свидания", masked);
    WebSocketFrameScanner scan(masked, 1000);
    EXPECT_EQ(scan.Feed(frame).Is, WebSocketFrameScanner::Verdict::Ok);
    EXPECT_TRUE(scan.SawClose());
    // The top bit of a frame's second byte is the mask flag.
    EXPECT_EQ((static_cast<unsigned char>(frame[1]) & 0x80) != 0, masked);
  }
  // A control frame carries at most 125 bytes, so the 300-byte reason is cut to 123 beside the
  // two-byte code. The other 2 are the unmasked header.
  EXPECT_EQ(CloseFrame(1000, std::string(300, 'r'), false).size(), 2u + 125u);
}

// The server's side of an upgrade: the handler takes the connection with what was sent
// behind the request's header, and nothing of HTTP follows.
TEST(ServerTakeover, HandsOverTheConnectionWithTheBytesAlreadyRead) {
  Server server([](ResponseWriter& w, Request& r) {
    // Takeover is null for a request that asks for no upgrade, so a handler must test it before
    // use.
    if (!r.Takeover) {
      (void)w.Write("plain");
      return;
    }
    if (r.RequestURI == "/late") {
      (void)w.Write("answered");
      EXPECT_FALSE(r.Takeover->Take()) << "taken after an answer was written";
      return;
    }
    auto taken = r.Takeover->Take();
    ASSERT_TRUE(taken);
    EXPECT_FALSE(r.Takeover->Take()) << "taken twice";
    EXPECT_FALSE(w.Write("lost")) << "the writer is no longer the connection's";
    // From here the handler writes to the descriptor itself, the 101 head included. Echoing
    // Pending shows that bytes read along with the request were not dropped.
    std::string out =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n" +
        taken->Pending;
    ::send(taken->Fd, out.data(), out.size(), MSG_NOSIGNAL);
  });
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  ASSERT_TRUE(server.Start());

  auto raw =
      vt::Exchange(*port,
                   "GET /x HTTP/1.1\r\nHost: a\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n"
                   "first bytes of the new protocol");
  EXPECT_EQ(raw.Status, 101);
  EXPECT_THAT(raw.RawBody, ::testing::HasSubstr("first bytes of the new protocol"));
  EXPECT_THAT(raw.RawBody, ::testing::Not(::testing::HasSubstr("lost")));

  auto plain = vt::Exchange(*port, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(plain.Body, "plain");
  auto late = vt::Exchange(
      *port,
      "GET /late HTTP/1.1\r\nHost: a\r\nUpgrade: echo\r\nConnection: Upgrade, close\r\n\r\n");
  EXPECT_EQ(late.Body, "answered");
  server.Shutdown(1s);
}

// The relay in the process: the registry's close reaches both ends, and a message over the
// limit ends the socket with 1009.
struct InProcess {
  vt::WsService service;
  WebSocketRegistry registry;
  std::unique_ptr<WebSocketRelay> relay;
  std::unique_ptr<Server> server;
  uint16_t port = 0;

  explicit InProcess(uint64_t limit) {
    WebSocketRelayOptions o;
    const URL base = *ParseURL(service.URL());
    o.Rewrite = [base](Request& out) {
      RewriteToTarget(base, out);
      out.Host = base.Host;
    };
    o.Registry = &registry;
    o.MaxMessageBytes = limit;
    relay = std::make_unique<WebSocketRelay>(std::move(o));
    server =
        std::make_unique<Server>([this](ResponseWriter& w, Request& r) { relay->ServeHTTP(w, r); });
    port = *server->Listen("127.0.0.1", 0);
    (void)server->Start();
  }
  ~InProcess() { server->Shutdown(2s); }
};

TEST(WebSocketRelay, TheRegistryClosesBothSidesAndALargeMessageEndsWith1009) {
  InProcess relay(1000);
  vt::WsClient page(relay.port);
  ASSERT_EQ(page.Handshake("127.0.0.1", "/live").Status, 101);
  ASSERT_TRUE(page.Peer().SendText("hello"));
  ASSERT_TRUE(page.Peer().Read());
  // The frame read back above proves that the relay is carrying traffic before the count is
  // checked.
  EXPECT_EQ(relay.registry.Open(), 1u);
  relay.registry.CloseAll(kCloseGoingAway, "выход");
  auto close = page.Peer().Read();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->CloseCode(), kCloseGoingAway);
  EXPECT_EQ(close->CloseReason(), "выход");
  page.Peer().Send(vt::WsFrame::Close(kCloseGoingAway, ""));
  EXPECT_FALSE(page.Peer().Read(5s));
  // An empty read could also mean that the 5 s ran out; Ended tells that the connection is really
  // over.
  EXPECT_TRUE(page.Peer().Ended());

  // CloseAll ends what was open and does not bar later sockets: this one uses the same registry.
  // Its message is one byte over the limit.
  vt::WsClient big(relay.port);
  ASSERT_EQ(big.Handshake("127.0.0.1", "/live").Status, 101);
  ASSERT_TRUE(big.Peer().Send({true, 2, std::string(1001, 'b')}));
  auto refused = big.Peer().Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->CloseCode(), kCloseTooBig);
}

TEST(WebSocketRelay, RefusesMalformedUpgradesAndTellsTheServiceUnreachable) {
  InProcess relay(1000);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"version 8",
       "GET /live HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade, close\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       426},
      {"no key",
       "GET /live HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade, close\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n",
       400},
      {"POST",
       "POST /live HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade, close\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
       "Content-Length: 0\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    auto raw = vt::Exchange(relay.port, c.request, 5s);
    EXPECT_EQ(raw.Status, c.status) << c.name;
  }
  // The refusals came from the relay itself, before it asked the service for anything.
  EXPECT_EQ(relay.service.UpgradeCount(), 0u);
  relay.service.Stop();
  vt::WsClient page(relay.port);
  EXPECT_EQ(page.Handshake("127.0.0.1", "/live").Status, 502) << "no answer, no ErrorHandler";
}

// Quitting or going offline does not wait out a service that is slow to answer the
// upgrade: the attempt is given up, and the page gets what an unreachable service gives.
TEST(WebSocketRelay, TheRegistryGivesUpAnUpgradeTheServiceHasNotAnswered) {
  vt::Gate never;
  vt::ScriptedBackend service([&](vt::ScriptedBackend::Exchange& x) { x.Await(never); });
  WebSocketRegistry registry;
  WebSocketRelayOptions o;
  const URL base = *ParseURL(service.URL());
  o.Rewrite = [base](Request& out) { RewriteToTarget(base, out); };
  o.ErrorHandler = [](ResponseWriter& w, const Error&) { WriteError(w, "unreachable", 503); };
  o.Registry = &registry;
  // Far longer than the test should take, so the answer comes from CloseAll and not from this
  // timeout.
  o.HandshakeTimeout = std::chrono::minutes(1);
  WebSocketRelay relay(std::move(o));
  Server server([&](ResponseWriter& w, Request& r) { relay.ServeHTTP(w, r); });
  const uint16_t port = *server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(server.Start());

  vt::RawResponse answer;
  // The handshake blocks until there is an answer, so it needs its own thread; answer is read only
  // after the join.
  std::thread page([&] {
    vt::WsClient c(port);
    answer = c.Handshake("127.0.0.1", "/live");
  });
  // Waits up to 2 s for the request to reach the service, so that CloseAll meets an attempt
  // already under way. The registry counts it although no upgrade has been agreed.
  for (int i = 0; i < 200 && service.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(registry.Open(), 1u);
  registry.CloseAll();
  page.join();
  // 503 is the ErrorHandler's status; without a handler an unreachable service gives 502.
  EXPECT_EQ(answer.Status, 503);
  EXPECT_EQ(registry.Open(), 0u);
  server.Shutdown(1s);
}

}  // namespace
}  // namespace vestrel::http
