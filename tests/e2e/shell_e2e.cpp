// The shell in a real window: a test page runs the steps a test asks for in the web view and
// reports each result to the test's asset handler; the fixture's driver plays the user
// (clicks, keys, closing the window) and the app (runtime calls). One behaviour a test, each
// in a window of its own; what must not happen is shown by what the page did after it, which
// must come. Every wait is bounded; a wait that runs out ends the window and fails the test
// with what was missing.
//
// Set PERCH_E2E_SCREENSHOTS=<dir> to keep screenshots of the window and of the About box.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/body.h"
#include "platform/http/server.h"
#include "platform/http/url.h"
#include "platform/shell/bind.h"
#include "platform/shell/shell.h"
#include "tests/support/app_user.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/page_text.h"
#include "tests/support/raw_http.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tls_identity.h"
#include "tests/support/wait.h"
#include "tests/support/window_test.h"
#include "tests/support/x11.h"

namespace vestrel::e2e {
namespace {

using namespace vestrel::testing;
using nlohmann::json;
// Generous: CI machines are shared, and a loaded one can take many seconds per page step.
constexpr auto kWait = std::chrono::seconds(60);
constexpr const char* kTitle = "Вестрел — проверка";

uint32_t fnv1a(std::string_view bytes) {
  uint32_t h = 0x811c9dc5;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x01000193;
  }
  return h;
}

// The part of a multipart body that holds the named field's value.
std::string_view multipartField(std::string_view body, std::string_view contentType,
                                std::string_view field) {
  size_t b = contentType.find("boundary=");
  if (b == std::string_view::npos) return {};
  std::string delimiter = "\r\n--" + std::string(contentType.substr(b + 9));
  size_t name = body.find("name=\"" + std::string(field) + "\"");
  if (name == std::string_view::npos) return {};
  size_t start = body.find("\r\n\r\n", name);
  if (start == std::string_view::npos) return {};
  start += 4;
  size_t end = body.find(delimiter, start);
  if (end == std::string_view::npos) return {};
  return body.substr(start, end - start);
}

// A PNG of a sun-coloured disc, written by hand (stored deflate blocks) so the test needs no
// image library.
std::string iconPNG(int size) {
  auto crc = [](std::string_view bytes) {
    uint32_t c = 0xffffffff;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320 & (0 - (c & 1)));
    }
    return ~c;
  };
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](std::string_view type, const std::string& data) {
    std::string body = std::string(type) + data;
    return be32(static_cast<uint32_t>(data.size())) + body + be32(crc(body));
  };
  std::string raw;
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < size; ++x) {
      double dx = x - size / 2.0 + 0.5, dy = y - size / 2.0 + 0.5, r = size * 0.45;
      bool in = dx * dx + dy * dy < r * r;
      bool core = dx * dx + dy * dy < r * r * 0.3;
      raw += in ? (core ? std::string{char(0xfb), char(0xf6), char(0xee), char(0xff)}
                        : std::string{char(0xe0), char(0x7a), char(0x2f), char(0xff)})
                : std::string(4, '\0');
    }
  }
  std::string z = "\x78\x01";
  for (size_t at = 0; at < raw.size(); at += 65535) {
    size_t n = std::min<size_t>(65535, raw.size() - at);
    z.push_back(at + n == raw.size() ? 1 : 0);
    z += std::string{char(n & 0xff), char(n >> 8), char(~n & 0xff), char((~n >> 8) & 0xff)};
    z += raw.substr(at, n);
  }
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  z += be32((b << 16) | a);
  std::string ihdr = be32(size) + be32(size) + std::string{8, 6, 0, 0, 0};
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

// The test page: it loads the shell's scripts itself as well, as the app's middleware does,
// so they run twice. It reports that it loaded and was painted, then runs the steps the test
// named (STEPS), in order; each reports {key: its name, value}, an exception {"error": ...}.
constexpr const char* kPage = R"html(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Проверка</title>
<style>body{font:18px sans-serif;margin:32px;color:#2B2118}</style>
<script src="/__vestrel/runtime.js"></script><script src="/__vestrel/ipc.js"></script></head>
<body><h1>Проверка окна</h1><p>Страница проверяет оболочку и сообщает результаты.</p>
<p><a id="mail" href="mailto:pupil@example.com">почта</a></p>
<form id="login" method="post" action="/login?step=2" enctype="multipart/form-data">
<input name="user" value="ученик"><input type="file" name="photo" id="photo"><button>Отправить</button></form>
<script>
// A navigation the page starts (a clicked link answered without content) stops requests
// under way, so a report goes again until it arrives.
const report = async (key, value) => {
  for (let i = 0; ; i++) {
    try { return await fetch('/report', {method: 'POST', body: JSON.stringify({key, value})}); }
    catch (e) { if (i === 10) throw e; await new Promise(r => setTimeout(r, 200)); }
  }
};
async function step(key, fn) {
  let value;
  try { value = await fn(); } catch (e) { value = {error: String(e && e.stack || e)}; }
  await report(key, value);
}
function pattern(n) { const a = new Uint8Array(n); for (let i = 0; i < n; i++) a[i] = (i * 31 + 7) & 255; return a; }
function fnv(bytes) {
  let h = 0x811c9dc5;
  for (let i = 0; i < bytes.length; i++) { h ^= bytes[i]; h = Math.imul(h, 0x01000193) >>> 0; }
  return h >>> 0;
}
function form(big) {
  const fd = new FormData();
  fd.append('note', 'домашка');
  fd.append('file', new File([big], 'big.bin', {type: 'application/octet-stream'}));
  return fd;
}
let bigOne;
const big = () => bigOne || (bigOne = pattern(5 * 1024 * 1024));
const frames = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
// A link over the whole page, for the user's click; resolves once clicked.
async function wholePageLink(href, ready) {
  const a = document.createElement('a');
  a.href = href;
  a.style.cssText = 'position:fixed;inset:0;display:block;z-index:9';
  document.body.appendChild(a);
  const clicked = new Promise(r => a.addEventListener('click', r));
  await frames();
  await report(ready, true);
  await clicked;
  return a;
}
// A frame of address; resolves once it has loaded.
function frameLoaded(address) {
  const f = document.createElement('iframe');
  const loaded = new Promise(r => f.addEventListener('load', r, {once: true}));
  f.src = address;
  document.body.appendChild(f);
  return loaded;
}
const steps = {
  stream: async () => {
    const r = await fetch('/stream');
    const reader = r.body.getReader(), dec = new TextDecoder();
    const first = dec.decode((await reader.read()).value);
    await fetch('/stream-ack', {method: 'POST'});
    let rest = '';
    for (;;) { const {done, value} = await reader.read(); if (done) break; rest += dec.decode(value); }
    return {first, rest};
  },
  post: async () => (await fetch('/echo', {method: 'POST',
      headers: {'Content-Type': 'text/plain; charset=utf-8'}, body: 'привет ✓'})).json(),
  'send-beacon': () => navigator.sendBeacon('/beacon', 'пока'),
  'upload-fetch': async () => ({want: fnv(big()), got: await (await fetch('/upload', {method: 'POST', body: form(big())})).json()}),
  'upload-xhr': () => new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open('POST', '/upload');
    x.onload = () => resolve({want: fnv(big()), got: JSON.parse(x.responseText)});
    x.onerror = () => reject('xhr failed');
    x.send(form(big()));
  }),
  'form-fields': async () => {
    const fd = new FormData();
    fd.append('note', 'только\nполя');
    return (await fetch('/upload', {method: 'POST', body: fd})).json();
  },
  'upload-blob': async () => ({want: fnv(big()), got: await (await fetch('/upload-raw', {method: 'POST',
      body: new Blob([big()], {type: 'application/x-homework'})})).json()}),
  'fetch-redirect': async () => {
    const r = await fetch('/api/redirect', {method: 'POST', body: 'x'});
    return {status: r.status, url: r.url, redirected: r.redirected, text: await r.text()};
  },
  'xhr-redirect': () => new Promise(resolve => {
    const x = new XMLHttpRequest();
    x.open('POST', '/api/redirect');
    x.onload = () => resolve({status: x.status, url: x.responseURL, text: x.responseText});
    x.send('x');
  }),
  broken: async () => {
    const r = await fetch('/broken');
    // Over HTTP/2 the engine may leave the read of a stream reset after its head pending
    // for ever; pending is no answer either.
    const read = r.text().then(text => ({status: r.status, text}),
                               e => ({status: r.status, failed: e.name}));
    const later = new Promise(done => setTimeout(() => done({status: r.status, pending: true}), 3000));
    return Promise.race([read, later]);
  },
  'broken-after-head': async () => {
    const r = await fetch('/broken-after-head');
    await report('broken-head', r.status);
    try { return {status: r.status, text: await r.text()}; } catch (e) { return {status: r.status, failed: e.name}; }
  },
  overlong: async () => (await fetch('/overlong')).text(),
  'broken-known': async () => {
    try { const r = await fetch('/broken-known'); return {status: r.status, text: await r.text()}; }
    catch (e) { return {failed: e.name}; }
  },
  cancel: async () => {
    const stop = new AbortController();
    const reader = (await fetch('/endless', {signal: stop.signal})).body.getReader();
    await reader.read();
    stop.abort();
    return 'cancelled';
  },
  calls: async () => {
    const App = vestrel.bindings.main.App, out = {add: await App.Add(2, 3)};
    try { out.fail = ['resolved', await App.Fail('boom')]; } catch (e) { out.fail = e; }
    try { out.count = ['resolved', await App.Add(1)]; } catch (e) { out.count = e; }
    return out;
  },
  event: () => new Promise(resolve => {
    const off = vestrel.events.on('test:ping', () => resolve({error: 'a removed listener was called'}));
    off();
    let calls = 0;
    vestrel.events.on('test:ping', (...args) => {
      calls++;
      setTimeout(() => resolve({args, calls}));
    });
    report('ready-for-event', true);
  }),
  // Another origin's frame, which then posts a form to us that never reaches our handler
  // (the frame rules stop it or the shell refuses it); after it, a frame of that origin asks
  // us for a picture, which comes.
  foreign: () => new Promise(resolve => {
    window.addEventListener('message', e => {
      if (e.data && e.data.foreign) frameLoaded('FOREIGN_URL/after.html').then(() => resolve(e.data.foreign));
    });
    frameLoaded('FOREIGN_URL/frame.html');
  }),
  // A redirected frame navigation to a javascript: address: an open redirect of the service
  // must never run script in our origin. The engine refuses to follow it, and the frame may
  // never fire its load; a second frame, answered only once the redirect has been, loads
  // after it, and this step's report comes after that.
  'javascript-redirect': async () => {
    const f = document.createElement('iframe');
    f.src = '/to?next=' + encodeURIComponent("javascript:fetch('/pwned',{method:'POST'})");
    document.body.appendChild(f);
    await frameLoaded('/after-redirect');
    return {done: true};
  },
  // One to a page elsewhere that nobody clicked: it shows in the frame, nothing else opens.
  'elsewhere-redirect': async () => {
    await frameLoaded('/to?next=' + encodeURIComponent('ELSEWHERE/from-redirect'));
    return {done: true};
  },
  // A mailto link clicked by the page (never launched), then a link elsewhere the user clicks.
  link: async () => {
    document.getElementById('mail').click();
    const a = await wholePageLink('https://example.com/from-click', 'link-ready');
    await new Promise(r => setTimeout(r, 0));
    a.remove();
    return {href: location.href};
  },
  // A clicked link of ours whose answer redirects to a page elsewhere opens it too.
  'link-redirect': async () => {
    // The click starts a navigation, which stops this page's requests under way; the driver
    // says when the browser was asked, by which time that is over.
    const launched = new Promise(r => window.addEventListener('test:launched', r, {once: true}));
    const b = await wholePageLink('/to?next=' + encodeURIComponent('ELSEWHERE/clicked-redirect'), 'link-ready');
    await launched;
    b.remove();
    return {href: location.href};
  },
  // A plain form upload with a file, which the web view cannot send by itself. The page goes
  // to the form's target, which reports instead.
  login: () => {
    const files = new DataTransfer();
    files.items.add(new File(['фото домашки'], 'homework.txt', {type: 'text/plain'}));
    document.getElementById('photo').files = files.files;
    document.getElementById('login').requestSubmit();
    return new Promise(() => {});
  },
};
(async () => {
  await step('loaded', () => ({
    runtime: typeof vestrel, add: typeof vestrel.bindings.main.App.Add,
    hook: typeof vestrel.bindings.main.App.OnStartup,
    scripts: document.querySelectorAll('script[src^="/__vestrel/"]').length,
  }));
  await frames();
  await report('painted', true);
  for (const name of STEPS) await step(name, steps[name]);
})();
</script></body></html>)html";

// Served from another origin, framed by the test page.
constexpr const char* kForeignFrame = R"html(<!doctype html><meta charset="utf-8">
<script src="OUR_ORIGIN/__vestrel/runtime.js"></script>
<script src="OUR_ORIGIN/__vestrel/ipc.js"></script>
<form id="f" method="post" action="OUR_ORIGIN/secret"><input name="steal" value="1"></form>
<script>
(async () => {
  const out = {runtime: typeof window.vestrel};
  // Unsafe requests of another origin never reach the service, with or without a referrer.
  for (const referrerPolicy of ['origin', 'no-referrer']) {
    try { await fetch('OUR_ORIGIN/secret', {method: 'POST', mode: 'no-cors', body: 'x', referrerPolicy}); }
    catch (e) {}
  }
  try { out.get = (await fetch('OUR_ORIGIN/secret')).status; } catch (e) { out.get = 'failed'; }
  try { out.call = ['resolved', await window.vestrel.bindings.main.App.Add(1, 2)]; }
  catch (e) { out.call = String(e); }
  parent.postMessage({foreign: out}, '*');
  document.getElementById('f').submit();
})();
</script>)html";

// Of the same origin, framed once the one above has posted its form: its picture of ours is
// the last request of that origin.
constexpr const char* kForeignAfter = R"html(<!doctype html><meta charset="utf-8">
<img src="OUR_ORIGIN/foreign-last" alt="">)html";

constexpr const char* kTarget = R"html(<!doctype html><meta charset="utf-8"><title>Цель</title>
<script>fetch('/report', {method: 'POST', body: JSON.stringify({key: 'target',
  value: {href: location.href, history: history.length}})});</script>)html";

// A window of the test page with the steps a test names, the app's bindings, an About box
// and an icon, beside another origin that frames can come from; what the window hands to
// the desktop's browser is noted, and its shutdown hook counted.
class OneWindow : public WindowTest {
 protected:
  void SetUp() override {
    auto port = foreign_.Listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().Message();
    ASSERT_TRUE(foreign_.Start());
    foreignURL_ = "https://127.0.0.1:" + std::to_string(*port);
    Window().Title = kTitle;
    Window().Width = 1000;
    Window().Height = 700;
    Window().MinWidth = 600;
    Window().MinHeight = 400;
    Window().Background = {251, 246, 238, 255};
    Window().About.Title = "Вестрел";
    Window().About.Message = "Помощник с домашними заданиями\n© Тестовая сборка";
    Window().IconPNG = iconPNG(128);
    Window().AssetHandler = [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
    Window().Bindings = {
        shell::Bind("main.App.Add", [](int a, int b) { return a + b; }),
        shell::Bind("main.App.Fail",
                    [](std::string why) -> Result<int> { return vestrel::Fail(why); }),
    };
    Window().OpenExternal = [this](const std::string& url) {
      std::lock_guard lock(launchedMu_);
      launched_.push_back(url);
    };
    Window().OnShutdown = [this](shell::Context) { ++shutdowns_; };
  }
  void TearDown() override {
    foreign_.Shutdown(std::chrono::seconds(1));
    EXPECT_EQ(shutdowns_, 1);
  }

  // The steps of the page this test runs, by name.
  void Steps(std::vector<std::string> names) { steps_ = json(std::move(names)).dump(); }
  json Got(const std::string& key) { return Reports().Get(key).value_or(json()); }
  std::vector<std::string> Launched() {
    std::lock_guard lock(launchedMu_);
    return launched_;
  }
  // Whether the desktop's browser was asked for a URL that which accepts, before the deadline.
  bool AwaitLaunched(const std::function<bool(const std::string&)>& which,
                     const std::string& missing) {
    if (WaitUntil(
            Deadline(),
            [&] {
              auto l = Launched();
              return std::any_of(l.begin(), l.end(), which);
            },
            std::chrono::milliseconds(20)))
      return true;
    Fail(missing);
    return false;
  }
  // The window, once the page has loaded and been painted.
  std::optional<unsigned long> Painted(X11& x) {
    auto window = x.Connected() ? x.WaitForWindow(kTitle, Deadline()) : std::nullopt;
    if (!window) {
      Fail(x.Connected() ? "the window never appeared" : "no X display");
      return std::nullopt;
    }
    if (!Await("painted", "the page never loaded")) return std::nullopt;
    return window;
  }
  // The requests of our origin, as "METHOD URI", with " (foreign)" when marked.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const auto& a : Asked()) lines.push_back(a.Line());
    return lines;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    std::string body = r.Body ? http::ReadAll(*r.Body).value_or("") : "";
    const std::string& p = r.Target.Path;
    Asked(r);
    if (p == "/") {
      std::string page = Replaced(kPage, "FOREIGN_URL", foreignURL_);
      page = Replaced(std::move(page), "ELSEWHERE", foreignURL_);
      WriteText(w, "text/html; charset=utf-8", Replaced(std::move(page), "STEPS", steps_));
    } else if (p == "/report") {
      Reports().PutReport(body);
    } else if (p == "/stream") {
      w.Header().Set("Content-Type", "text/plain");
      (void)w.Write("one");
      // The second chunk waits for the page to have read the first.
      if (!Reports().Wait("stream-ack", Clock::now() + kWait)) Fail("no stream-ack");
      (void)w.Write("two");
    } else if (p == "/stream-ack") {
      Reports().Put("stream-ack", true);
    } else if (p == "/echo") {
      WriteText(w, "application/json",
                json{{"method", r.Method}, {"type", r.Header.Get("Content-Type")}, {"body", body}}
                    .dump());
    } else if (p == "/upload") {
      std::string_view type = r.Header.Get("Content-Type");
      std::string_view file = multipartField(body, type, "file");
      WriteText(w, "application/json",
                json{{"size", file.size()},
                     {"hash", fnv1a(file)},
                     {"note", multipartField(body, type, "note")},
                     {"multipart", type.starts_with("multipart/form-data; boundary=")}}
                    .dump());
    } else if (p == "/upload-raw") {
      WriteText(
          w, "application/json",
          json{{"size", body.size()}, {"hash", fnv1a(body)}, {"type", r.Header.Get("Content-Type")}}
              .dump());
    } else if (p == "/to") {
      const std::string next = http::ParseQuery(r.Target.RawQuery).values.Get("next");
      w.Header().Set("Location", next);
      w.WriteHeader(302);
      if (next.starts_with("javascript:")) {
        if (w.CanFlush()) (void)w.Flush();
        Reports().Put("javascript-redirected", true);
      }
    } else if (p == "/after-redirect") {
      if (!Reports().Wait("javascript-redirected", Deadline())) Fail("no javascript: redirect");
      WriteText(w, "text/html; charset=utf-8", "<!doctype html><title>after</title>");
    } else if (p == "/api/redirect") {
      w.Header().Set("Location", "/api/final");
      w.WriteHeader(302);
    } else if (p == "/api/final") {
      WriteText(w, "text/plain", "final " + r.Method);
    } else if (p == "/login") {
      std::string_view type = r.Header.Get("Content-Type");
      Reports().Put(
          "login", json{{"user", multipartField(body, type, "user")},
                        {"photo", multipartField(body, type, "photo")},
                        {"filename", body.find("filename=\"homework.txt\"") != std::string::npos}});
      w.Header().Set("Location", "/target?from=login");
      w.WriteHeader(303);
    } else if (p == "/target") {
      WriteText(w, "text/html; charset=utf-8", kTarget);
    } else if (p == "/broken") {
      WriteText(w, "text/plain", "half an ans");
      w.Abort();
    } else if (p == "/broken-after-head") {
      // Broken off once the page has the answer's head, as a stream from upstream breaks;
      // more than the engine reads to sniff the type before it hands the page the answer.
      std::string half;
      while (half.size() < 4096) half += "half an answer; ";
      WriteText(w, "text/plain", half);
      if (w.CanFlush()) (void)w.Flush();
      if (!Reports().Wait("broken-head", Deadline())) Fail("the page never had the head");
      w.Abort();
    } else if (p == "/overlong") {
      w.Header().Set("Content-Type", "text/plain");
      w.Header().Set("Content-Length", "5");
      Reports().Put("overlong-write", w.Write("hello, and more").has_value());
    } else if (p == "/broken-known") {
      // A short answer of declared length is handed over whole: broken off, it is no answer.
      w.Header().Set("Content-Type", "text/plain");
      w.Header().Set("Content-Length", "20");
      (void)w.Write("half an ans");
      w.Abort();
    } else if (p == "/endless") {
      // Writes until the page stops reading, which must show up as a failed write. Paced as a
      // stream would be: the engine hands an http body to the page as fast as it comes, and
      // an endless flood at memory speed keeps the page's process busy until it ends.
      w.Header().Set("Content-Type", "application/octet-stream");
      std::string chunk(64 * 1024, 'x');
      auto deadline = Clock::now() + kWait;
      Result<size_t> wrote = 0;
      while (wrote && Clock::now() < deadline) {
        wrote = w.Write(chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      Reports().Put("endless", wrote ? "never stopped" : "write failed");
    } else if (p == "/beacon") {
      Reports().Put("beacon", body);
    } else if (p == "/ran-script") {
      Reports().Put("ran-script", true);
    } else {
      w.WriteHeader(404);
    }
  }

  // On https with the window's identity: a page of https may frame no plain http site.
  http::Server foreign_{[](http::ResponseWriter& w, http::Request& r) {
                          const char* page = r.Target.Path == "/frame.html"   ? kForeignFrame
                                             : r.Target.Path == "/after.html" ? kForeignAfter
                                                                              : nullptr;
                          if (!page) return w.WriteHeader(404);
                          WriteText(w, "text/html; charset=utf-8",
                                    Replaced(page, "OUR_ORIGIN", std::string(shell::kOrigin)));
                        },
                        HttpsSiteOptions()};
  std::string foreignURL_;
  std::string steps_ = "[]";
  std::mutex launchedMu_;
  std::vector<std::string> launched_;
  std::atomic<int> shutdowns_{0};
};

// The page's requests and what the handler's answers do there; a suite of its own so that
// ctest can run it beside the rest.
class OneWindowRequests : public OneWindow {};

// A page load with the shell's scripts: inserted by the shell at "/", and by the page.
TEST_F(OneWindow, APageGetsTheShellsScriptsAndTheAppsBindings) {
  Drive([&](shell::Context) { Await("loaded", "the page never loaded"); });
  EXPECT_EQ(
      Got("loaded"),
      (json{{"runtime", "object"}, {"add", "function"}, {"hook", "undefined"}, {"scripts", 4}}));
}

// The icon is made on a thread of its own while the window is built; it still arrives, in
// every size window managers ask for.
TEST_F(OneWindow, TheWindowHasItsIconInEverySize) {
  Drive([&](shell::Context) {
    X11 x;
    auto window = Painted(x);
    if (!window) return;
    Screenshot("window.png");
    if (auto sizes = x.IconSizes(*window);
        sizes != std::vector<std::pair<int, int>>{
                     {16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}) {
      std::string got;
      for (auto [w, h] : sizes) got += " " + std::to_string(w) + "x" + std::to_string(h);
      Fail("the window's icons are" + (got.empty() ? std::string(" none") : got));
    }
  });
}

// From outside the window, nothing gets in: a program of ours without the secret, a browser
// page's request (Fetch Metadata, no secret), a rebinding name; each over TLS, trusting the
// window's certificate, as the origin speaks nothing else.
TEST_F(OneWindow, NothingFromOutsideTheWindowGetsIn) {
  Drive([&](shell::Context) {
    X11 x;
    if (!Painted(x)) return;
    const std::string host = std::string(shell::kOrigin.host());
    const uint16_t port = PortOf(std::string(shell::kOrigin));
    json door = json::array();
    for (const std::string& fields :
         {"Host: " + host + "\r\n",
          "Host: " + host + "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n",
          "Host: rebind.example:" + std::to_string(port) +
              "\r\nSec-Fetch-Site: none\r\n"
              "Sec-Fetch-Mode: navigate\r\n"}) {
      door.push_back(TlsExchange(port, "POST /echo HTTP/1.1\r\n" + fields +
                                           "Content-Length: 1\r\nConnection: close\r\n\r\nx")
                         .Status);
    }
    Reports().Put("door", door);
  });
  EXPECT_EQ(Got("door"), (json{403, 403, 403}));
  // Each was answered by the door: none reached the handler before its answer.
  for (const auto& line : Lines()) EXPECT_EQ(line.find("/echo"), std::string::npos) << line;
}

TEST_F(OneWindow, TheAppRunsScriptInThePage) {
  Drive([&](shell::Context ctx) {
    X11 x;
    if (!Painted(x)) return;
    shell::RunScript(ctx, "fetch('/ran-script', {method: 'POST'})");
    Await("ran-script", "the app's script never ran");
  });
}

// Brought back and to the front by the app, the window is on the screen; the page's request
// after the calls says the UI thread has made them.
TEST_F(OneWindow, TheAppShowsTheWindow) {
  bool viewable = false;
  Drive([&](shell::Context ctx) {
    X11 x;
    auto window = Painted(x);
    if (!window) return;
    shell::UnminimiseWindow(ctx);
    shell::ShowWindow(ctx);
    shell::RunScript(ctx, "fetch('/ran-script', {method: 'POST'})");
    if (!Await("ran-script", "the app's script never ran")) return;
    viewable = x.Viewable(*window);
  });
  EXPECT_TRUE(viewable);
}

// A streamed body: the first chunk was read before the handler wrote the second.
TEST_F(OneWindowRequests, AStreamedAnswerReachesThePageAsItComes) {
  Steps({"stream"});
  Drive([&](shell::Context) { Await("stream", "the stream never ended"); });
  EXPECT_EQ(Got("stream"), (json{{"first", "one"}, {"rest", "two"}}));
}

TEST_F(OneWindowRequests, APostsBodyAndTypeArriveAsSent) {
  Steps({"post"});
  Drive([&](shell::Context) { Await("post", "the post never came back"); });
  EXPECT_EQ(
      Got("post"),
      (json{{"method", "POST"}, {"type", "text/plain; charset=utf-8"}, {"body", "привет ✓"}}));
}

TEST_F(OneWindowRequests, ABeaconArrives) {
  Steps({"send-beacon"});
  Drive([&](shell::Context) { Await("beacon", "the beacon never arrived"); });
  EXPECT_EQ(Got("beacon"), "пока");
}

// 5 MB files through FormData (fetch and XHR), fields alone, and a Blob body arrive intact.
TEST_F(OneWindowRequests, UploadsArriveIntact) {
  Steps({"upload-fetch", "upload-xhr", "form-fields", "upload-blob"});
  Drive([&](shell::Context) { Await("upload-blob", "the uploads never finished"); });
  for (const char* key : {"upload-fetch", "upload-xhr"}) {
    json u = Got(key);
    EXPECT_EQ(u["got"]["size"], 5 * 1024 * 1024) << key << ": " << u;
    EXPECT_EQ(u["got"]["hash"], u["want"]) << key;
    EXPECT_EQ(u["got"]["note"], "домашка") << key;
    EXPECT_EQ(u["got"]["multipart"], true) << key;
  }
  EXPECT_EQ(
      Got("form-fields"),
      (json{{"size", 0}, {"hash", 0x811c9dc5}, {"note", "только\r\nполя"}, {"multipart", true}}));
  json blob = Got("upload-blob");
  EXPECT_EQ(blob["got"]["hash"], blob["want"]) << blob;
  EXPECT_EQ(blob["got"]["type"], "application/x-homework");
}

// fetch and XMLHttpRequest see the followed answer, under its own URL.
TEST_F(OneWindowRequests, FetchAndXHRFollowARedirectToItsURL) {
  Steps({"fetch-redirect", "xhr-redirect"});
  Drive([&](shell::Context) { Await("xhr-redirect", "the redirects never ended"); });
  const std::string origin(shell::kOrigin);
  EXPECT_EQ(Got("fetch-redirect"), (json{{"status", 200},
                                         {"url", origin + "/api/final"},
                                         {"redirected", true},
                                         {"text", "final GET"}}));
  EXPECT_EQ(Got("xhr-redirect"),
            (json{{"status", 200}, {"url", origin + "/api/final"}, {"text", "final GET"}}));
}

// A fetch that failed, whether before it had the answer's head or while reading the body:
// a TypeError either way, and no text that passes for the answer. A read still pending when
// the page stopped waiting is no answer either (the engine's HTTP/2 client leaves a read of
// a stream reset after its head waiting).
bool failedInThePage(const json& step) {
  if (!step.is_object() || step.contains("text")) return false;
  if (step.contains("pending")) return step["pending"] == true;
  if (step.contains("failed")) return step["failed"] == "TypeError";
  return step.contains("error") && step["error"].is_string() &&
         step["error"].get<std::string>().starts_with("TypeError");
}

// A broken-off answer fails in the page instead of passing for a whole one, with or without
// a declared length. (Broken at once, its head and part come with the break: over HTTP/2
// the engine, still holding them to sniff the type, fails the fetch; over HTTP/1.1 it hands
// over the head and fails the read.)
TEST_F(OneWindowRequests, ABrokenOffAnswerFailsInThePage) {
  Steps({"broken", "broken-known"});
  Drive([&](shell::Context) { Await("broken-known", "the broken answers never ended"); });
  EXPECT_TRUE(failedInThePage(Got("broken"))) << Got("broken");
  EXPECT_EQ(Got("broken-known"), (json{{"failed", "TypeError"}}));
}

// A stream that breaks after the page has its head fails the page's read. Off: over HTTP/2
// the engine (libsoup 3.2) leaves the read waiting when the stream is reset after part of
// its body, whatever the reset's code, and also when the connection then ends; the origin
// sends the head, the part and the reset in that order (the HTTP/2 server's tests show it).
// Over HTTP/1.1 the close fails the read. Kept as the way to see it.
TEST_F(OneWindowRequests, DISABLED_AStreamBrokenAfterItsHeadFailsThePagesRead) {
  Steps({"broken-after-head"});
  Drive([&](shell::Context) { Await("broken-after-head", "the broken stream never ended"); });
  EXPECT_EQ(Got("broken-after-head"), (json{{"status", 200}, {"failed", "TypeError"}}));
}

// More body than declared: the answer is broken off (the page's read fails), the handler
// gets an error.
TEST_F(OneWindowRequests, MoreBodyThanDeclaredIsBrokenOff) {
  Steps({"overlong"});
  Drive([&](shell::Context) { Await("overlong", "the overlong answer never ended"); });
  EXPECT_TRUE(Got("overlong").contains("error")) << Got("overlong");
  EXPECT_EQ(Got("overlong-write"), false);
}

// A page that stops reading makes the handler's next writes fail.
TEST_F(OneWindowRequests, APageThatStopsReadingFailsTheHandlersWrites) {
  Steps({"cancel"});
  Drive([&](shell::Context) {
    if (Await("endless", "the endless answer never stopped"))
      Await("cancel", "the page never said");
  });
  EXPECT_EQ(Got("cancel"), "cancelled");
  EXPECT_EQ(Got("endless"), json("write failed"));
}

// Bound calls resolve, reject with the error's text, and are checked for their arguments.
TEST_F(OneWindowRequests, BoundCallsResolveRejectAndCheckTheirArguments) {
  Steps({"calls"});
  Drive([&](shell::Context) { Await("calls", "the calls never came back"); });
  EXPECT_EQ(
      Got("calls"),
      (json{{"add", 5}, {"fail", "boom"}, {"count", "main.App.Add: expects 2 arguments, got 1"}}));
}

// An event of the app reaches the page's listener once, with its values, and never one the
// page removed.
TEST_F(OneWindow, AnEventReachesThePagesListenerOnce) {
  Steps({"event"});
  Drive([&](shell::Context ctx) {
    if (!Await("ready-for-event", "the page never got to the event step")) return;
    shell::EmitEvent(ctx, "test:ping", {"x", 42, json{{"k", "v"}}});
    Await("event", "the event never reached the page");
  });
  EXPECT_EQ(Got("event"), (json{{"args", {"x", 42, {{"k", "v"}}}}, {"calls", 1}}));
}

// Another origin's frame: the scripts load, the call rejects at once; its GET reaches the
// service, if at all, as nobody's (no session), its POSTs (fetch and form) never do, before
// that origin's last request or at all.
TEST_F(OneWindow, AnotherOriginsFrameCannotCallTheAppOrActAsThePupil) {
  Steps({"foreign"});
  Drive([&](shell::Context) {
    if (!Await("foreign", "the other origin's frame never reported")) return;
    AwaitAsked("/foreign-last", 1, "the other origin's last request never came");
  });
  json f = Got("foreign");
  EXPECT_EQ(f["runtime"], "object") << f;
  EXPECT_EQ(f["call"], "main.App.Add: the app cannot be called from this frame") << f;
  EXPECT_EQ(f["get"], "failed") << f;  // CORS GET: no readable answer
  const auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "GET /foreign-last (foreign)"), lines.end());
  for (const auto& r : lines) {
    if (r.find("/secret") != std::string::npos) {
      EXPECT_EQ(r, "GET /secret (foreign)");
    }
  }
  EXPECT_TRUE(Launched().empty()) << Launched().front();
}

// A frame's redirect to javascript: ran nothing.
TEST_F(OneWindow, AFramesRedirectToJavascriptRunsNothing) {
  Steps({"javascript-redirect"});
  Drive(
      [&](shell::Context) { Await("javascript-redirect", "the redirected frame never settled"); });
  EXPECT_EQ(Got("javascript-redirect"), (json{{"done", true}}));
  for (const auto& r : Lines()) EXPECT_EQ(r.find("/pwned"), std::string::npos) << r;
  EXPECT_TRUE(Launched().empty()) << Launched().front();
}

// A frame's redirect to a page elsewhere that nobody clicked shows there and opens nothing.
TEST_F(OneWindow, AFramesRedirectElsewhereOpensNothing) {
  Steps({"elsewhere-redirect"});
  Drive([&](shell::Context) { Await("elsewhere-redirect", "the redirected frame never loaded"); });
  EXPECT_EQ(Got("elsewhere-redirect"), (json{{"done", true}}));
  const auto lines = Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& r) { return r.find("from-redirect") != r.npos; }),
            1);
  EXPECT_TRUE(Launched().empty()) << Launched().front();
}

// The user's click on a link elsewhere goes to the desktop's browser and the view stays;
// mailto, clicked by the page before it, went nowhere.
TEST_F(OneWindow, AClickedLinkElsewhereOpensInTheBrowser) {
  Steps({"link"});
  Drive([&](shell::Context) {
    X11 x;
    auto window = Painted(x);
    if (!window || !Await("link-ready", "the page never got to the link step")) return;
    x.ClickCentre(*window);
    if (!AwaitLaunched([](const std::string& u) { return u == "https://example.com/from-click"; },
                       "the clicked link never reached the launcher"))
      return;
    Await("link", "the click never reached the page");
  });
  EXPECT_EQ(Launched(), std::vector<std::string>{"https://example.com/from-click"});
  EXPECT_EQ(Got("link"), (json{{"href", std::string(shell::kOrigin) + "/"}}));
}

// A clicked link of ours whose answer redirects to a page elsewhere opens it in the browser
// too, and the view stays.
TEST_F(OneWindow, AClickedLinkRedirectedElsewhereOpensInTheBrowser) {
  Steps({"link-redirect"});
  Drive([&](shell::Context ctx) {
    X11 x;
    auto window = Painted(x);
    if (!window || !Await("link-ready", "the page never got to the link step")) return;
    x.ClickCentre(*window);
    if (!AwaitLaunched([](const std::string& u) { return u.ends_with("/clicked-redirect"); },
                       "the clicked redirect never reached the launcher"))
      return;
    shell::RunScript(ctx, "window.dispatchEvent(new Event('test:launched'))");
    Await("link-redirect", "the click never reached the page");
  });
  auto launched = Launched();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_TRUE(launched[0].ends_with("/clicked-redirect")) << launched[0];
  EXPECT_EQ(Got("link-redirect"), (json{{"href", std::string(shell::kOrigin) + "/"}}));
}

// A form POST with a file answered with 303 ends on the target, which replaced the
// redirect's entry.
TEST_F(OneWindowRequests, AFormPostWithAFileEndsOnItsTarget) {
  Steps({"login"});
  Drive([&](shell::Context) { Await("target", "the form post never ended on its target"); });
  const std::string origin(shell::kOrigin);
  EXPECT_EQ(Got("target"), (json{{"href", origin + "/target?from=login"}, {"history", 2}}));
  EXPECT_EQ(Got("login"),
            (json{{"user", "ученик"}, {"photo", "фото домашки"}, {"filename", true}}));
  auto lines = Lines();
  auto login = std::find(lines.begin(), lines.end(), "POST /login?step=2");
  ASSERT_NE(login, lines.end());
  EXPECT_NE(std::find(login, lines.end(), "GET /target?from=login"), lines.end());
}

// The About box, from the application menu, by keyboard.
TEST_F(OneWindow, TheAboutBoxOpensFromTheMenuByKeyboard) {
  Drive([&](shell::Context) {
    X11 x;
    auto window = Painted(x);
    if (!window) return;
    x.Focus(*window);
    x.Key("F10");
    x.Key("Down");
    x.Key("Return");
    if (!x.WaitForWindow("О программе", Deadline())) return Fail("the About box never opened");
    Screenshot("about.png");
    x.Key("Escape");
    if (!x.WaitForWindowGone("О программе", Deadline())) Fail("the About box stayed");
  });
}

// Closed as a window manager closes it, the window ends Run, which calls the shutdown hook
// once (the fixture counts it).
TEST_F(OneWindow, ClosingTheWindowEndsIt) {
  Drive([&](shell::Context) {
    X11 x;
    auto window = Painted(x);
    if (!window) return;
    x.RequestClose(*window);
    AwaitClosed("the window stayed open when asked to close");
  });
}

// A long clip of our origin plays as from any http site: by range requests, before it has
// all arrived, and a seek asks only for what it needs. The handler answers ranges itself
// and holds back all but the first part of the clip until the page says it plays.
constexpr const char* kClipPage = R"html(<!doctype html><meta charset="utf-8"><title>Клип</title>
<video id="v" muted preload="auto" src="/clip.webm"></video>
<script>
const report = (key, value) => fetch('/report', {method: 'POST', body: JSON.stringify({key, value})});
const v = document.getElementById('v');
v.addEventListener('playing', () => report('playing', true), {once: true});
v.addEventListener('error', () => report('error', v.error ? v.error.code : 0));
window.addEventListener('seek', () => {
  v.addEventListener('seeked', () => report('seeked', Math.round(v.currentTime)), {once: true});
  v.currentTime = v.duration - 2;
});
v.play().catch(e => report('error', String(e)));
</script>)html";

class Clip : public WindowTest {};

TEST_F(Clip, ALongClipPlaysBeforeItHasArrivedAndSeeks) {
  testing::ScratchDir scratch("clip");
  const std::string path = scratch / "clip.webm";
  // 12 s of noise at 20 Mbit/s: about 30 MB that no encoder can make smaller.
  const std::string command =
      "gst-launch-1.0 -q videotestsrc pattern=snow num-buffers=360 ! "
      "video/x-raw,width=320,height=240,framerate=30/1 ! videoconvert ! "
      "vp8enc deadline=1 target-bitrate=20000000 min-quantizer=0 max-quantizer=4 ! webmmux ! "
      "filesink location=" +
      path;
  Child encoder({"/bin/sh", "-c", command});
  ASSERT_EQ(Child::Code(encoder.WaitExit(Clock::now() + kWait)), 0) << command;
  const std::string clip = ReadFile(path);
  ASSERT_GT(clip.size(), 20u << 20) << "the clip came out small";

  std::mutex rangesMu;
  std::vector<std::pair<size_t, size_t>> ranges;  // first byte, bytes sent
  Window().Title = "Вестрел — клип";
  Window().AssetHandler = [&](http::ResponseWriter& w, http::Request& r) {
    const std::string& p = r.Target.Path;
    std::string body = r.Body ? http::ReadAll(*r.Body).value_or("") : "";
    if (p == "/") {
      WriteText(w, "text/html; charset=utf-8", kClipPage);
    } else if (p == "/report") {
      Reports().PutReport(body);
    } else if (p == "/clip.webm") {
      size_t from = 0, to = clip.size() - 1;
      std::string_view range = r.Header.Get("Range");
      if (range.starts_with("bytes=")) {
        from = std::strtoull(std::string(range.substr(6)).c_str(), nullptr, 10);
        size_t dash = range.find('-');
        if (dash != std::string_view::npos && dash + 1 < range.size())
          to = std::min(
              to, size_t(std::strtoull(std::string(range.substr(dash + 1)).c_str(), nullptr, 10)));
      }
      w.Header().Set("Content-Type", "video/webm");
      w.Header().Set("Accept-Ranges", "bytes");
      w.Header().Set("Content-Length", std::to_string(to - from + 1));
      if (!range.empty()) {
        w.Header().Set("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) +
                                            "/" + std::to_string(clip.size()));
        w.WriteHeader(206);
      }
      size_t sent = 0;
      constexpr size_t kChunk = 256 * 1024;
      for (size_t at = from; at <= to; at += kChunk) {
        // The answer from the start of the file: past its first 2 MB, nothing more until the
        // page plays (other ranges, the index at the end, come at once).
        if (from == 0 && at >= (2u << 20) && !Reports().Wait("playing", Deadline())) break;
        if (!w.Write(std::string_view(clip).substr(at, std::min(kChunk, to + 1 - at)))) break;
        sent += std::min(kChunk, to + 1 - at);
      }
      std::lock_guard lock(rangesMu);
      ranges.emplace_back(from, sent);
    } else {
      w.WriteHeader(404);
    }
  };
  Drive([&](shell::Context ctx) {
    if (!Await("playing", "the clip never played")) return;
    shell::RunScript(ctx, "window.dispatchEvent(new Event('seek'))");
    Await("seeked", "the clip never seeked");
  });
  auto got = [&](const std::string& key) { return Reports().Get(key).value_or(json()); };
  EXPECT_FALSE(got("error").is_object() || got("error").is_number() || got("error").is_string())
      << got("error");
  // It played while the handler still held the rest back, and the seek came as a range of
  // its own, far into the file.
  EXPECT_EQ(got("playing"), true);
  EXPECT_GE(got("seeked").is_number() ? got("seeked").get<int>() : 0, 8) << got("seeked");
  std::lock_guard lock(rangesMu);
  bool seekRange = false;
  for (auto [from, sent] : ranges) seekRange = seekRange || from > clip.size() / 2;
  std::string asked;
  for (auto [from, sent] : ranges) asked += " " + std::to_string(from) + "+" + std::to_string(sent);
  EXPECT_TRUE(seekRange) << "no range request past the middle of the clip:" << asked;
}

// Runs a child process of this binary; its standard output is collected, bounded in time.
std::vector<std::string> childArgs(const char* mode) {
  return {"/proc/self/exe", std::string("--child=") + mode};
}

// Reads until the child closes its output or the wait ends; once the output holds
// `trigger`, sends `signal` to the child.
std::string collect(Child& c, const std::string& trigger, int signal) {
  bool sent = false;
  return c.ReadAll(kWait, [&](const std::string& out) {
    if (!sent && !trigger.empty() && out.find(trigger) != std::string::npos) {
      c.Signal(signal);
      sent = true;
    }
  });
}

// The child's wait status, or -1 when it did not end within ten seconds.
int reap(Child& c) {
  auto status = c.WaitExit(Clock::now() + std::chrono::seconds(10));
  return status ? *status : -1;
}

TEST(Shell, ShutdownHookRunsOnceOnSigterm) {
  Child c(childArgs("sigterm"));
  ASSERT_TRUE(c.Started());
  std::string out = collect(c, "ready\n", SIGTERM);
  int status = reap(c);
  EXPECT_EQ(out, "ready\nshutdown\nreturned\n");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Shell, NoDisplayIsAClearError) {
  Child c(childArgs("nodisplay"), {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_TRUE(c.Started());
  std::string out = collect(c, "", 0);
  int status = reap(c);
  EXPECT_NE(out.find("perch: cannot open a display (DISPLAY=(unset)"), std::string::npos) << out;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// The child side of the tests above: a window whose page says when it is ready.
int childMain(std::string_view mode) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  shell::Options o;
  o.Title = "child";
  o.AssetHandler = [](http::ResponseWriter& w, http::Request& r) {
    if (r.Target.Path == "/ready") {
      std::printf("ready\n");
      return;
    }
    WriteText(w, "text/html", "<!doctype html><script>fetch('/ready', {method: 'POST'})</script>");
  };
  o.OnShutdown = [](shell::Context) { std::printf("shutdown\n"); };
  auto r = shell::Run(std::move(o));
  if (!r) {
    std::printf("%s\n", r.error().Message().c_str());
    return mode == "nodisplay" ? 3 : 1;
  }
  std::printf("returned\n");
  return 0;
}

}  // namespace
}  // namespace vestrel::e2e

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).starts_with("--child=")) {
    return vestrel::e2e::childMain(std::string_view(argv[1]).substr(8));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
