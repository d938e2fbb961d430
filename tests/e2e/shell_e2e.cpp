// The shell in a real window: a test page runs its checks in the web view and reports each
// result to the test's asset handler; a driver thread plays the user (clicks, keys, closing
// the window) and the app (runtime calls). Every wait is bounded; a wait that runs out ends
// the window with SIGTERM and fails the test with what was missing.
//
// Set PERCH_E2E_SCREENSHOTS=<dir> to keep screenshots of the window and of the About box.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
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
#include "tests/support/journal.h"
#include "tests/support/raw_http.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/x11.h"

namespace vestrel::e2e {
namespace {

using namespace vestrel::testing;
using nlohmann::json;
// Generous: CI machines are shared, and a loaded one can take many seconds per page step.
constexpr auto kWait = std::chrono::seconds(60);
constexpr const char* kTitle = "Вестрел — проверка";

// What the page and the handler report, waited on by the driver and read by the test;
// also the requests the handler saw and what went wrong on the way.
class Journal : public testing::Journal {
 public:
  // The value, or null when there is none.
  json Get(const std::string& key) { return testing::Journal::Get(key).value_or(json()); }
  void Request(std::string line) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(line));
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> requests_;
};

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
// so they run twice. Each step reports {key, value}; an exception becomes {"error": ...}.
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
const frames = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
(async () => {
  await step('loaded', () => ({
    runtime: typeof vestrel, add: typeof vestrel.bindings.main.App.Add,
    hook: typeof vestrel.bindings.main.App.OnStartup,
    scripts: document.querySelectorAll('script[src^="/__vestrel/"]').length,
  }));
  await frames();
  await report('painted', true);
  await step('stream', async () => {
    const r = await fetch('/stream');
    const reader = r.body.getReader(), dec = new TextDecoder();
    const first = dec.decode((await reader.read()).value);
    await fetch('/stream-ack', {method: 'POST'});
    let rest = '';
    for (;;) { const {done, value} = await reader.read(); if (done) break; rest += dec.decode(value); }
    return {first, rest};
  });
  await step('post', async () => (await fetch('/echo', {method: 'POST',
      headers: {'Content-Type': 'text/plain; charset=utf-8'}, body: 'привет ✓'})).json());
  navigator.sendBeacon('/beacon', 'пока');
  const big = pattern(5 * 1024 * 1024), want = fnv(big);
  await step('upload-fetch', async () => ({want, got: await (await fetch('/upload', {method: 'POST', body: form(big)})).json()}));
  await step('upload-xhr', () => new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open('POST', '/upload');
    x.onload = () => resolve({want, got: JSON.parse(x.responseText)});
    x.onerror = () => reject('xhr failed');
    x.send(form(big));
  }));
  await step('form-fields', async () => {
    const fd = new FormData();
    fd.append('note', 'только\nполя');
    return (await fetch('/upload', {method: 'POST', body: fd})).json();
  });
  await step('upload-blob', async () => ({want, got: await (await fetch('/upload-raw', {method: 'POST',
      body: new Blob([big], {type: 'application/x-homework'})})).json()}));
  await step('fetch-redirect', async () => {
    const r = await fetch('/api/redirect', {method: 'POST', body: 'x'});
    return {status: r.status, url: r.url, redirected: r.redirected, text: await r.text()};
  });
  await step('xhr-redirect', () => new Promise(resolve => {
    const x = new XMLHttpRequest();
    x.open('POST', '/api/redirect');
    x.onload = () => resolve({status: x.status, url: x.responseURL, text: x.responseText});
    x.send('x');
  }));
  await step('broken', async () => {
    const r = await fetch('/broken');
    try { return {status: r.status, text: await r.text()}; } catch (e) { return {status: r.status, failed: e.name}; }
  });
  await step('overlong', async () => (await fetch('/overlong')).text());
  await step('broken-known', async () => {
    try { const r = await fetch('/broken-known'); return {status: r.status, text: await r.text()}; }
    catch (e) { return {failed: e.name}; }
  });
  await step('cancel', async () => {
    const stop = new AbortController();
    const reader = (await fetch('/endless', {signal: stop.signal})).body.getReader();
    await reader.read();
    stop.abort();
    return 'cancelled';
  });
  await step('calls', async () => {
    const App = vestrel.bindings.main.App, out = {add: await App.Add(2, 3)};
    try { out.fail = ['resolved', await App.Fail('boom')]; } catch (e) { out.fail = e; }
    try { out.count = ['resolved', await App.Add(1)]; } catch (e) { out.count = e; }
    return out;
  });
  await step('event', () => new Promise(resolve => {
    const off = vestrel.events.on('test:ping', () => resolve({error: 'a removed listener was called'}));
    off();
    let calls = 0;
    vestrel.events.on('test:ping', (...args) => {
      calls++;
      setTimeout(() => resolve({args, calls}));
    });
    report('ready-for-event', true);
  }));
  await step('foreign', () => new Promise(resolve => {
    const f = document.createElement('iframe');
    window.addEventListener('message', e => {
      if (!e.data || !e.data.foreign) return;
      // Then the frame posts a form to us, which never reaches our handler: the frame rules
      // stop it (no load event follows) or the shell refuses it.
      const settled = new Promise(r => { f.addEventListener('load', r, {once: true});
                                         setTimeout(r, 1500); });
      settled.then(() => resolve(e.data.foreign));
    });
    f.src = 'FOREIGN_URL';
    document.body.appendChild(f);
  }));
  // Redirected frame navigations: one to a javascript: address (an open redirect of the
  // service must never run script in our origin), one to a page elsewhere (the browser).
  await step('redirects', async () => {
    const f = document.createElement('iframe');
    // The engine refuses to follow it; the frame may or may not fire its load.
    const loaded = new Promise(r => { f.addEventListener('load', r, {once: true});
                                      setTimeout(r, 3000); });
    f.src = '/to?next=' + encodeURIComponent("javascript:fetch('/pwned',{method:'POST'})");
    document.body.appendChild(f);
    await loaded;
    f.remove();
    const away = document.createElement('iframe');
    away.src = '/to?next=' + encodeURIComponent('ELSEWHERE/from-redirect');
    document.body.appendChild(away);
    return {done: true};
  });
  await step('links', async () => {
    document.getElementById('mail').click();  // never launched
    const a = document.createElement('a');
    a.href = 'https://example.com/from-click';
    a.style.cssText = 'position:fixed;inset:0;display:block;z-index:9';
    document.body.appendChild(a);
    const clicked = new Promise(r => a.addEventListener('click', r));
    await frames();
    await report('link-ready', true);
    await clicked;
    await new Promise(r => setTimeout(r, 0));
    a.remove();
    // A clicked link of ours whose answer redirects to a page elsewhere opens it too.
    const b = document.createElement('a');
    b.href = '/to?next=' + encodeURIComponent('ELSEWHERE/clicked-redirect');
    b.style.cssText = a.style.cssText;
    document.body.appendChild(b);
    const clickedAgain = new Promise(r => b.addEventListener('click', r));
    // The click starts a navigation, which stops this page's requests under way; the driver
    // says when the browser was asked, by which time that is over.
    const launched = new Promise(r => window.addEventListener('test:launched', r, {once: true}));
    await frames();
    await report('link-ready-2', true);
    await clickedAgain;
    await launched;
    b.remove();
    return {href: location.href};
  });
  // A plain form upload with a file, which the web view cannot send by itself.
  const files = new DataTransfer();
  files.items.add(new File(['фото домашки'], 'homework.txt', {type: 'text/plain'}));
  document.getElementById('photo').files = files.files;
  document.getElementById('login').requestSubmit();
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

constexpr const char* kTarget = R"html(<!doctype html><meta charset="utf-8"><title>Цель</title>
<script>fetch('/report', {method: 'POST', body: JSON.stringify({key: 'target',
  value: {href: location.href, history: history.length}})});</script>)html";

void writeText(http::ResponseWriter& w, std::string_view type, std::string_view body) {
  w.Header().Set("Content-Type", type);
  (void)w.Write(body);
}

http::Handler testHandler(Journal& journal, std::string foreignURL) {
  return [&journal, foreignURL](http::ResponseWriter& w, http::Request& r) {
    std::string body = r.Body ? http::ReadAll(*r.Body).value_or("") : "";
    const std::string& p = r.Target.Path;
    journal.Request(r.Method + " " + r.RequestURI +
                    (r.Header.Has(shell::kForeignInitiatorHeader) ? " (foreign)" : ""));
    if (p == "/") {
      std::string page = kPage;
      page.replace(page.find("FOREIGN_URL"), 11, foreignURL + "/frame.html");
      for (size_t at; (at = page.find("ELSEWHERE")) != std::string::npos;)
        page.replace(at, 9, foreignURL);
      writeText(w, "text/html; charset=utf-8", page);
    } else if (p == "/report") {
      journal.PutReport(body);
    } else if (p == "/stream") {
      w.Header().Set("Content-Type", "text/plain");
      (void)w.Write("one");
      // The second chunk waits for the page to have read the first.
      if (!journal.Wait("stream-ack", Clock::now() + kWait)) journal.Fail("no stream-ack");
      (void)w.Write("two");
    } else if (p == "/stream-ack") {
      journal.Put("stream-ack", true);
    } else if (p == "/echo") {
      writeText(w, "application/json",
                json{{"method", r.Method}, {"type", r.Header.Get("Content-Type")}, {"body", body}}
                    .dump());
    } else if (p == "/upload") {
      std::string_view type = r.Header.Get("Content-Type");
      std::string_view file = multipartField(body, type, "file");
      writeText(w, "application/json",
                json{{"size", file.size()},
                     {"hash", fnv1a(file)},
                     {"note", multipartField(body, type, "note")},
                     {"multipart", type.starts_with("multipart/form-data; boundary=")}}
                    .dump());
    } else if (p == "/upload-raw") {
      writeText(
          w, "application/json",
          json{{"size", body.size()}, {"hash", fnv1a(body)}, {"type", r.Header.Get("Content-Type")}}
              .dump());
    } else if (p == "/to") {
      w.Header().Set("Location", http::ParseQuery(r.Target.RawQuery).values.Get("next"));
      w.WriteHeader(302);
    } else if (p == "/api/redirect") {
      w.Header().Set("Location", "/api/final");
      w.WriteHeader(302);
    } else if (p == "/api/final") {
      writeText(w, "text/plain", "final " + r.Method);
    } else if (p == "/login") {
      std::string_view type = r.Header.Get("Content-Type");
      journal.Put("login",
                  json{{"user", multipartField(body, type, "user")},
                       {"photo", multipartField(body, type, "photo")},
                       {"filename", body.find("filename=\"homework.txt\"") != std::string::npos}});
      w.Header().Set("Location", "/target?from=login");
      w.WriteHeader(303);
    } else if (p == "/target") {
      writeText(w, "text/html; charset=utf-8", kTarget);
    } else if (p == "/broken") {
      writeText(w, "text/plain", "half an ans");
      w.Abort();
    } else if (p == "/overlong") {
      w.Header().Set("Content-Type", "text/plain");
      w.Header().Set("Content-Length", "5");
      journal.Put("overlong-write", w.Write("hello, and more").has_value());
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
      journal.Put("endless", wrote ? "never stopped" : "write failed");
    } else if (p == "/beacon") {
      journal.Put("beacon", body);
    } else if (p == "/ran-script") {
      journal.Put("ran-script", true);
    } else {
      w.WriteHeader(404);
    }
  };
}

// Plays the user and the app once the window exists. Returns the first thing that did not
// happen in time, or nothing.
std::optional<std::string> drive(Journal& journal, const shell::Context& ctx,
                                 std::vector<std::string>& launched, std::mutex& launchedMu) {
  X11 x;
  if (!x.Connected()) return "no X display";
  auto wait = [&](const char* key) { return journal.Wait(key, Clock::now() + kWait).has_value(); };
  auto window = x.WaitForWindow(kTitle, Clock::now() + kWait);
  if (!window) return "the window never appeared";
  if (!wait("painted")) return "the page never loaded";
  Screenshot("window.png");
  // The icon is made on a thread of its own while the window is built; it still arrives,
  // in every size window managers ask for.
  if (auto sizes = x.IconSizes(*window);
      sizes != std::vector<std::pair<int, int>>{
                   {16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}) {
    std::string got;
    for (auto [w, h] : sizes) got += " " + std::to_string(w) + "x" + std::to_string(h);
    return "the window's icons are" + (got.empty() ? std::string(" none") : got);
  }

  // From outside the window, nothing gets in: a program of ours without the secret, a
  // browser page's request (Fetch Metadata, no secret), a rebinding name.
  {
    const std::string host = std::string(shell::kOrigin.host());
    const uint16_t port = PortOf(std::string(shell::kOrigin));
    json door = json::array();
    for (const std::string& fields :
         {"Host: " + host + "\r\n",
          "Host: " + host + "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n",
          "Host: rebind.example:" + std::to_string(port) +
              "\r\nSec-Fetch-Site: none\r\n"
              "Sec-Fetch-Mode: navigate\r\n"}) {
      door.push_back(Exchange(port, "POST /echo HTTP/1.1\r\n" + fields +
                                        "Content-Length: 1\r\nConnection: close\r\n\r\nx")
                         .Status);
    }
    journal.Put("door", door);
  }
  shell::RunScript(ctx, "fetch('/ran-script', {method: 'POST'})");
  shell::UnminimiseWindow(ctx);
  shell::ShowWindow(ctx);

  if (!wait("ready-for-event")) return "the page never got to the event step";
  shell::EmitEvent(ctx, "test:ping", {"x", 42, json{{"k", "v"}}});

  if (!wait("link-ready")) return "the page never got to the link step";
  x.ClickCentre(*window);
  {
    auto deadline = Clock::now() + kWait;
    for (;;) {
      {
        std::lock_guard lock(launchedMu);
        if (std::find(launched.begin(), launched.end(), "https://example.com/from-click") !=
            launched.end())
          break;
      }
      if (Clock::now() > deadline) return "the clicked link never reached the launcher";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!wait("link-ready-2")) return "the page never got to the second link";
  x.ClickCentre(*window);
  {
    auto deadline = Clock::now() + kWait;
    for (;;) {
      {
        std::lock_guard lock(launchedMu);
        if (std::find_if(launched.begin(), launched.end(), [](const std::string& u) {
              return u.ends_with("/clicked-redirect");
            }) != launched.end())
          break;
      }
      if (Clock::now() > deadline) return "the clicked redirect never reached the launcher";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  shell::RunScript(ctx, "window.dispatchEvent(new Event('test:launched'))");
  if (!wait("links")) return "the clicks never reached the page";

  if (!wait("target")) return "the form post never ended on its target";
  journal.Put("viewable", x.Viewable(*window));

  // The About box, from the application menu, by keyboard.
  x.Key("F10");
  x.Key("Down");
  x.Key("Return");
  auto about = x.WaitForWindow("О программе", Clock::now() + kWait);
  if (!about) return "the About box never opened";
  Screenshot("about.png");
  x.Key("Escape");
  if (!x.WaitForWindowGone("О программе", Clock::now() + kWait)) return "the About box stayed";

  x.RequestClose(*window);
  return std::nullopt;
}

TEST(Shell, OneWindowEndToEnd) {
  Journal journal;
  http::Server foreign([](http::ResponseWriter& w, http::Request& r) {
    if (r.Target.Path == "/frame.html") {
      std::string page = kForeignFrame;
      for (size_t at; (at = page.find("OUR_ORIGIN")) != std::string::npos;)
        page.replace(at, 10, std::string(shell::kOrigin));
      writeText(w, "text/html; charset=utf-8", page);
    } else {
      w.WriteHeader(404);
    }
  });
  auto port = foreign.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Message();
  ASSERT_TRUE(foreign.Start());

  std::vector<std::string> launched;
  std::mutex launchedMu;
  std::atomic<int> shutdowns{0};
  std::thread driver;

  shell::Options o;
  o.Title = kTitle;
  o.Width = 1000;
  o.Height = 700;
  o.MinWidth = 600;
  o.MinHeight = 400;
  o.Background = {251, 246, 238, 255};
  o.About.Title = "Вестрел";
  o.About.Message = "Помощник с домашними заданиями\n© Тестовая сборка";
  o.IconPNG = iconPNG(128);
  o.AssetHandler = testHandler(journal, "http://127.0.0.1:" + std::to_string(*port));
  o.Bindings = {
      shell::Bind("main.App.Add", [](int a, int b) { return a + b; }),
      shell::Bind("main.App.Fail",
                  [](std::string why) -> Result<int> { return vestrel::Fail(why); }),
  };
  o.OpenExternal = [&](const std::string& url) {
    std::lock_guard lock(launchedMu);
    launched.push_back(url);
  };
  o.OnStartup = [&](shell::Context ctx) {
    driver = std::thread([&, ctx] {
      if (auto failed = drive(journal, ctx, launched, launchedMu)) {
        journal.Fail(*failed);
        ::kill(::getpid(), SIGTERM);  // ends the window; the test reports what was missing
      }
    });
  };
  o.OnShutdown = [&](shell::Context) { ++shutdowns; };

  auto ran = shell::Run(std::move(o));
  if (driver.joinable()) driver.join();
  foreign.Shutdown(std::chrono::seconds(1));
  ASSERT_TRUE(ran) << ran.error().Message();
  for (const auto& f : journal.Failures()) ADD_FAILURE() << f;
  EXPECT_EQ(shutdowns, 1);

  // A page load with the shell's scripts: inserted by the shell at "/", and by the page.
  EXPECT_EQ(
      journal.Get("loaded"),
      (json{{"runtime", "object"}, {"add", "function"}, {"hook", "undefined"}, {"scripts", 4}}));
  // A streamed body: the first chunk was read before the handler wrote the second.
  EXPECT_EQ(journal.Get("stream"), (json{{"first", "one"}, {"rest", "two"}}));
  EXPECT_EQ(
      journal.Get("post"),
      (json{{"method", "POST"}, {"type", "text/plain; charset=utf-8"}, {"body", "привет ✓"}}));
  // 5 MB files through FormData (fetch and XHR) and a Blob body arrive intact.
  for (const char* key : {"upload-fetch", "upload-xhr"}) {
    json u = journal.Get(key);
    EXPECT_EQ(u["got"]["size"], 5 * 1024 * 1024) << key << ": " << u;
    EXPECT_EQ(u["got"]["hash"], u["want"]) << key;
    EXPECT_EQ(u["got"]["note"], "домашка") << key;
    EXPECT_EQ(u["got"]["multipart"], true) << key;
  }
  EXPECT_EQ(
      journal.Get("form-fields"),
      (json{{"size", 0}, {"hash", 0x811c9dc5}, {"note", "только\r\nполя"}, {"multipart", true}}));
  json blob = journal.Get("upload-blob");
  EXPECT_EQ(blob["got"]["hash"], blob["want"]) << blob;
  EXPECT_EQ(blob["got"]["type"], "application/x-homework");
  // fetch and XMLHttpRequest see the followed answer, under its own URL.
  const std::string origin(shell::kOrigin);
  EXPECT_EQ(journal.Get("fetch-redirect"), (json{{"status", 200},
                                                 {"url", origin + "/api/final"},
                                                 {"redirected", true},
                                                 {"text", "final GET"}}));
  EXPECT_EQ(journal.Get("xhr-redirect"),
            (json{{"status", 200}, {"url", origin + "/api/final"}, {"text", "final GET"}}));
  // Bound calls resolve, reject with the error's text, and are checked for their arguments.
  EXPECT_EQ(
      journal.Get("calls"),
      (json{{"add", 5}, {"fail", "boom"}, {"count", "main.App.Add: expects 2 arguments, got 1"}}));
  EXPECT_EQ(journal.Get("event"), (json{{"args", {"x", 42, {{"k", "v"}}}}, {"calls", 1}}));
  EXPECT_EQ(journal.Get("ran-script"), true);
  EXPECT_EQ(journal.Get("door"), (json{403, 403, 403}));
  // A broken-off answer fails in the page instead of passing for a whole one; a page that
  // stops reading makes the handler's next writes fail.
  EXPECT_EQ(journal.Get("broken"), (json{{"status", 200}, {"failed", "TypeError"}}));
  EXPECT_EQ(journal.Get("broken-known"), (json{{"failed", "TypeError"}}));
  // More body than declared: the answer is broken off (the page's read fails), the handler
  // gets an error.
  EXPECT_TRUE(journal.Get("overlong").contains("error")) << journal.Get("overlong");
  EXPECT_EQ(journal.Get("overlong-write"), false);
  EXPECT_EQ(journal.Wait("endless", Clock::now() + kWait), json("write failed"));
  EXPECT_EQ(journal.Get("beacon"), "пока");
  // Another origin's frame: the scripts load, the call rejects at once; its GET reaches the
  // service as nobody's (no session), its POSTs (fetch and form) never do.
  json f = journal.Get("foreign");
  EXPECT_EQ(f["runtime"], "object") << f;
  EXPECT_EQ(f["call"], "main.App.Add: the app cannot be called from this frame") << f;
  EXPECT_EQ(f["get"], "failed") << f;  // CORS GET: no readable answer
  auto requests = journal.Requests();
  for (const auto& r : requests) {
    if (r.find("/secret") != std::string::npos) {
      EXPECT_EQ(r, "GET /secret (foreign)");
    }
  }
  // Links: the user's clicks went to the launcher (one through a redirect of ours), mailto
  // went nowhere, the view stayed. A frame's redirect to a page elsewhere that nobody
  // clicked opened nothing; one to javascript: ran nothing.
  ASSERT_EQ(launched.size(), 2u);
  std::sort(launched.begin(), launched.end());
  EXPECT_TRUE(launched[0].ends_with("/clicked-redirect")) << launched[0];
  EXPECT_EQ(launched[1], "https://example.com/from-click");
  EXPECT_EQ(journal.Get("redirects"), (json{{"done", true}}));
  for (const auto& r : requests) EXPECT_EQ(r.find("/pwned"), std::string::npos) << r;
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& r) { return r.find("from-redirect") != r.npos; }),
            1);
  EXPECT_EQ(journal.Get("links"), (json{{"href", origin + "/"}}));
  // A form POST answered with 303 ends on the target, which replaced the redirect's entry.
  EXPECT_EQ(journal.Get("target"), (json{{"href", origin + "/target?from=login"}, {"history", 2}}));
  EXPECT_EQ(journal.Get("login"),
            (json{{"user", "ученик"}, {"photo", "фото домашки"}, {"filename", true}}));
  auto login = std::find(requests.begin(), requests.end(), "POST /login?step=2");
  ASSERT_NE(login, requests.end());
  EXPECT_NE(std::find(login, requests.end(), "GET /target?from=login"), requests.end());
  EXPECT_EQ(journal.Get("viewable"), true);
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

TEST(Shell, ALongClipPlaysBeforeItHasArrivedAndSeeks) {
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

  Journal journal;
  std::mutex rangesMu;
  std::vector<std::pair<size_t, size_t>> ranges;  // first byte, bytes sent
  shell::Options o;
  o.Title = "Вестрел — клип";
  o.AssetHandler = [&](http::ResponseWriter& w, http::Request& r) {
    const std::string& p = r.Target.Path;
    std::string body = r.Body ? http::ReadAll(*r.Body).value_or("") : "";
    if (p == "/") {
      writeText(w, "text/html; charset=utf-8", kClipPage);
    } else if (p == "/report") {
      journal.PutReport(body);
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
        if (from == 0 && at >= (2u << 20) && !journal.Wait("playing", Clock::now() + kWait)) break;
        if (!w.Write(std::string_view(clip).substr(at, std::min(kChunk, to + 1 - at)))) break;
        sent += std::min(kChunk, to + 1 - at);
      }
      std::lock_guard lock(rangesMu);
      ranges.emplace_back(from, sent);
    } else {
      w.WriteHeader(404);
    }
  };
  std::thread driver;
  o.OnStartup = [&](shell::Context ctx) {
    driver = std::thread([&, ctx] {
      if (!journal.Wait("playing", Clock::now() + kWait)) {
        journal.Fail("the clip never played");
      } else {
        shell::RunScript(ctx, "window.dispatchEvent(new Event('seek'))");
        if (!journal.Wait("seeked", Clock::now() + kWait)) journal.Fail("the clip never seeked");
      }
      ::kill(::getpid(), SIGTERM);
    });
  };
  auto ran = shell::Run(std::move(o));
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(ran) << ran.error().Message();
  for (const auto& f : journal.Failures()) ADD_FAILURE() << f;
  EXPECT_FALSE(journal.Get("error").is_object() || journal.Get("error").is_number() ||
               journal.Get("error").is_string())
      << journal.Get("error");
  // It played while the handler still held the rest back, and the seek came as a range of
  // its own, far into the file.
  EXPECT_EQ(journal.Get("playing"), true);
  EXPECT_GE(journal.Get("seeked").is_number() ? journal.Get("seeked").get<int>() : 0, 8)
      << journal.Get("seeked");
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
    writeText(w, "text/html", "<!doctype html><script>fetch('/ready', {method: 'POST'})</script>");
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
