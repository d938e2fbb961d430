#include "platform/shell/serve.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/http/body.h"
#include "platform/http/no_wait.h"
#include "platform/http/status.h"
#include "platform/http/url.h"
#include "platform/shell/page_writers.h"
#include "tests/support/recorder.h"

namespace vestrel::shell {
namespace {

using testing::Recorder;

// What the asset handler saw of each request.
struct Seen {
  std::string method, uri, host, body, contentType;
  int64_t contentLength;
  bool hasShellHeaders;
  std::string fetchMode, fetchDest;
  std::string foreign;  // the value of kForeignInitiatorHeader, "-" when absent
};

// A small app: a few routes that answer the way the cases need.
struct App {
  std::vector<Seen> seen;

  http::Handler handler() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      std::string body;
      if (r.Body) body = *http::ReadAll(*r.Body);
      seen.push_back(
          {r.Method, r.RequestURI, r.Host, body, std::string(r.Header.Get("Content-Type")),
           r.ContentLength, r.Header.Has(kRedirectModeHeader) || r.Header.Has(kPageRequestHeader),
           std::string(r.Header.Get("Sec-Fetch-Mode")), std::string(r.Header.Get("Sec-Fetch-Dest")),
           r.Header.Has(kForeignInitiatorHeader)
               ? std::string(r.Header.Get(kForeignInitiatorHeader))
               : "-"});
      const std::string& p = r.Target.Path;
      auto redirect = [&](int status, const char* to) {
        w.Header().Set("Location", to);
        w.WriteHeader(status);
        (void)w.Write("moved");
      };
      if (p == "/" || p == "/docs/index.html") {
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
        w.Header().Set("Content-Length", "999");  // wrong on purpose: the shell recounts
        (void)w.Write("<!doctype html><html><head><title>t</title></head><body>hi</body></html>");
      } else if (p == "/plain/") {
        w.Header().Set("Content-Type", "text/plain");
        (void)w.Write("<head>not html</head>");
      } else if (p == "/gzip/") {
        w.Header().Set("Content-Type", "text/html");
        w.Header().Set("Content-Encoding", "gzip");
        (void)w.Write("\x1f\x8b compressed");
      } else if (p == "/missing/") {
        http::NotFound(w);
      } else if (p == "/broken/") {
        w.WriteHeader(500);
        (void)w.Write("no");
      } else if (p == "/stream") {
        (void)w.Write("one");
        (void)w.Write("two");
      } else if (p == "/login" || p == "/old/") {
        redirect(303, "/home?from=login");
      } else if (p == "/keep") {
        redirect(307, "/echo");
      } else if (p == "/found") {
        redirect(302, "next");  // relative to /found
      } else if (p == "/away") {
        redirect(302, "https://example.com/x");
      } else if (p == "/to") {
        // Whatever the query names: an open redirect of the service.
        w.Header().Set("Location", http::ParseQuery(r.Target.RawQuery).values.Get("next"));
        w.WriteHeader(302);
      } else if (p == "/loop") {
        redirect(302, "/loop");
      } else if (p == "/upload-page") {
        w.Header().Set("Content-Type", "text/html");
        (void)w.Write("<html><head><title>saved " + body + "</title></head></html>");
      } else if (p == "/not-at-hand" || p == "/not-at-hand/") {
        throw http::WouldWait();
      } else if (p == "/throw-early") {
        throw std::runtime_error("boom");
      } else if (p == "/throw-late") {
        (void)w.Write("partial");
        throw std::runtime_error("boom");
      } else {
        w.Header().Set("Content-Type", "text/plain");
        (void)w.Write(r.Method + " " + r.RequestURI + " " + body);
      }
    };
  }
};

ServeConfig config(App& app) {
  return ServeConfig{app.handler(), "/*runtime*/", "/*ipc*/", Color{1, 2, 3, 255}};
}

Incoming get(std::string path) {
  return Incoming{"GET", "vestrel://app" + path, {}, ""};
}
// A POST by one of our pages.
Incoming post(std::string path, std::string body) {
  Incoming in{"POST", "vestrel://app" + path, {}, std::move(body)};
  in.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  in.Header.Set(kPageRequestHeader, "1");
  return in;
}
Incoming navigation(Incoming in) {
  in.Header.Set("Upgrade-Insecure-Requests", "1");
  return in;
}

TEST(Refusal, ForeignOriginsAndWebSockets) {
  struct Case {
    const char* method;
    std::vector<std::pair<const char*, const char*>> headers;
    int want;
  } cases[] = {
      {"GET", {}, 0},                              // a plain load: images, scripts, links
      {"POST", {{"Origin", "vestrel://app"}}, 0},  // our own form post
      {"POST", {{"Origin", "http://127.0.0.1:8080"}}, 403},
      {"GET", {{"Origin", "https://evil.example"}}, 403},  // a cross-origin fetch
      {"POST", {{"Origin", "null"}}, 403},                 // sandboxed frames and data: documents
      {"POST", {{"Origin", "vestrel://app.evil"}}, 403},
      {"POST", {{"Origin", "vestrel://APP"}}, 403},  // browsers serialise origins in lower case
      {"POST", {{"Origin", "vestrel://app"}, {"Origin", "https://evil"}}, 403},
      // WebKit sends a foreign frame's no-cors POST without Origin; what is left must show
      // that the request is ours.
      {"POST", {{"Referer", "http://127.0.0.1:8080/frame.html"}}, 403},
      {"POST", {}, 403},  // with no-referrer
      {"DELETE", {{"Referer", "vestrel://app.evil/"}}, 403},
      {"POST", {{"X-Vestrel-Page", "1"}}, 0},
      {"PUT", {{"Referer", "vestrel://app/form"}}, 0},
      {"HEAD", {}, 0},
      {"GET", {{"Upgrade", "websocket"}}, 501},
      {"GET", {{"Upgrade", "WebSocket"}, {"Connection", "Upgrade"}}, 501},
      {"GET", {{"Upgrade", "h2c"}}, 0},
      // A form with a file that went past the page script: its body would crash WebKit.
      {"POST",
       {{"Origin", "vestrel://app"},
        {"Upgrade-Insecure-Requests", "1"},
        {"Content-Type", "multipart/form-data; boundary=x"}},
       501},
      {"POST", {{"X-Vestrel-Page", "1"}, {"Content-Type", "multipart/form-data; boundary=x"}}, 0},
  };
  for (const auto& c : cases) {
    http::HeaderMap h;
    std::string label = c.method;
    for (auto [n, v] : c.headers) {
      h.Add(n, v);
      label += std::string(" ") + n + ": " + v + ";";
    }
    EXPECT_EQ(RefusalStatus(c.method, h), c.want) << label;
  }
}

// Methods are the service's business: only what the shell cannot carry stops here.
TEST(Refusal, EveryOtherMethodGoesOn) {
  for (const char* method : {"OPTIONS", "PROPFIND", "PROPPATCH", "MKCOL", "REPORT", "PATCH",
                             "DELETE", "PUT", "TRACE", "LOCK"}) {
    SCOPED_TRACE(method);
    http::HeaderMap ours;
    ours.Set("Origin", "vestrel://app");
    EXPECT_EQ(RefusalStatus(method, ours), 0);
    http::HeaderMap page;
    page.Set(kPageRequestHeader, "1");
    EXPECT_EQ(RefusalStatus(method, page), 0);

    App app;
    Incoming in{method, "vestrel://app/dav/x", ours, ""};
    Recorder w;
    Serve(config(app), in, w);
    EXPECT_EQ(w.status, 200);
    ASSERT_EQ(app.seen.size(), 1u);
    EXPECT_EQ(app.seen[0].method, method);
  }
}

// Who made a request, told from what the web view sent with it.
TEST(Initiator, ForeignDocumentsByOriginRefererOrFetchSite) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> headers;
    bool foreign;
  } cases[] = {
      {{}, false},  // nothing to tell by: the shell's own loads, a page with no-referrer
      {{{"Referer", "vestrel://app/lesson?id=1"}}, false},
      {{{"Referer", "vestrel://app"}}, false},
      {{{"Origin", "vestrel://app"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Sec-Fetch-Site", "none"}}, false},  // the user's own navigation
      {{{"Referer", ""}, {"Origin", ""}}, false},
      {{{"Referer", "http://127.0.0.1:8080/frame.html"}}, true},
      {{{"Referer", "vestrel://app.evil/"}}, true},
      {{{"Referer", "vestrel://app:8/"}}, true},
      {{{"Origin", "https://evil.example"}}, true},
      {{{"Origin", "null"}}, true},  // sandboxed frames, data: documents
      {{{"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}}, true},
      // Any one sign is enough; a page of ours cannot vouch for a foreign one.
      {{{"Referer", "vestrel://app/"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Referer", "https://evil.example/"}}, true},
      {{{"Origin", "vestrel://app"}, {"Origin", "https://evil.example"}}, true},
  };
  for (const auto& c : cases) {
    http::HeaderMap h;
    std::string label;
    for (auto [n, v] : c.headers) {
      h.Add(n, v);
      label += std::string(n) + ": " + v + "; ";
    }
    EXPECT_EQ(FromForeignDocument(h), c.foreign) << label;
    // The mark says the same, whatever a page sent under its name.
    for (const char* forged : {"", "1", "0"}) {
      http::HeaderMap m = h;
      if (*forged) m.Set(kForeignInitiatorHeader, forged);
      MarkInitiator(m);
      EXPECT_EQ(m.Has(kForeignInitiatorHeader), c.foreign) << label << " forged " << forged;
      if (c.foreign) {
        EXPECT_EQ(m.Get(kForeignInitiatorHeader), "1");
      }
    }
  }
}

TEST(Serve, TheHandlerSeesTheShellsVerdictOnly) {
  App app;
  auto cfg = config(app);
  // A page of ours that sets the header itself: removed.
  Incoming own = get("/api/me");
  own.Header.Set("Referer", "vestrel://app/");
  own.Header.Set(kForeignInitiatorHeader, "1");
  // An image of a foreign frame: marked, also on the redirect the shell follows for it.
  Incoming image = get("/found");
  image.Header.Set("Referer", "http://127.0.0.1:8080/");
  image.Header.Set(kForeignInitiatorHeader, "0");
  // A foreign frame's navigation to our origin.
  Incoming frame = navigation(get("/api/x"));
  frame.Header.Set("Sec-Fetch-Site", "cross-site");
  for (auto* in : {&own, &image, &frame}) {
    Recorder w;
    Serve(cfg, *in, w);
  }
  ASSERT_EQ(app.seen.size(), 4u);
  EXPECT_EQ(app.seen[0].foreign, "-");
  EXPECT_EQ(app.seen[1].uri, "/found");
  EXPECT_EQ(app.seen[1].foreign, "1");
  EXPECT_EQ(app.seen[2].uri, "/next");
  EXPECT_EQ(app.seen[2].foreign, "1");
  EXPECT_EQ(app.seen[3].foreign, "1");
}

TEST(Serve, RefusedRequestsNeverReachTheHandler) {
  App app;
  auto cfg = config(app);
  Incoming foreign = post("/api/delete", "all=1");
  foreign.Header.Del(kPageRequestHeader);
  foreign.Header.Set("Referer", "https://evil.example/");
  Recorder w1;
  Serve(cfg, foreign, w1);
  EXPECT_EQ(w1.status, 403);

  Incoming ws = get("/socket");
  ws.Header.Set("Upgrade", "websocket");
  Recorder w2;
  Serve(cfg, ws, w2);
  EXPECT_EQ(w2.status, 501);

  Recorder w3;
  Serve(cfg, Incoming{"GET", "vestrel://apple/", {}, ""}, w3);
  EXPECT_EQ(w3.status, 404);
  EXPECT_TRUE(app.seen.empty());
}

TEST(Serve, HandlerSeesTheRequestAsSent) {
  App app;
  Incoming in = post("/api/save?x=%7C1&y", "a=1&b=%C3%A9");
  in.Header.Set("Origin", "vestrel://app");
  Recorder w;
  Serve(config(app), in, w);
  ASSERT_EQ(app.seen.size(), 1u);
  const Seen& s = app.seen[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.uri, "/api/save?x=%7C1&y");
  EXPECT_EQ(s.host, "app");
  EXPECT_EQ(s.body, "a=1&b=%C3%A9");
  EXPECT_EQ(s.contentLength, 12);
  EXPECT_FALSE(s.hasShellHeaders);
  EXPECT_EQ(w.body, "POST /api/save?x=%7C1&y a=1&b=%C3%A9");
}

// The app answers a page load and a script's request differently while the service is
// away, by Fetch Metadata; where the web view sent none, the shell states what it knows,
// so the app sees the same headers as over HTTP. What the web view sent is kept.
TEST(Serve, HandlerSeesFetchMetadata) {
  struct Case {
    const char* name;
    Incoming in;
    std::vector<std::pair<const char*, const char*>> extra;
    const char* wantMode;
    const char* wantDest;
  } cases[] = {
      {"a navigation", navigation(get("/lessons")), {}, "navigate", "document"},
      {"a form posted as a navigation",
       navigation(post("/answers", "a=1")),
       {},
       "navigate",
       "document"},
      {"fetch with a body",
       post("/api/save", "a=1"),
       {{"Origin", "vestrel://app"}},
       "cors",
       "empty"},
      {"a GET without Origin", get("/api/lessons"), {}, "no-cors", "empty"},
      {"an image",
       get("/pic.png"),
       {{"Accept", "image/webp,image/png,*/*;q=0.8"}},
       "no-cors",
       "image"},
      {"a style sheet", get("/app.css"), {{"Accept", "text/css,*/*;q=0.1"}}, "no-cors", "style"},
      {"sent by the web view",
       get("/api/lessons"),
       {{"Sec-Fetch-Mode", "same-origin"}, {"Sec-Fetch-Dest", "empty"}},
       "same-origin",
       "empty"},
      {"only a destination sent",
       navigation(get("/x")),
       {{"Sec-Fetch-Dest", "iframe"}},
       "",
       "iframe"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    for (auto [name, value] : c.extra) c.in.Header.Set(name, value);
    Recorder w;
    Serve(config(app), c.in, w);
    ASSERT_EQ(app.seen.size(), 1u);
    EXPECT_EQ(app.seen[0].fetchMode, c.wantMode);
    EXPECT_EQ(app.seen[0].fetchDest, c.wantDest);
  }
}

TEST(Serve, OwnScriptsOnlyForGet) {
  App app;
  auto cfg = config(app);
  Recorder runtime, ipc, posted, other;
  Serve(cfg, get("/__vestrel/runtime.js?v=2"), runtime);
  Serve(cfg, get("/__vestrel/ipc.js"), ipc);
  EXPECT_EQ(runtime.body, "/*runtime*/");
  EXPECT_EQ(ipc.body, "/*ipc*/");
  EXPECT_EQ(runtime.sentHeader.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_TRUE(app.seen.empty());

  Serve(cfg, post("/__vestrel/runtime.js", "x"), posted);
  Serve(cfg, get("/__vestrel/other.js"), other);
  ASSERT_EQ(app.seen.size(), 2u);
  EXPECT_EQ(posted.body, "POST /__vestrel/runtime.js x");
}

TEST(Serve, OnlyTheOwnScriptsAreAnsweredFromMemory) {
  struct Case {
    Incoming in;
    bool want;
  };
  Incoming upgrade = get("/__vestrel/runtime.js");
  upgrade.Header.Set("Upgrade", "websocket");
  Incoming foreign = get("/__vestrel/ipc.js");
  foreign.Header.Set("Origin", "https://elsewhere.example");
  Incoming otherOrigin = get("/__vestrel/ipc.js");
  otherOrigin.URI = "vestrel://apple/__vestrel/ipc.js";
  std::vector<Case> cases = {
      {get("/__vestrel/runtime.js"), true},
      {get("/__vestrel/ipc.js?v=2#top"), true},
      {post("/__vestrel/runtime.js", "x"), false},
      {get("/__vestrel/other.js"), false},
      {get("/"), false},
      {upgrade, false},
      {foreign, false},
      {otherOrigin, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnswersFromMemory(c.in), c.want) << c.in.Method << " " << c.in.URI;
  }
  Incoming head = get("/__vestrel/runtime.js");
  head.Method = "HEAD";
  EXPECT_FALSE(AnswersFromMemory(head));
}

TEST(Serve, StartPagesGetTheScripts) {
  struct Case {
    const char* path;
    int status;
    bool scripts;
  } cases[] = {
      {"/", 200, true},         {"/docs/index.html", 200, true},
      {"/plain/", 200, false},   // not HTML
      {"/gzip/", 200, false},    // cannot be edited as stored
      {"/broken/", 500, false},  // passes as it is
      {"/missing/", 404, true},  // the shell's own page
      {"/other", 200, false},    // not a start page
  };
  for (const auto& c : cases) {
    App app;
    Recorder w;
    Serve(config(app), get(c.path), w);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.body.find(kScriptTags) != std::string::npos, c.scripts) << c.path << ": " << w.body;
    if (c.scripts) {
      EXPECT_EQ(w.sentHeader.Get("Content-Length"), std::to_string(w.body.size())) << c.path;
    }
  }
  App app;
  Recorder w;
  Serve(config(app), get("/"), w);
  EXPECT_EQ(w.body, "<!doctype html><html><head>" + std::string(kScriptTags) +
                        "<title>t</title></head><body>hi</body></html>");
}

TEST(Serve, ShellErrorPageLeadsHome) {
  App app;
  Recorder w;
  Serve(config(app), get("/missing/"), w);
  EXPECT_EQ(w.status, 404);
  EXPECT_NE(w.body.find("<h1>Страница не найдена</h1>"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("href=\"/\">На главную</a>"), std::string::npos) << w.body;
}

TEST(Serve, FragmentNeverReachesTheHandler) {
  App app;
  Recorder w;
  Serve(config(app), get("/other#i3"), w);
  ASSERT_FALSE(app.seen.empty());
  EXPECT_EQ(app.seen.back().uri, "/other");
}

TEST(Serve, HeadOfStartPageIsNotRecorded) {
  App app;
  Recorder w;
  Serve(config(app), Incoming{"HEAD", "vestrel://app/", {}, ""}, w);
  EXPECT_EQ(w.body.find(kScriptTags), std::string::npos);
}

TEST(InsertScripts, WhereTheParserOpensTheHead) {
  const std::string t(kScriptTags);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<html><head><title>", "<html><head>" + t + "<title>"},
      {"<HTML><HEAD lang=ru><TITLE>", "<HTML><HEAD lang=ru>" + t + "<TITLE>"},
      {"<html><body><header>x</header>", "<html>" + t + "<body><header>x</header>"},
      {"<!DOCTYPE html><p>x", "<!DOCTYPE html>" + t + "<p>x"},
      {"just text", t + "just text"},
      {"", t},
  };
  for (const auto& c : cases) EXPECT_EQ(InsertScriptsAtHeadStart(c.in), c.want) << c.in;
}

TEST(Serve, StreamsWritesAsTheyCome) {
  App app;
  Recorder w;
  Serve(config(app), get("/stream"), w);
  EXPECT_EQ(w.writes, (std::vector<std::string>{"one", "two"}));
}

TEST(Serve, FollowsRedirectsOnOurOrigin) {
  struct Case {
    const char* name;
    Incoming in;
    std::vector<std::string> handlerSaw;  // method and URI of each request
    std::string finalURL;
    std::string body;
  } cases[] = {
      {"303 after POST turns into GET without body",
       post("/login", "user=a"),
       {"POST /login", "GET /home?from=login"},
       "vestrel://app/home?from=login",
       "GET /home?from=login "},
      {"307 keeps method and body",
       post("/keep", "k=1"),
       {"POST /keep", "POST /echo"},
       "vestrel://app/echo",
       "POST /echo k=1"},
      {"relative location",
       get("/found"),
       {"GET /found", "GET /next"},
       "vestrel://app/next",
       "GET /next "},
  };
  for (auto& c : cases) {
    App app;
    Recorder w;
    Serve(config(app), c.in, w);
    std::vector<std::string> saw;
    for (const auto& s : app.seen) saw.push_back(s.method + " " + s.uri);
    EXPECT_EQ(saw, c.handlerSaw) << c.name;
    EXPECT_EQ(w.status, 200) << c.name;
    EXPECT_EQ(w.sentHeader.Get(kFinalURLHeader), c.finalURL) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
  }
  // A body-less GET carries no body headers either.
  App app;
  Recorder w;
  Serve(config(app), post("/login", "user=a"), w);
  EXPECT_EQ(app.seen.at(1).contentType, "");
}

TEST(Serve, RedirectsTheShellLeavesAlone) {
  {
    App app;
    Recorder w;
    Serve(config(app), get("/away"), w);  // another origin: the page sees the redirect
    EXPECT_EQ(w.status, 302);
    EXPECT_EQ(w.sentHeader.Get("Location"), "https://example.com/x");
    EXPECT_EQ(w.body, "moved");
  }
  {
    App app;
    Incoming in = get("/login");
    in.Header.Set(kRedirectModeHeader, "manual");
    Recorder w;
    Serve(config(app), in, w);
    EXPECT_EQ(w.status, 303);
    ASSERT_EQ(app.seen.size(), 1u);
    EXPECT_FALSE(app.seen[0].hasShellHeaders);  // the shell's headers stay the shell's
  }
  {
    App app;
    Recorder w;
    Serve(config(app), get("/loop"), w);
    EXPECT_TRUE(w.aborted);  // a network error, as in a browser
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(app.seen.size(), size_t(kMaxRedirects) + 1);
  }
}

TEST(Serve, RedirectedNavigationEndsOnTheTarget) {
  struct Case {
    Incoming in;
    std::string target;
  } cases[] = {
      {navigation(post("/login", "user=a")), "vestrel://app/home?from=login"},
      {navigation(get("/old/")), "vestrel://app/home?from=login"},  // a start page moved
      {navigation(get("/to?next=%2Fa%3Fb%23c")), "vestrel://app/a?b#c"},
      {navigation(get("/to?next=vestrel%3A%2F%2Fapp%2Fx")), "vestrel://app/x"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in.URI);
    App app;
    std::vector<std::string> opened;
    ServeConfig cfg = config(app);
    cfg.OpenExternal = [&](const std::string& url, const std::string&) { opened.push_back(url); };
    Recorder w;
    Serve(cfg, c.in, w);
    EXPECT_EQ(app.seen.size(), 1u);  // the web view itself loads the target
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.body, NavigationRedirectPage(c.target));
    EXPECT_NE(w.body.find("location.replace(\"" + c.target + "\")"), std::string::npos);
    EXPECT_TRUE(opened.empty());
  }
  // A target cannot end the script element early.
  EXPECT_EQ(NavigationRedirectPage("/x</script><script>alert(1)").find("</script><script>"),
            std::string::npos);
}

// A Location that leaves our origin never becomes script or a document in the window: web
// pages elsewhere open in the browser with the window left where it was, everything else
// gets the shell's error page. Otherwise any open redirect of the service would run script
// with the app's rights.
TEST(Serve, RedirectedNavigationNeverLeavesOurOriginInTheWindow) {
  struct Case {
    const char* location;  // escaped for the query
    const char* opened;    // what goes to the browser, or nullptr: refused
  } cases[] = {
      {"https%3A%2F%2Fexample.com%2Fx", "https://example.com/x"},
      {"http%3A%2F%2Fexample.com", "http://example.com"},
      {"%2F%2Fexample.com%2Fy", nullptr},  // our scheme, another host
      {"javascript%3Aalert(1)", nullptr},
      {"JavaScript%3Avestrel.bindings.main.App.ReadFileAsBase64('%2Fetc%2Fpasswd')", nullptr},
      {"%20javascript%3Aalert(1)", nullptr},
      {"data%3Atext%2Fhtml%2C%3Cscript%3Ealert(1)%3C%2Fscript%3E", nullptr},
      {"file%3A%2F%2F%2Fetc%2Fpasswd", nullptr},
      {"blob%3Avestrel%3A%2F%2Fapp%2F1", nullptr},
      {"https%3A%2F%2Fuser%3Apass%40example.com%2F", nullptr},
      {"vestrel%3A%2F%2Fuser%40app%2F", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    App app;
    std::vector<std::string> opened;
    ServeConfig cfg = config(app);
    cfg.OpenExternal = [&](const std::string& url, const std::string&) { opened.push_back(url); };
    Recorder w;
    Serve(cfg, navigation(get(std::string("/to?next=") + c.location)), w);
    EXPECT_EQ(w.body.find("location.replace"), std::string::npos) << w.body;
    EXPECT_EQ(w.body.find("javascript"), std::string::npos) << w.body;
    std::string opens = c.opened ? c.opened : "";
    if (opens.starts_with("http")) {
      EXPECT_EQ(w.status, 204);
      EXPECT_EQ(w.body, "");
      EXPECT_EQ(opened, std::vector<std::string>{opens});
    } else {
      EXPECT_EQ(w.status, 404);
      EXPECT_NE(w.body.find("Страница не найдена"), std::string::npos);
      EXPECT_TRUE(opened.empty());
    }
  }
}

// The page script hands a form's bytes over, then navigates with the token it got back.
std::string stashForm(const ServeConfig& cfg, std::string action, std::string body) {
  Incoming in = post(std::string(kFormPath), std::move(body));
  in.Header.Set("Content-Type", "multipart/form-data; boundary=b");
  in.Header.Set(kFormActionHeader, std::move(action));
  Recorder w;
  Serve(cfg, in, w);
  EXPECT_EQ(w.status, 200);
  return w.body;
}

Incoming submitToken(const std::string& token) {
  Incoming in = navigation(post(std::string(kFormPath) + "/" + token, ""));
  in.Header.Del(kPageRequestHeader);
  in.Header.Set("Origin", "vestrel://app");
  return in;
}

TEST(Serve, PlainFormUploadIsReplayedToItsAction) {
  App app;
  auto cfg = config(app);
  std::string token = stashForm(cfg, "/login?next=1", "--b\r\nfile bytes\r\n--b--\r\n");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(app.seen.empty());  // nothing reaches the app before the navigation

  Recorder w;
  Serve(cfg, submitToken(token), w);
  ASSERT_EQ(app.seen.size(), 1u);
  EXPECT_EQ(app.seen[0].method, "POST");
  EXPECT_EQ(app.seen[0].uri, "/login?next=1");
  EXPECT_EQ(app.seen[0].contentType, "multipart/form-data; boundary=b");
  EXPECT_EQ(app.seen[0].body, "--b\r\nfile bytes\r\n--b--\r\n");
  // The action answered with a redirect: the navigation ends on its target.
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body, NavigationRedirectPage("vestrel://app/home?from=login"));

  Recorder again;
  Serve(cfg, submitToken(token), again);  // one shot: a reload cannot post it twice
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(app.seen.size(), 1u);
}

TEST(Serve, ReplayedFormPageShowsTheActionAsItsAddress) {
  App app;
  auto cfg = config(app);
  Recorder w;
  Serve(cfg, submitToken(stashForm(cfg, "/upload-page", "x")), w);
  EXPECT_EQ(w.body,
            "<html><head><script>history.replaceState(history.state,\"\","
            "\"vestrel://app/upload-page\"+location.hash)</script><title>saved x</title></head>"
            "</html>");
}

// The ticket addresses a page of the shell goes on to, in the order they appear.
std::vector<std::string> ticketsIn(const std::string& page) {
  std::vector<std::string> found;
  for (size_t at = 0; (at = page.find("\"vestrel://app/__vestrel/", at)) != std::string::npos;) {
    size_t end = page.find('"', at + 1);
    found.push_back(page.substr(at + 1 + kOrigin.size(), end - at - 1 - kOrigin.size()));
    at = end;
  }
  return found;
}

Incoming withReferer(Incoming in, const char* referer) {
  if (*referer) in.Header.Set("Referer", referer);
  return in;
}

// A navigation cannot show whose it is; the window's own are plain, a frame's take a
// ticket its ancestors decide, and a redirect goes on under the verdict of its start.
TEST(Serve, NavigationsKeepTheirVerdictAcrossHops) {
  App app;
  ServeConfig cfg = config(app);
  cfg.Navigations = std::make_shared<Tickets>();
  std::vector<std::string> opened;
  cfg.OpenExternal = [&](const std::string& url, const std::string&) { opened.push_back(url); };
  auto serve = [&](Incoming in) {
    Recorder w;
    Serve(cfg, std::move(in), w);
    return w;
  };

  // The window's own navigation, and one that another origin's page started at the top.
  serve(navigation(get("/page")));
  serve(navigation(withReferer(get("/page"), "https://evil.example/")));
  ASSERT_EQ(app.seen.size(), 2u);
  EXPECT_EQ(app.seen[0].foreign, "-");
  EXPECT_EQ(app.seen[1].foreign, "1");

  // A frame first gets the proof page; the handler is not asked.
  Recorder proof = serve(navigation(get("/__vestrel/frame/docs/index.html?x=1")));
  EXPECT_EQ(app.seen.size(), 2u);
  EXPECT_EQ(proof.sentHeader.Get("Cache-Control"), "no-store");
  EXPECT_EQ(proof.sentHeader.Get("Referrer-Policy"), "no-referrer");
  auto paths = ticketsIn(proof.body);
  ASSERT_EQ(paths.size(), 2u) << proof.body;
  EXPECT_TRUE(paths[0].starts_with("/__vestrel/go/"));
  EXPECT_TRUE(paths[1].starts_with("/__vestrel/away/"));

  struct Case {
    const char* name;
    std::string path;
    std::string seenURI;  // empty: the handler is not asked
    std::string foreign;
    bool replay, sandboxed;
  };
  const Case cases[] = {
      {"ours: with the session, at the document's address", paths[0], "/docs/index.html?x=1", "-",
       true, false},
      {"another origin's frame: without it, sandboxed, at the ticket's address", paths[1],
       "/docs/index.html?x=1", "1", false, true},
      {"a ticket is good once", paths[0], "", "", false, false},
      {"a made-up ticket", "/__vestrel/go/0123", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = app.seen.size();
    Recorder w = serve(navigation(get(c.path)));
    if (c.seenURI.empty()) {
      EXPECT_EQ(app.seen.size(), before);
      EXPECT_EQ(w.status, 404);
      continue;
    }
    ASSERT_EQ(app.seen.size(), before + 1);
    EXPECT_EQ(app.seen.back().uri, c.seenURI);
    EXPECT_EQ(app.seen.back().foreign, c.foreign);
    EXPECT_EQ(w.sentHeader.Get("Content-Security-Policy") == "sandbox", c.sandboxed);
    EXPECT_EQ(w.body.find("replaceState") != std::string::npos, c.replay) << w.body;
  }
  // What a redeemed ticket stood for stays known for a file fetched again.
  ASSERT_TRUE(cfg.Navigations->Redeemed(paths[1]));
  EXPECT_FALSE(cfg.Navigations->Redeemed(paths[1])->Ours);
  EXPECT_EQ(cfg.Navigations->VerdictOf("/page"), std::optional<bool>(false));

  // An open redirect of the service launders nothing: each chain ends as it began.
  for (const char* referer : {"", "https://evil.example/"}) {
    SCOPED_TRACE(referer);
    const bool foreign = *referer != 0;
    Recorder hop = serve(navigation(withReferer(get("/to?next=%2Fapi%2Fx"), referer)));
    auto next = ticketsIn(hop.body);
    ASSERT_EQ(next.size(), 1u) << hop.body;
    EXPECT_TRUE(next[0].starts_with(foreign ? "/__vestrel/away/" : "/__vestrel/go/"));
    serve(navigation(get(next[0])));
    EXPECT_EQ(app.seen.back().uri, "/api/x");
    EXPECT_EQ(app.seen.back().foreign, foreign ? "1" : "-");
    // Nor does one elsewhere open the browser for another origin's page.
    Recorder away = serve(navigation(withReferer(get("/away"), referer)));
    EXPECT_EQ(away.status, 204);
    EXPECT_EQ(opened.size(), 1u);
  }
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/x"});

  // A redirect's fragment goes with its ticket, and the document takes it back.
  Recorder hashed = serve(navigation(get("/to?next=%2Fdocs%2Findex.html%23part")));
  auto withHash = ticketsIn(hashed.body);
  ASSERT_EQ(withHash.size(), 1u) << hashed.body;
  ASSERT_TRUE(withHash[0].ends_with("#part")) << withHash[0];
  Recorder landed = serve(navigation(get(withHash[0].substr(0, withHash[0].find('#')))));
  EXPECT_NE(landed.body.find("\"vestrel://app/docs/index.html\"+location.hash"), std::string::npos)
      << landed.body;

  // A verdict the backend gives (a file fetched again) outweighs the request's fields.
  Incoming refetch = get("/file");
  refetch.Ours = false;
  serve(refetch);
  EXPECT_EQ(app.seen.back().foreign, "1");
}

TEST(Tickets, PathsAndProof) {
  for (auto [path, is] :
       std::initializer_list<std::pair<const char*, bool>>{{"/__vestrel/frame/x", true},
                                                           {"/__vestrel/frame", true},
                                                           {"/__vestrel/go/ab", true},
                                                           {"/__vestrel/away/ab", true},
                                                           {"/__vestrel/go", false},
                                                           {"/__vestrel/going/ab", false},
                                                           {"/__vestrel/runtime.js", false},
                                                           {"/x/__vestrel/go/ab", false}}) {
    EXPECT_EQ(IsTicketPath(path), is) << path;
  }
  // Addresses cannot end the proof page's script early.
  std::string page = FrameProofPage("/x</script><b>", "/y");
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
  EXPECT_NE(page.find("location.replace"), std::string::npos);
}

TEST(FormStash, KeepsOnlyTheLastFew) {
  FormStash stash;
  std::vector<std::string> tokens;
  for (size_t i = 0; i < FormStash::kKept + 1; ++i) tokens.push_back(stash.Put({"/f", "t", "b"}));
  EXPECT_FALSE(stash.Take(tokens[0]));  // the oldest made room
  EXPECT_TRUE(stash.Take(tokens[1]));
  EXPECT_FALSE(stash.Take(tokens[1]));
  EXPECT_FALSE(stash.Take("not-a-token"));
}

TEST(Redirect, MethodAndBodyRules) {
  struct Case {
    int status;
    const char* method;
    const char* want;
    bool keepBody;
  } cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "PUT", "GET", false},  {303, "HEAD", "HEAD", true}, {301, "PUT", "PUT", true},
      {302, "GET", "GET", true},   {307, "POST", "POST", true}, {308, "DELETE", "DELETE", true},
  };
  for (const auto& c : cases) {
    auto r = MethodAfterRedirect(c.status, c.method);
    EXPECT_EQ(r.Method, c.want) << c.status << " " << c.method;
    EXPECT_EQ(r.KeepBody, c.keepBody) << c.status << " " << c.method;
  }
}

TEST(Serve, ThrowingHandler) {
  App app;
  Recorder early, late;
  Serve(config(app), get("/throw-early"), early);
  EXPECT_EQ(early.status, 500);
  Serve(config(app), get("/throw-late"), late);
  EXPECT_EQ(late.body, "partial");
  EXPECT_TRUE(late.aborted);  // a half answer must not pass for a whole one
}

// Not a failure: the backend serves the request again where it may wait, so nothing may be
// answered in its place, a start page's or a script's alike.
TEST(Serve, AnAnswerNotAtHandLeavesUnanswered) {
  App app;
  for (const char* path : {"/not-at-hand", "/not-at-hand/"}) {
    Recorder w;
    EXPECT_THROW(Serve(config(app), get(path), w), http::WouldWait) << path;
    EXPECT_EQ(w.status, 0) << path;
    EXPECT_TRUE(w.body.empty()) << path;
    EXPECT_FALSE(w.aborted) << path;
  }
}

// A ticket is spent by the attempt that answers, not by one that must be made again where
// waiting is allowed.
TEST(Serve, AnAttemptWithoutWaitingSpendsATicketOnlyWhenItAnswers) {
  App app;
  ServeConfig cfg = config(app);
  cfg.Navigations = std::make_shared<Tickets>();
  const std::string later = cfg.Navigations->Issue({"/not-at-hand", true, false});
  const std::string now = cfg.Navigations->Issue({"/page", true, false});
  {
    http::NoWaitScope noWait;
    Recorder w;
    EXPECT_THROW(Serve(cfg, navigation(get(later)), w), http::WouldWait);
    Recorder at;
    Serve(cfg, navigation(get(now)), at);
    EXPECT_EQ(at.status, 200);
  }
  EXPECT_TRUE(cfg.Navigations->Peek(later).has_value());
  EXPECT_FALSE(cfg.Navigations->Peek(now).has_value());
  EXPECT_TRUE(cfg.Navigations->Redeemed(now).has_value());
}

TEST(RequestURI, OnlyOurOrigin) {
  struct Case {
    const char* uri;
    std::optional<std::string> want;
  } cases[] = {
      {"vestrel://app", "/"},
      {"vestrel://app/", "/"},
      {"vestrel://app?x=1", "/?x=1"},
      {"vestrel://app/a/b?c", "/a/b?c"},
      {"vestrel://apple/", std::nullopt},
      {"vestrel://app:8080/", std::nullopt},
      {"https://app/", std::nullopt},
      // The fragment never reaches the handler, wherever it starts.
      {"vestrel://app/assets/icons.svg#i3", "/assets/icons.svg"},
      {"vestrel://app/a?q=1#top", "/a?q=1"},
      {"vestrel://app#x", "/"},
      {"vestrel://app/#", "/"},
      {"vestrel://app/a%23b", "/a%23b"},  // an escaped # is part of the path
      {"vestrel://apple#x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestURIOf(c.uri), c.want) << c.uri;
}

}  // namespace
}  // namespace vestrel::shell
