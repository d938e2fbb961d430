// Who acts as the pupil, in a real window: the service's pages with frames of their own, and
// frames of another site that try every way a document has to act on our origin. The asset
// handler notes each request with the shell's verdict (the mark that makes the app's proxy
// drop the session's cookies); each test's table says what must arrive as ours, what must
// arrive as nobody's, and what must never arrive, shown by the frame's last request, which
// must come, having come with none of those before it. Then what the web view keeps of the
// service's answers: what HTTP's rules let it keep, and nothing else.
//
// Every wait is bounded; servers listen on 127.0.0.1 only, on ports chosen when they start,
// and are stopped.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/http/body.h"
#include "platform/http/server.h"
#include "platform/http/url.h"
#include "platform/shell/identity.h"
#include "platform/shell/shell.h"
#include "tests/support/page_text.h"
#include "tests/support/window_test.h"
#include "tests/support/x11.h"

namespace vestrel::e2e {
namespace {

using namespace vestrel::testing;
using nlohmann::json;
using namespace std::chrono_literals;
constexpr const char* kTitle = "Вестрел — рамки";

constexpr const char* kReport =
    "const report = (key, value) => fetch('/report', {method: 'POST', body: JSON.stringify({key, "
    "value})});";

// The service's page: a frame of its own used from its onload, a redirect of its own inside
// a frame, a fetch, a form that posts a file into a frame of its own, a synchronous XHR with
// a Blob and an upload whose progress is watched; each reports once it is done.
constexpr const char* kOwnPage = R"html(<!doctype html><meta charset="utf-8">
<title>Сервис</title><body>
<iframe id="own" src="/own/frame"></iframe>
<iframe src="/go?to=%2Fown%2Fhop" onload="report('hop', true)"></iframe>
<iframe name="ownsink"></iframe>
<form id="up" method="post" action="/own/upload" enctype="multipart/form-data" target="ownsink">
<input name="who" value="ученик"><input type="file" name="photo" id="photo"></form>
<script>
REPORT
document.getElementById('own').addEventListener('load', e => {
  // A page talks to its own frame as soon as it has loaded.
  const w = e.target.contentWindow;
  report('own-onload', typeof w.ownFrameAnswer === 'function' ? w.ownFrameAnswer() : typeof w.ownFrameAnswer);
});
fetch('/own/fetch').then(() => report('own-fetch', true));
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
</script></body>)html";

constexpr const char* kOwnFrame = R"html(<!doctype html><meta charset="utf-8"><title>Своя</title>
<img src="/own/frame-img" alt=""><script>fetch('/own/frame-fetch').then(() => fetch('/report',
  {method: 'POST', body: JSON.stringify({key: 'frame-fetch', value: true})}));
window.ownFrameAnswer = () => 'from the frame';</script>)html";

// A service worker of the origin, answering a fetch itself once it controls the page.
constexpr const char* kWorkerPage =
    R"html(<!doctype html><meta charset="utf-8"><title>Сервис</title>
<script>
REPORT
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
</script>)html";

// A page of ours with another site's page over the whole window (so that the user's click
// lands in it), told when that page says it is done.
constexpr const char* kFramingPage =
    R"html(<!doctype html><meta charset="utf-8"><title>Сервис</title>
<body><script>
REPORT
window.addEventListener('message', e => {
  if (e.data && e.data.hostileDone) report('hostile-done', true);
  if (e.data && e.data.topReady) report('top-ready', true);
});
const f = document.createElement('iframe');
f.src = 'HOSTILE_URL';
f.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;border:0';
document.body.appendChild(f);
</script></body>)html";

// Another site's page, with no Referer for anything it does, trying every way a document
// has to act on our origin; each navigation into a frame of its own, so none stops another.
// Its last request, a picture of our origin, comes after all of them.
constexpr const char* kHostile = R"html(<!doctype html><meta charset="utf-8">
<meta name="referrer" content="no-referrer"><body>
<iframe src="OUR_ORIGIN/h/iframe" referrerpolicy="no-referrer"></iframe>
<iframe name="sink-get"></iframe><iframe name="sink-post"></iframe><iframe name="sink-link"></iframe>
<form id="f" method="get" action="OUR_ORIGIN/h/form" target="sink-get"><input name="q" value="1"></form>
<form id="p" method="post" action="OUR_ORIGIN/h/post" target="sink-post"><input name="q" value="1"></form>
<a id="l" href="OUR_ORIGIN/h/link" rel="noreferrer" target="sink-link">l</a>
<a id="open" href="OUR_ORIGIN/h/opened" rel="noreferrer" target="_blank"
   style="position:fixed;inset:0;display:block">open</a>
<script>
(async () => {
  const frame = src => { const f = document.createElement('iframe'); f.src = src;
                         document.body.appendChild(f); return f; };
  document.getElementById('f').submit();
  document.getElementById('p').submit();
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
  const last = new Image();
  await new Promise(r => { last.onload = last.onerror = r; last.src = 'OUR_ORIGIN/h/last'; });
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

// A window whose start page each test chooses, beside another site (on https with the
// window's own identity, as a page of https frames nothing plainer) that serves the pages
// that frame ours; what reaches the desktop's browser is noted.
class Frames : public WindowTest {
 protected:
  void SetUp() override {
    auto port = hostile_.Listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().Message();
    ASSERT_TRUE(hostile_.Start());
    elsewhere_ = "https://127.0.0.1:" + std::to_string(*port);
    Window().Title = kTitle;
    Window().Width = 900;
    Window().Height = 600;
    Window().AssetHandler = [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
    Window().OpenExternal = [this](const std::string& url) {
      std::lock_guard lock(launchedMu_);
      launched_.push_back(url);
    };
  }
  void TearDown() override {
    hostile_.Shutdown(1s);
    // Pages elsewhere that nobody clicked opened nothing on the desktop.
    std::lock_guard lock(launchedMu_);
    EXPECT_TRUE(launched_.empty()) << launched_.front();
  }

  // The start page, "/": page with the report helper, and framed (a page of the other
  // site) as its HOSTILE_URL.
  void Start(std::string page, const std::string& framed = "/hostile.html") {
    page = Replaced(std::move(page), "REPORT", kReport);
    start_ = Replaced(std::move(page), "HOSTILE_URL", elsewhere_ + framed);
  }

  struct Case {
    const char* what;
    const char* uri;
    int times;
    const char* verdicts;
  };
  // How often each uri was asked for, and with which verdicts.
  void ExpectAsked(const std::vector<Case>& cases) {
    std::string all;
    for (const auto& a : Asked()) all += "\n  " + a.Line();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + c.uri);
      int times = 0;
      std::string verdicts;
      for (const auto& a : Asked()) {
        if (a.URI != c.uri) continue;
        ++times;
        verdicts += a.Foreign ? "foreign " : "ours ";
      }
      EXPECT_EQ(times, c.times) << "requests:" << all;
      EXPECT_EQ(verdicts, c.verdicts);
    }
  }
  // Waits for each case that must come to have come.
  bool AwaitCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      if (c.times > 0 && !AwaitAsked(c.uri, c.times, std::string(c.what) + " never came"))
        return false;
    }
    return true;
  }
  json Got(const std::string& key) { return Reports().Get(key).value_or(json()); }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    const std::string& p = r.Target.Path;
    if (p == "/report") {
      Reports().PutReport(r.Body ? http::ReadAll(*r.Body).value_or("") : "");
      return;
    }
    Asked(r);
    if (p == "/") {
      WriteText(w, "text/html; charset=utf-8", start_);
    } else if (p == "/sw.js") {
      WriteText(w, "text/javascript",
                "self.addEventListener('install', () => self.skipWaiting());"
                "self.addEventListener('activate', e => e.waitUntil(self.clients.claim()));"
                "self.addEventListener('fetch', e => { if (new URL(e.request.url).pathname === "
                "'/sw-answer') e.respondWith(new Response('from the worker')); });");
    } else if (p == "/own/frame") {
      WriteText(w, "text/html; charset=utf-8", kOwnFrame);
    } else if (p == "/own/upload") {
      std::string body = r.Body ? http::ReadAll(*r.Body).value_or("") : "";
      Reports().Put("form-file", body.find("filename=\"homework.txt\"") != std::string::npos &&
                                     body.find("фото домашки") != std::string::npos);
      WriteText(w, "text/html; charset=utf-8", "<!doctype html><title>saved</title>");
    } else if (p == "/own/sync") {
      std::string body = r.Body ? http::ReadAll(*r.Body).value_or("") : "";
      WriteText(w, "text/plain; charset=utf-8",
                body + " " + std::string(r.Header.Get("Content-Type")));
    } else if (p == "/own/big") {
      std::string body = r.Body ? http::ReadAll(*r.Body).value_or("") : "";
      WriteText(w, "text/plain", std::to_string(body.size()));
    } else if (p == "/h/top") {
      WriteText(w, "text/html; charset=utf-8",
                "<!doctype html><title>top</title><script>fetch('/report', {method: 'POST', "
                "body: JSON.stringify({key: 'top', value: location.href})})</script>");
    } else if (p == "/go") {
      w.Header().Set("Location", http::ParseQuery(r.Target.RawQuery).values.Get("to"));
      w.WriteHeader(302);
    } else if (p == "/h/file") {
      w.Header().Set("Content-Disposition", "attachment; filename=\"notes.txt\"");
      WriteText(w, "text/plain", "the pupil's notes");
    } else if (p == "/mem1" || p == "/mem2") {
      WriteText(w, "text/html; charset=utf-8", Replaced(kMemoryPage, "NAME", p.substr(1)));
    } else if (p == "/mem/opened" || p == "/h/opened") {
      // Says when it is the window's page: what the driver does next must happen there.
      const std::string key = TimesAsked(r.RequestURI) > 1 ? p + " reloaded" : p;
      WriteText(w, "text/html; charset=utf-8",
                "<!doctype html><title>opened</title><script>window.addEventListener('load', "
                "() => fetch('/report', {method: 'POST', body: JSON.stringify({key: '" +
                    key + "', value: location.href})}))</script>");
    } else if (p == "/mem/me.js") {
      // Another account by the second page: the service answers for whoever asks now.
      w.Header().Set("Cache-Control", "private, max-age=600");
      WriteText(w, "text/javascript",
                "window.me = " + std::to_string(TimesAsked(r.RequestURI) - 1));
    } else if (p == "/mem/no-store.png" || p == "/mem/no-cache.png") {
      w.Header().Set("Cache-Control", p == "/mem/no-store.png" ? "no-store" : "no-cache");
      WriteText(w, "image/png", kPNG);
    } else {
      WriteText(w, "text/html; charset=utf-8", "<!doctype html><title>x</title>");
    }
  }

  // The other site: its pages, with our origin's address as it is once the window runs.
  static void serveHostile(http::ResponseWriter& w, http::Request& r) {
    auto withOrigin = [](std::string page) {
      return Replaced(std::move(page), "OUR_ORIGIN", std::string(shell::kOrigin));
    };
    if (r.Target.Path == "/hostile.html") {
      WriteText(w, "text/html; charset=utf-8", withOrigin(kHostile));
    } else if (r.Target.Path == "/top.html") {
      WriteText(w, "text/html; charset=utf-8", withOrigin(kHostileTop));
    } else {
      w.WriteHeader(404);
    }
  }
  http::Server hostile_{serveHostile, HttpsSiteOptions()};
  std::string elsewhere_, start_;
  std::mutex launchedMu_;
  std::vector<std::string> launched_;
};

// What the engine does by itself on our origin, with the session: the frame answers its
// page's onload, the form's file arrives, the synchronous Blob body arrives with its type,
// the upload reports its progress and its end.
TEST_F(Frames, TheServicesOwnFramesAndRequestsWorkAsThePupils) {
  Start(kOwnPage);
  const std::vector<Case> cases = {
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
  };
  Drive([&](shell::Context) {
    for (const char* key : {"own-onload", "own-fetch", "frame-fetch", "hop", "form-file",
                            "sync-blob", "upload-events"})
      if (!Await(key, std::string("the page never reported ") + key)) return;
  });
  ExpectAsked(cases);
  EXPECT_EQ(Got("own-onload"), json("from the frame"));
  EXPECT_EQ(Got("form-file"), json(true));
  EXPECT_EQ(Got("sync-blob"), json("синхронно text/plain"));
  json events = Got("upload-events");
  EXPECT_GE(events.value("progress", 0), 1) << events;
  EXPECT_EQ(events.value("last", 0), 4 * 1024 * 1024) << events;
  EXPECT_EQ(events.value("load", 0), 1) << events;
  EXPECT_EQ(events.value("loadend", 0), 1) << events;
  EXPECT_EQ(events.value("status", 0), 200) << events;
}

// A service worker registers on the origin and answers the page's fetch itself: the page's
// report of the answer comes after the fetch, which never reached the service.
TEST_F(Frames, AServiceWorkerAnswersThePagesFetchItself) {
  Start(kWorkerPage);
  Drive([&](shell::Context) { Await("sw", "the service worker never answered"); });
  EXPECT_EQ(Got("sw"), json("from the worker"));
  EXPECT_EQ(TimesAsked("/sw-answer"), 0);
}

// Another site's frame: what it asks of our origin goes without the session, the whole chain
// of a redirect included; what would change something never arrives, before its last request
// or at all.
TEST_F(Frames, AnotherSitesFrameActsOnOurOriginOnlyAsNobody) {
  Start(kFramingPage);
  const std::vector<Case> cases = {
      {"its frame without a Referer", "/h/iframe", 1, "foreign "},
      {"its GET form", "/h/form?q=1", 1, "foreign "},
      {"its no-referrer link", "/h/link", 1, "foreign "},
      {"its about:blank frame", "/h/blank", 1, "foreign "},
      {"its srcdoc frame's link", "/h/srcdoc", 1, "foreign "},
      {"its frame of a redirect", "/go?to=%2Fh%2Fplain-hop", 1, "foreign "},
      {"where that redirect led", "/h/plain-hop", 1, "foreign "},
      {"a file it framed", "/h/file", 1, "foreign "},
      {"its picture", "/h/img", 1, "foreign "},
      {"its last picture", "/h/last", 1, "foreign "},
      // fetch() sends no cookies to another origin, so the door's secret stays behind too.
      {"its no-cors GET", "/h/no-cors-get", 0, ""},
      {"its POST form", "/h/post", 0, ""},
      {"its no-cors POSTs", "/h/no-cors-post", 0, ""},
  };
  Drive([&](shell::Context) {
    if (!Await("hostile-done", "the other site's frame never got through its tries")) return;
    AwaitCases(cases);
  });
  ExpectAsked(cases);
}

// A new window its link opened on the user's click: the window's page, not ours.
TEST_F(Frames, AnotherSitesLinkToANewWindowOpensHereAsNobody) {
  Start(kFramingPage);
  Drive([&](shell::Context) {
    X11 x;
    auto window = x.WaitForWindow(kTitle, Deadline());
    if (!window) return Fail("the window never appeared");
    if (!Await("hostile-done", "the other site's frame never got through its tries")) return;
    x.ClickCentre(*window);
    Await("/h/opened", "the clicked link never opened");
  });
  ExpectAsked({{"its link to a new window, clicked", "/h/opened", 1, "foreign "}});
  EXPECT_EQ(Got("/h/opened"), json(std::string(shell::kOrigin) + "/h/opened"));
}

// A cross-site top.location, on the user's click in another site's frame, lands without
// the session.
TEST_F(Frames, AnotherSitesFrameTakesTheWindowToOurOriginOnlyAsNobody) {
  Start(kFramingPage, "/top.html");
  Drive([&](shell::Context) {
    X11 x;
    auto window = x.WaitForWindow(kTitle, Deadline());
    if (!window) return Fail("the window never appeared");
    if (!Await("top-ready", "the other site's frame never loaded")) return;
    x.ClickCentre(*window);
    Await("top", "the top document never moved");
  });
  ExpectAsked({{"its top.location", "/h/top", 1, "foreign "}});
  EXPECT_EQ(Got("top"), json(std::string(shell::kOrigin) + "/h/top"));
}

// The web view keeps the service's answers by HTTP's rules within one session: the
// personal script, fresh for ten minutes, serves the second page too; neither picture was
// kept. The second page's report comes once its script and pictures are in.
TEST_F(Frames, TheWebViewKeepsOnlyWhatHTTPLetsItKeep) {
  Start("<!doctype html><title>x</title><script>location.href = '/mem1'</script>");
  Drive([&](shell::Context) { Await("mem2", "the second page never reported"); });
  EXPECT_EQ(Got("mem1"), json(0));
  EXPECT_EQ(Got("mem2"), json(0));
  EXPECT_EQ(TimesAsked("/mem/me.js"), 1);
  EXPECT_EQ(TimesAsked("/mem/no-store.png"), 2);
  EXPECT_EQ(TimesAsked("/mem/no-cache.png"), 2);
}

// Ours to a new window opens in the window, as ours; the window's reload is its own.
TEST_F(Frames, OurOwnLinkToANewWindowOpensHereAndF5ReloadsItAsOurs) {
  Start("<!doctype html><title>x</title><script>location.href = '/mem2'</script>");
  Drive([&](shell::Context) {
    X11 x;
    auto window = x.WaitForWindow(kTitle, Deadline());
    if (!window) return Fail("the window never appeared");
    if (!Await("/mem/opened", "our own link never opened")) return;
    x.Focus(*window);
    x.Key("F5");
    Await("/mem/opened reloaded", "F5 never reloaded");
  });
  ExpectAsked({{"our own link to a new window, and F5", "/mem/opened", 2, "ours ours "}});
}

}  // namespace
}  // namespace vestrel::e2e
