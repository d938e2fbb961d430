// A page's WebSocket in a real window: the window's asset handler is the app's own chain
// (NewOriginHandler) in front of a loopback WebSocket service that also serves the page.
// The page opens `wss://` + location.host + `/live` when the driver tells it to (RunScript)
// and reports every open, message and close to /report, which the test's handler takes
// before the chain. The socket is the page's to our https origin; the relay's way on to the
// service is plain ws, as the service side may be. What must not happen is shown by a
// sentinel: the page's next report after it, or the service's record of what came after it.
// Offline and back is the app's own: its watcher, probing the service's health, and its
// hooks.
//
// Servers listen on 127.0.0.1 only and are stopped; every wait has a deadline.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "apps/desktop/app.h"
#include "apps/desktop/jar.h"
#include "apps/desktop/origin.h"
#include "platform/http/body.h"
#include "platform/http/websocket_relay.h"
#include "platform/shell/shell.h"
#include "tests/support/window_test.h"
#include "tests/support/ws_peer.h"

namespace vestrel::e2e {
namespace {

using namespace vestrel::testing;
using namespace std::chrono_literals;
using nlohmann::json;

// The service's page: sockets by name, each reporting "NAME:open", "NAME:msgN" (text as
// it came; binary as its length and a sum of its bytes), "NAME:error" and "NAME:close".
constexpr const char* kPage = R"html(<!doctype html><meta charset="utf-8"><title>live</title>
<script>
const report = (key, value) => fetch('/report', {method: 'POST', body: JSON.stringify({key, value})});
const describe = d => {
  if (typeof d === 'string') return {text: d};
  const b = new Uint8Array(d);
  let sum = 0;
  for (let i = 0; i < b.length; i++) sum = (sum + b[i] * ((i % 7) + 1)) % 1000000007;
  return {bytes: b.length, sum};
};
window.socks = {};
window.sock = (name, url) => {
  const ws = new WebSocket(url || 'wss://' + location.host + '/live');
  ws.binaryType = 'arraybuffer';
  let n = 0;
  socks[name] = ws;
  ws.onopen = () => report(name + ':open', true);
  ws.onmessage = e => report(name + ':msg' + (n++), describe(e.data));
  ws.onerror = () => report(name + ':error', true);
  ws.onclose = e => report(name + ':close', {code: e.code, reason: e.reason});
};
window.pattern = n => { const b = new Uint8Array(n); for (let i = 0; i < n; i++) b[i] = (i * 31 + 7) & 255; return b; };
window.addEventListener('load', () => report('loaded' + location.search, location.host));
// Another origin's frame, told our host once it has loaded.
const foreign = new URLSearchParams(location.search).get('foreign');
if (foreign) {
  window.addEventListener('message', e => report('foreign', e.data));
  const f = document.createElement('iframe');
  f.onload = () => f.contentWindow.postMessage(location.host, '*');
  f.src = foreign;
  document.documentElement.appendChild(f);
}
</script>)html";

// What describe() gives for pattern(n).
json describePattern(size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = (sum + ((i * 31 + 7) & 255) * ((i % 7) + 1)) % 1000000007;
  return {{"bytes", n}, {"sum", sum}};
}

// Passes everything on and tells the status of an answer the chain wrote itself (a refusal:
// a 101 goes on the taken connection instead).
class StatusSeen final : public http::ResponseWriter {
 public:
  StatusSeen(http::ResponseWriter& next, std::function<void(int)> seen)
      : next_(next), seen_(std::move(seen)) {}
  http::HeaderMap& Header() override { return next_.Header(); }
  void WriteHeader(int status) override {
    seen_(status);
    next_.WriteHeader(status);
  }
  Result<size_t> Write(std::string_view chunk) override { return next_.Write(chunk); }
  bool CanFlush() const override { return next_.CanFlush(); }
  Result<void> Flush() override { return next_.Flush(); }
  void Abort() override { next_.Abort(); }

 private:
  http::ResponseWriter& next_;
  std::function<void(int)> seen_;
};

// What both fixtures share: the page's reports taken before the chain, and steps on the page.
class LivePage : public WindowTest {
 protected:
  // The window's asset handler: chain, with the page's reports kept, and the status of
  // each upgrade the chain refused as "refused:" + its Sec-Fetch-Site.
  http::Handler WithReports(http::Handler chain) {
    return [this, chain = std::move(chain)](http::ResponseWriter& w, http::Request& r) {
      if (r.Method == "POST" && r.Target.Path == "/report") {
        Reports().PutReport(r.Body ? http::ReadAll(*r.Body).value_or("") : "");
        w.WriteHeader(204);
        return;
      }
      if (!http::IsWebSocketUpgrade(r.Header)) return chain(w, r);
      const std::string key = "refused:" + std::string(r.Header.Get("Sec-Fetch-Site"));
      StatusSeen seen(w, [this, key](int status) { Reports().Put(key, status); });
      chain(seen, r);
    };
  }

  // Runs js in the page.
  static void Page(const shell::Context& ctx, std::string js) {
    shell::RunScript(ctx, std::move(js));
  }
  bool Loaded(const std::string& query = "") {
    return Await("loaded" + query, "the page never loaded").has_value();
  }
  // A socket of the page, open; url as the page gives it (empty: wss:// + location.host +
  // /live).
  bool Open(const shell::Context& ctx, const std::string& name, const std::string& url = "") {
    Page(ctx, "sock('" + name + "'" + (url.empty() ? "" : ", '" + url + "'") + ")");
    return Await(name + ":open", "socket " + name + " never opened").has_value();
  }
  // The page's report key, equal to want.
  void Expect(const std::string& key, const json& want) {
    auto got = Await(key, "no report " + key);
    if (got && *got != want) Fail(key + ": got " + got->dump() + ", want " + want.dump());
  }
  // Waits for service to have seen n upgraded connections end.
  bool SawEnd(const WsService& service, int n) {
    while (service.Ended() < n) {
      if (Clock::now() > Deadline()) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

class LiveWindow : public LivePage {
 protected:
  void SetUp() override {
    jar = desktop::OpenSessionJar("");
    jar->Store({{"session", "s3cret", "/", 0, {}, true}});
    desktop::OriginOptions o;
    o.BackendURL = service.URL();
    o.Jar = jar.get();
    o.Sockets = &sockets;
    auto chain = desktop::NewOriginHandler(std::move(o));
    ASSERT_TRUE(chain) << chain.error().Message();
    Window().Title = "live";
    Window().AssetHandler = WithReports(std::move(*chain));
    // As the app does when it quits.
    Window().OnShutdown = [this](shell::Context) { sockets.CloseAll(); };
  }

  WsService service{
      {.SetCookie = "fresh=yes; Path=/; HttpOnly", .PageHTML = kPage, .AgreeToCompression = false}};
  std::unique_ptr<desktop::SessionJar> jar;
  http::WebSocketRegistry sockets;
};

TEST_F(LiveWindow, TextBinaryAndAFourMegabyteMessageComeBackWhole) {
  Drive([&](shell::Context ctx) {
    if (!Loaded() || !Open(ctx, "a")) return;
    Page(ctx, "socks.a.send('привет, сервис')");
    Expect("a:msg0", {{"text", "привет, сервис"}});
    Page(ctx, "socks.a.send(pattern(256))");
    Expect("a:msg1", describePattern(256));
    Page(ctx, "socks.a.send(pattern(4 * 1024 * 1024))");
    Expect("a:msg2", describePattern(4 * 1024 * 1024));
    // A URL relative to the page's own is the same socket.
    if (!Open(ctx, "relative", "/live")) return;
    Page(ctx, "socks.relative.send('и так тоже')");
    Expect("relative:msg0", {{"text", "и так тоже"}});
  });
}

TEST_F(LiveWindow, TheUpgradeCarriesTheSessionAndACookieSetOnItGoesWithTheNextRequest) {
  Drive([&](shell::Context ctx) {
    if (!Loaded() || !Open(ctx, "a")) return;
    Page(ctx, "socks.a.send('cmd:cookie')");
    auto got = Await("a:msg0", "the service never said what cookies came");
    if (got && got->value("text", "").find("session=s3cret") == std::string::npos)
      Fail("the upgrade went without the session: " + got->dump());
    for (const auto& r : service.Requests()) {
      if (!r.Header.Get("Upgrade").empty() && r.Header.Get("Origin") != service.URL())
        Fail("the upgrade came with Origin " + std::string(r.Header.Get("Origin")));
    }
    // The 101 set fresh=yes: the next request the page makes carries it.
    Page(ctx, "fetch('/after').then(() => report('after', true))");
    if (!Await("after", "the page's request after the socket never came back")) return;
    bool carried = false;
    for (const auto& r : service.Requests()) {
      if (r.Head.starts_with("GET /after ") &&
          std::string(r.Header.Get("Cookie")).find("fresh=yes") != std::string::npos)
        carried = true;
    }
    if (!carried) Fail("the cookie the service set on its 101 did not go with the next request");
  });
}

TEST_F(LiveWindow, AClosesFromEitherSideArriveWithTheirCodeAndReason) {
  Drive([&](shell::Context ctx) {
    if (!Loaded() || !Open(ctx, "page") || !Open(ctx, "svc")) return;
    // The page closes; the service answers with the same Close.
    Page(ctx, "socks.page.close(4001, 'урок окончен')");
    Expect("page:close", {{"code", 4001}, {"reason", "урок окончен"}});
    Page(ctx, "socks.svc.send('cmd:close 4002 проверено')");
    Expect("svc:close", {{"code", 4002}, {"reason", "проверено"}});
  });
}

TEST_F(LiveWindow, AServiceThatDiesMidStreamGivesThePage1006) {
  Drive([&](shell::Context ctx) {
    if (!Loaded() || !Open(ctx, "a")) return;
    Page(ctx, "socks.a.send('one')");
    Expect("a:msg0", {{"text", "one"}});
    Page(ctx, "socks.a.send('cmd:die')");
    Expect("a:close", {{"code", 1006}, {"reason", ""}});
  });
}

TEST_F(LiveWindow, NavigatingAwayAndQuittingCloseTheSocket) {
  Drive([&](shell::Context ctx) {
    if (!Loaded() || !Open(ctx, "first")) return;
    Page(ctx, "location.href = '/?again'");
    if (!SawEnd(service, 1)) return Fail("the service never saw the socket of the page left end");
    if (!Loaded("?again") || !Open(ctx, "second")) return;
  });
  // The window is gone: the second socket has ended on the service's side too.
  const auto until = Clock::now() + 15s;
  while (service.Ended() < 2 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service.Ended(), 2) << "a socket outlived the window";
}

// Another origin's frame inside our page (https with the window's identity, as an https page
// frames nothing plainer): its page opens a socket to our origin.
TEST_F(LiveWindow, AForeignFramesSocketIsRefusedWithoutReachingTheService) {
  WsService other{{.PageHTML = R"html(<!doctype html><script>
window.addEventListener('message', e => {
  const ws = new WebSocket('wss://' + e.data + '/live');
  ws.onopen = () => parent.postMessage({foreign: 'open'}, '*');
  ws.onclose = e => parent.postMessage({foreign: 'closed', code: e.code}, '*');
}, {once: true});
</script>)html",
                   .Tls = SharedTlsIdentity()}};
  Drive([&](shell::Context ctx) {
    if (!Loaded()) return;
    Page(ctx, "location.href = '/?foreign=' + encodeURIComponent('" + other.URL() + "/')");
    Expect("foreign", {{"foreign", "closed"}, {"code", 1006}});
    Expect("refused:same-site", 403);
    // The sentinel: the page's own socket after it is the first the service sees.
    if (!Open(ctx, "own")) return;
    if (service.UpgradeCount() != 1) Fail("the foreign frame's upgrade reached the service");
    if (other.UpgradeCount() != 0) Fail("the foreign frame's socket went to its own origin");
  });
}

// The app itself decides what offline is: its watcher (probing quickly here) against the
// service's health, its hooks wired as the app wires them.
class LiveApp : public LivePage {
 protected:
  void SetUp() override {
    app = desktop::NewApp(service.URL());
    app->watcher->Interval = 100ms;
    app->watcher->ProbeTimeout = 1s;
    desktop::OriginOptions o;
    o.BackendURL = service.URL();
    o.IsBackendUp = [this] { return app->IsBackendUp(); };
    o.ProbeNow = [this](std::string_view why) { app->watcher->RequestProbe(why); };
    o.Sockets = &app->sockets;
    auto chain = desktop::NewOriginHandler(std::move(o));
    ASSERT_TRUE(chain) << chain.error().Message();
    Window().Title = "live";
    Window().AssetHandler = WithReports(std::move(*chain));
    Window().OnStartup = [this](shell::Context ctx) { app->OnStartup(std::move(ctx)); };
    Window().OnShutdown = [this](shell::Context ctx) { app->OnShutdown(std::move(ctx)); };
  }
  void TearDown() override {
    // The watcher's thread ends with the app, before the service it probes.
    app.reset();
  }

  WsService service{{.PageHTML = kPage, .AgreeToCompression = false}};
  std::unique_ptr<desktop::App> app;
};

TEST_F(LiveApp, TheWatcherGoingOfflineClosesTheSocketWith1001AndOnlineOpensAgain) {
  Drive([&](shell::Context ctx) {
    // The app starts offline; its start page comes once the first probe has answered.
    if (!Await("loaded", "the service's page never loaded") || !Open(ctx, "before")) return;
    service.Healthy = false;
    Expect("before:close", {{"code", 1001}, {"reason", ""}});
    Page(ctx, "sock('down')");
    if (!Await("down:error", "a socket opened while offline did not fail")) return;
    Expect("down:close", {{"code", 1006}, {"reason", ""}});
    Expect("refused:same-origin", 503);
    service.Healthy = true;
    // Once the app counts the service as back, a socket opens and works.
    while (!app->IsBackendUp() && Clock::now() < Deadline()) std::this_thread::sleep_for(10ms);
    if (!Open(ctx, "after")) return;
    Page(ctx, "socks.after.send('back')");
    Expect("after:msg0", {{"text", "back"}});
    if (service.UpgradeCount() != 2) Fail("the upgrade made while offline reached the service");
  });
}

}  // namespace
}  // namespace vestrel::e2e
