// Who acts as the pupil, in a real window: a service page with frames of its own and a
// frame of another site that tries every way a document has to act on our origin. The
// asset handler records each request with the shell's verdict (the mark that makes the
// app's proxy drop the session's cookies); the table below says what must arrive as ours,
// what must arrive as nobody's, and what must never arrive. Then what the web view keeps
// of the service's answers: what HTTP's rules let it keep, and nothing else.
//
// Every wait is bounded; servers listen on 127.0.0.1 only and are stopped.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/body.h"
#include "platform/http/server.h"
#include "platform/http/url.h"
#include "platform/shell/identity.h"
#include "platform/shell/shell.h"
#include "tests/support/child.h"
#include "tests/support/journal.h"
#include "tests/support/x11.h"

namespace vestrel::e2e {
namespace {

using namespace vestrel::testing;
using nlohmann::json;
using namespace std::chrono_literals;
constexpr auto kWait = 60s;
constexpr const char* kTitle = "Вестрел — рамки";

// The service's page: a frame of its own used from its onload, a redirect of its own inside
// a frame, a fetch, a form that posts a file into a frame of its own, a synchronous XHR with
// a Blob, an upload whose progress is watched, and a frame of another site, which says when
// it has tried everything.
constexpr const char* kServicePage = R"html(<!doctype html><meta charset="utf-8">
<title>Сервис</title><body>
<iframe id="own" src="/own/frame"></iframe>
<iframe src="/go?to=%2Fown%2Fhop"></iframe>
<iframe name="ownsink"></iframe>
<form id="up" method="post" action="/own/upload" enctype="multipart/form-data" target="ownsink">
<input name="who" value="ученик"><input type="file" name="photo" id="photo"></form>
<script>
const report = (key, value) => fetch('/report', {method: 'POST', body: JSON.stringify({key, value})});
document.getElementById('own').addEventListener('load', e => {
  // A page talks to its own frame as soon as it has loaded.
  const w = e.target.contentWindow;
  report('own-onload', typeof w.ownFrameAnswer === 'function' ? w.ownFrameAnswer() : typeof w.ownFrameAnswer);
});
fetch('/own/fetch');
const files = new DataTransfer();
files.items.add(new File(['фото домашки'], 'homework.txt', {type: 'text/plain'}));
document.getElementById('photo').files = files.files;
document.getElementById('up').submit();
const sync = new XMLHttpRequest();
sync.open('POST', '/own/sync', false);
sync.send(new Blob(['синхронно'], {type: 'text/plain'}));
report('sync-blob', sync.responseText);
const up = new XMLHttpRequest(), seen = {progress: 0, load: 0, loadend: 0, last: 0};
up.upload.onprogress = e => { seen.progress++; seen.last = e.loaded; };
up.upload.onload = () => seen.load++;
up.upload.onloadend = () => seen.loadend++;
up.onload = () => report('upload-events', Object.assign(seen, {status: up.status}));
up.open('POST', '/own/big');
up.send(new Uint8Array(4 * 1024 * 1024));
// A service worker of the origin, answering a fetch itself once it controls the page.
(async () => {
  try {
    if (!navigator.serviceWorker) return report('sw', 'no serviceWorker');
    await navigator.serviceWorker.register('/sw.js');
    await navigator.serviceWorker.ready;
    if (!navigator.serviceWorker.controller) {
      await new Promise(r => navigator.serviceWorker.addEventListener('controllerchange', r, {once: true}));
    }
    report('sw', await (await fetch('/sw-answer')).text());
  } catch (e) { report('sw', String(e)); }
})();
window.addEventListener('message', e => {
  if (e.data && e.data.hostileDone) report('hostile-done', true);
});
const f = document.createElement('iframe');
f.src = 'HOSTILE_URL';
// Over the whole window, so that the user's click lands in it.
f.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;border:0';
document.body.appendChild(f);
</script></body>)html";

constexpr const char* kOwnFrame = R"html(<!doctype html><meta charset="utf-8"><title>Своя</title>
<img src="/own/frame-img" alt=""><script>fetch('/own/frame-fetch');
window.ownFrameAnswer = () => 'from the frame';</script>)html";

// Another site's page, with no Referer for anything it does, trying every way a document
// has to act on our origin.
constexpr const char* kHostile = R"html(<!doctype html><meta charset="utf-8">
<meta name="referrer" content="no-referrer"><body>
<iframe src="OUR_ORIGIN/h/iframe" referrerpolicy="no-referrer"></iframe>
<iframe name="sink"></iframe>
<form id="f" method="get" action="OUR_ORIGIN/h/form" target="sink"><input name="q" value="1"></form>
<form id="p" method="post" action="OUR_ORIGIN/h/post" target="sink"><input name="q" value="1"></form>
<a id="l" href="OUR_ORIGIN/h/link" rel="noreferrer" target="sink">l</a>
<a id="open" href="OUR_ORIGIN/h/opened" rel="noreferrer" target="_blank"
   style="position:fixed;inset:0;display:block">open</a>
<script>
(async () => {
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const frame = src => { const f = document.createElement('iframe'); f.src = src;
                         document.body.appendChild(f); return f; };
  document.getElementById('f').submit();
  await sleep(100);
  document.getElementById('p').submit();
  await sleep(100);
  document.getElementById('l').click();
  const blank = document.createElement('iframe');
  document.body.appendChild(blank);
  blank.contentWindow.location = 'OUR_ORIGIN/h/blank';
  const sd = document.createElement('iframe');
  sd.srcdoc = '<a id="x" href="OUR_ORIGIN/h/srcdoc" rel="noreferrer">x</a>' +
              '<script>document.getElementById("x").click()<\/script>';
  document.body.appendChild(sd);
  frame('OUR_ORIGIN/go?to=%2Fh%2Fplain-hop');
  frame('OUR_ORIGIN/h/file');
  new Image().src = 'OUR_ORIGIN/h/img';
  for (const referrerPolicy of ['origin', 'no-referrer']) {
    try { await fetch('OUR_ORIGIN/h/no-cors-post', {method: 'POST', mode: 'no-cors', body: 'x', referrerPolicy}); }
    catch (e) {}
  }
  try { await fetch('OUR_ORIGIN/h/no-cors-get', {mode: 'no-cors'}); } catch (e) {}
  await sleep(2500);
  parent.postMessage({hostileDone: true}, '*');
})();
</script></body>)html";

// Another site's page that takes the window's top document to our origin when clicked.
constexpr const char* kHostileTop = R"html(<!doctype html><meta charset="utf-8">
<meta name="referrer" content="no-referrer"><body>
<a href="OUR_ORIGIN/h/top" target="_top" rel="noreferrer"
   style="position:fixed;inset:0;display:block">top</a>
<script>parent.postMessage({topReady: true}, '*')</script></body>)html";

// Two pages that use the same answers: a personal script (private, fresh for ten minutes),
// a picture the service forbids keeping and one it wants checked every time.
constexpr const char* kMemoryPage = R"html(<!doctype html><meta charset="utf-8"><title>NAME</title>
<img src="/mem/no-store.png" alt=""><img src="/mem/no-cache.png" alt="">
<script src="/mem/me.js"></script><a id="own-blank" href="/mem/opened" target="_blank">x</a>
<script>
window.addEventListener('load', () => fetch('/report', {method: 'POST',
    body: JSON.stringify({key: 'NAME', value: window.me})}).then(() => {
  if ('NAME' === 'mem1') location.href = '/mem2';
  // A link of ours to a new window opens in this one, as ours.
  else document.getElementById('own-blank').click();
}));
</script>)html";

// A 1x1 PNG.
const std::string kPNG(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx"
    "\x9c"
    "c\xf8\xff\xff?\0\5\xfe\2\xfe\xa7\x35\x81\x84\0\0\0\0IEND\xae"
    "B`\x82",
    69);

struct Seen {
  std::string uri;
  bool foreign;
};

class Recorded : public Journal {
 public:
  void Add(std::string uri, bool foreign) {
    std::lock_guard lock(mu_);
    seen_.push_back({std::move(uri), foreign});
  }
  std::vector<Seen> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // How often uri was asked for, and with which verdicts.
  std::pair<int, std::string> Of(const std::string& uri) {
    int n = 0;
    std::string verdicts;
    for (const auto& s : All()) {
      if (s.uri != uri) continue;
      ++n;
      verdicts += s.foreign ? "foreign " : "ours ";
    }
    return {n, verdicts};
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

void writeText(http::ResponseWriter& w, std::string_view type, std::string_view body) {
  w.Header().Set("Content-Type", type);
  (void)w.Write(body);
}

http::Handler serviceHandler(Recorded& rec, std::string hostileURL, std::string hostileTopURL) {
  return [&rec, hostileURL, hostileTopURL](http::ResponseWriter& w, http::Request& r) {
    const std::string& p = r.Target.Path;
    const bool foreign = r.Header.Has(shell::kForeignInitiatorHeader);
    if (p == "/report") {
      rec.PutReport(r.Body ? http::ReadAll(*r.Body).value_or("") : "");
      return;
    }
    rec.Add(r.RequestURI, foreign);
    if (p == "/") {
      std::string page = kServicePage;
      page.replace(page.find("HOSTILE_URL"), 11, hostileURL);
      writeText(w, "text/html; charset=utf-8", page);
    } else if (p == "/sw.js") {
      writeText(w, "text/javascript",
                "self.addEventListener('install', () => self.skipWaiting());"
                "self.addEventListener('activate', e => e.waitUntil(self.clients.claim()));"
                "self.addEventListener('fetch', e => { if (new URL(e.request.url).pathname === "
                "'/sw-answer') e.respondWith(new Response('from the worker')); });");
    } else if (p == "/own/frame") {
      writeText(w, "text/html; charset=utf-8", kOwnFrame);
    } else if (p == "/own/upload") {
      std::string body = r.Body ? http::ReadAll(*r.Body).value_or("") : "";
      rec.Put("form-file", body.find("filename=\"homework.txt\"") != std::string::npos &&
                               body.find("фото домашки") != std::string::npos);
      writeText(w, "text/html; charset=utf-8", "<!doctype html><title>saved</title>");
    } else if (p == "/own/sync") {
      std::string body = r.Body ? http::ReadAll(*r.Body).value_or("") : "";
      writeText(w, "text/plain; charset=utf-8",
                body + " " + std::string(r.Header.Get("Content-Type")));
    } else if (p == "/own/big") {
      std::string body = r.Body ? http::ReadAll(*r.Body).value_or("") : "";
      writeText(w, "text/plain", std::to_string(body.size()));
    } else if (p == "/h/top") {
      writeText(w, "text/html; charset=utf-8",
                "<!doctype html><title>top</title><script>fetch('/report', {method: 'POST', "
                "body: JSON.stringify({key: 'top', value: location.href})})</script>");
    } else if (p == "/go") {
      w.Header().Set("Location", http::ParseQuery(r.Target.RawQuery).values.Get("to"));
      w.WriteHeader(302);
    } else if (p == "/h/file") {
      w.Header().Set("Content-Disposition", "attachment; filename=\"notes.txt\"");
      writeText(w, "text/plain", "the pupil's notes");
    } else if (p == "/mem1" || p == "/mem2") {
      std::string page = kMemoryPage;
      for (size_t at; (at = page.find("NAME")) != std::string::npos;)
        page.replace(at, 4, p.substr(1));
      writeText(w, "text/html; charset=utf-8", page);
    } else if (p == "/mem/opened" || p == "/h/opened") {
      // Says when it is the window's page: what the driver does next must happen there.
      const bool again = rec.Of(r.RequestURI).first > 1;
      const std::string key = again ? p + " reloaded" : p;
      // Reloaded, it frames another site's page over the whole window.
      const std::string frame =
          again ? "<iframe src=\"" + hostileTopURL +
                      "\" style=\"position:fixed;inset:0;width:100%;height:100%;border:0\">"
                      "</iframe><script>window.addEventListener('message', e => { if (e.data && "
                      "e.data.topReady) fetch('/report', {method: 'POST', body: "
                      "JSON.stringify({key: 'top-ready', value: true})}) })</script>"
                : "";
      writeText(w, "text/html; charset=utf-8",
                "<!doctype html><title>opened</title>" + frame +
                    "<script>window.addEventListener('load', "
                    "() => fetch('/report', {method: 'POST', body: JSON.stringify({key: '" +
                    key + "', value: location.href})}))</script>");
    } else if (p == "/mem/me.js") {
      // Another account by the second page: the service answers for whoever asks now.
      w.Header().Set("Cache-Control", "private, max-age=600");
      writeText(w, "text/javascript",
                "window.me = " + std::to_string(rec.Of(r.RequestURI).first - 1));
    } else if (p == "/mem/no-store.png" || p == "/mem/no-cache.png") {
      w.Header().Set("Cache-Control", p == "/mem/no-store.png" ? "no-store" : "no-cache");
      writeText(w, "image/png", kPNG);
    } else {
      writeText(w, "text/html; charset=utf-8", "<!doctype html><title>x</title>");
    }
  };
}

TEST(Frames, NobodyElseActsAsThePupilAndNothingStaleIsShown) {
  http::Server hostile([](http::ResponseWriter& w, http::Request& r) {
    auto withOrigin = [](std::string page) {
      for (size_t at; (at = page.find("OUR_ORIGIN")) != std::string::npos;)
        page.replace(at, 10, std::string(shell::kOrigin));
      return page;
    };
    if (r.Target.Path == "/hostile.html") {
      writeText(w, "text/html; charset=utf-8", withOrigin(kHostile));
    } else if (r.Target.Path == "/top.html") {
      writeText(w, "text/html; charset=utf-8", withOrigin(kHostileTop));
    } else {
      w.WriteHeader(404);
    }
  });
  auto port = hostile.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Message();
  ASSERT_TRUE(hostile.Start());

  Recorded rec;
  std::vector<std::string> launched;
  std::mutex launchedMu;
  std::thread driver;
  shell::Options o;
  o.Title = kTitle;
  o.Width = 900;
  o.Height = 600;
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(*port);
  o.AssetHandler = serviceHandler(rec, elsewhere + "/hostile.html", elsewhere + "/top.html");
  o.OpenExternal = [&](const std::string& url) {
    std::lock_guard lock(launchedMu);
    launched.push_back(url);
  };
  o.OnStartup = [&](shell::Context ctx) {
    driver = std::thread([&, ctx] {
      auto fail = [&](const std::string& why) {
        rec.Fail(why);
        ::kill(::getpid(), SIGTERM);
      };
      X11 x;
      auto window = x.WaitForWindow(kTitle, Clock::now() + kWait);
      if (!window) return fail("the window never appeared");
      if (!rec.Wait("hostile-done", Clock::now() + kWait)) return fail("the frames never settled");
      if (!rec.Wait("sw", Clock::now() + kWait)) return fail("the service worker never answered");
      // What was stopped is never late: give what would have passed the time to arrive.
      std::this_thread::sleep_for(2s);
      // The user clicks the other site's link to a new window.
      x.ClickCentre(*window);
      if (!rec.Wait("/h/opened", Clock::now() + kWait))
        return fail("the clicked link never opened");
      shell::RunScript(ctx, "location.href = '/mem1'");
      if (!rec.Wait("mem2", Clock::now() + kWait)) return fail("the second page never reported");
      if (!rec.Wait("/mem/opened", Clock::now() + kWait)) return fail("our own link never opened");
      // The window's own reload.
      x.Key("F5");
      if (!rec.Wait("/mem/opened reloaded", Clock::now() + kWait)) return fail("F5 never reloaded");
      // Another site's frame in it takes the top document to our origin on the user's click.
      if (!rec.Wait("top-ready", Clock::now() + kWait))
        return fail("the other site's frame never loaded");
      x.ClickCentre(*window);
      if (!rec.Wait("top", Clock::now() + kWait)) return fail("the top document never moved");
      ::kill(::getpid(), SIGTERM);
    });
  };
  auto ran = shell::Run(std::move(o));
  if (driver.joinable()) driver.join();
  hostile.Shutdown(1s);
  ASSERT_TRUE(ran) << ran.error().Message();
  for (const auto& f : rec.Failures()) ADD_FAILURE() << f;

  std::string all;
  for (const auto& s : rec.All()) all += "\n  " + s.uri + (s.foreign ? " (foreign)" : "");
  struct Case {
    const char* what;
    const char* uri;
    int times;
    const char* verdicts;
  };
  const Case cases[] = {
      // The service's own flows keep the session.
      {"the start page", "/", 1, "ours "},
      {"a fetch of the page", "/own/fetch", 1, "ours "},
      {"a frame of its own", "/own/frame", 1, "ours "},
      {"that frame's picture", "/own/frame-img", 1, "ours "},
      {"that frame's fetch", "/own/frame-fetch", 1, "ours "},
      {"a redirect of its own in a frame", "/go?to=%2Fown%2Fhop", 1, "ours "},
      {"where that redirect led", "/own/hop", 1, "ours "},
      {"a form posting a file into its frame", "/own/upload", 1, "ours "},
      {"a synchronous XHR with a Blob", "/own/sync", 1, "ours "},
      {"an upload it watches", "/own/big", 1, "ours "},
      // Another site's frame: what it asks of our origin goes without the session, the
      // whole chain of a redirect included; what would change something never arrives.
      {"its frame without a Referer", "/h/iframe", 1, "foreign "},
      {"its GET form", "/h/form?q=1", 1, "foreign "},
      {"its no-referrer link", "/h/link", 1, "foreign "},
      {"its about:blank frame", "/h/blank", 1, "foreign "},
      {"its srcdoc frame's link", "/h/srcdoc", 1, "foreign "},
      {"its frame of a redirect", "/go?to=%2Fh%2Fplain-hop", 1, "foreign "},
      {"where that redirect led", "/h/plain-hop", 1, "foreign "},
      {"a file it framed", "/h/file", 1, "foreign "},
      {"its picture", "/h/img", 1, "foreign "},
      // fetch() sends no cookies to another origin, so the door's secret stays behind too.
      {"its no-cors GET", "/h/no-cors-get", 0, ""},
      {"its POST form", "/h/post", 0, ""},
      {"its no-cors POSTs", "/h/no-cors-post", 0, ""},
      // A new window its link opened on the user's click: the window's page, not ours.
      {"its link to a new window, clicked", "/h/opened", 1, "foreign "},
      // Ours to a new window opens in the window, as ours; the window's reload is its own.
      {"our own link to a new window, and F5", "/mem/opened", 2, "ours ours "},
      // A cross-site top.location lands without the session.
      {"its top.location", "/h/top", 1, "foreign "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.uri);
    auto [times, verdicts] = rec.Of(c.uri);
    EXPECT_EQ(times, c.times) << "requests:" << all;
    EXPECT_EQ(verdicts, c.verdicts);
  }
  // Pages elsewhere that nobody clicked opened nothing on the desktop.
  EXPECT_TRUE(launched.empty()) << launched.front();

  // What the engine does by itself on an http origin: the frame answers its page's onload,
  // the form's file arrives, the synchronous Blob body arrives with its type, the upload
  // reports its progress and its end.
  EXPECT_EQ(rec.Get("own-onload").value_or(json()), json("from the frame"));
  EXPECT_EQ(rec.Get("form-file").value_or(json()), json(true));
  EXPECT_EQ(rec.Get("sync-blob").value_or(json()), json("синхронно text/plain"));
  json events = rec.Get("upload-events").value_or(json());
  EXPECT_GE(events.value("progress", 0), 1) << events;
  EXPECT_EQ(events.value("last", 0), 4 * 1024 * 1024) << events;
  EXPECT_EQ(events.value("load", 0), 1) << events;
  EXPECT_EQ(events.value("loadend", 0), 1) << events;
  EXPECT_EQ(events.value("status", 0), 200) << events;
  EXPECT_EQ(rec.Get("top").value_or(json()), json(std::string(shell::kOrigin) + "/h/top"));
  // A service worker registers on the origin and answers the page's fetch itself.
  EXPECT_EQ(rec.Get("sw").value_or(json()), json("from the worker"));
  EXPECT_EQ(rec.Of("/sw-answer").first, 0);

  // The web view keeps the service's answers by HTTP's rules within one session: the
  // personal script, fresh for ten minutes, serves the second page too; neither picture
  // was kept.
  EXPECT_EQ(rec.Get("mem1").value_or(json()), json(0));
  EXPECT_EQ(rec.Get("mem2").value_or(json()), json(0));
  EXPECT_EQ(rec.Of("/mem/me.js").first, 1);
  EXPECT_EQ(rec.Of("/mem/no-store.png").first, 2);
  EXPECT_EQ(rec.Of("/mem/no-cache.png").first, 2);
}

}  // namespace
}  // namespace vestrel::e2e
