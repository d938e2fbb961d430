/*
 * Checks how the shell lets a request in and answers it. CheckDoor judges a caller by host, secret
 * cookie and user, and StripDoorCookie takes the secret out of the headers. Serve judges where a
 * request came from, answers for its own scripts, passes other requests to the app's handler and
 * puts script tags into HTML start pages. App plays that handler and notes what reaches it, while
 * a Recorder collects what goes back.
 */
#include "platform/shell/serve.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/body.h"
#include "platform/http/status.h"
#include "platform/http/url.h"
#include "platform/shell/door.h"
#include "platform/shell/html_insert.h"
#include "platform/shell/page_writers.h"
#include "tests/support/recorder.h"

namespace vestrel::shell {
namespace {

using testing::Recorder;

// What the asset handler saw of each request.
struct Seen {
  std::string method, uri, body;
  std::string foreign;  // the value of kForeignInitiatorHeader, "-" when absent
};

// A small app: a few routes that answer the way the cases need.
struct App {
  // In order of arrival. A request that the shell refuses or answers itself leaves no entry, which
  // is how the tests tell who handled it.
  std::vector<Seen> seen;

  http::Handler handler() {
    // The handler holds a pointer to this App, so the App must outlive every request served with
    // it.
    return [this](http::ResponseWriter& w, http::Request& r) {
      std::string body;
      // A request without a body has a null pointer here.
      if (r.Body) body = *http::ReadAll(*r.Body);
      seen.push_back({r.Method, r.RequestURI, body,
                      r.Header.Has(kForeignInitiatorHeader)
                          ? std::string(r.Header.Get(kForeignInitiatorHeader))
                          : "-"});
      const std::string& p = r.Target.Path;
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
      } else if (p == "/throw-early") {
        // Nothing has been written yet, so the shell can still choose the status; /throw-late has
        // already sent a part.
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
  // The two scripts are short and unlike, so a body shows which one was served.
  return ServeConfig{app.handler(), "/*runtime*/", "/*ipc*/", Color{1, 2, 3, 255}};
}

struct Req {
  http::Request r;
  explicit Req(std::string method, std::string target, std::string body = "") {
    r.Method = std::move(method);
    r.RequestURI = target;
    // The routes go by the parsed path, while the handler's record keeps the raw RequestURI. The
    // target must parse, as the result is taken without a check.
    r.Target = *http::ParseRequestURI(target);
    r.Host = "127.0.0.1:25000";
    if (!body.empty()) {
      // The length is read before the body is moved away in the next statement.
      r.ContentLength = static_cast<int64_t>(body.size());
      r.Body = std::make_shared<http::StringBody>(std::move(body));
    }
  }
  // The setters return the object by reference, so a request can be written as one chain.
  Req& site(const char* s) {
    r.Header.Set("Sec-Fetch-Site", s);
    return *this;
  }
  Req& mode(const char* m) {
    r.Header.Set("Sec-Fetch-Mode", m);
    return *this;
  }
  Req& dest(const char* d) {
    r.Header.Set("Sec-Fetch-Dest", d);
    return *this;
  }
};

// A request of one of our pages, as the web view sends it.
Req get(std::string path) {
  // The chain ends in a reference to a temporary that lives only until this statement ends;
  // std::move makes the returned Req take over its contents before that.
  return std::move(
      Req("GET", std::move(path)).site("same-origin").mode("navigate").dest("document"));
}

void serve(App& app, Req req, Recorder& w) {
  // Each call makes a new config around the same App, so seen gathers the requests of several
  // calls.
  Serve(config(app), req.r, w);
}

TEST(Serve, TheHandlerSeesTheShellsVerdictOnly) {
  App app;
  Recorder a, b, c;
  // A page that says it is foreign is taken at its word; one that says it is ours is not.
  Req own = get("/x");
  // The header counts by being there: the page's 0 reaches the handler as 1.
  own.r.Header.Set(kForeignInitiatorHeader, "0");
  serve(app, std::move(own), a);
  serve(app, std::move(Req("GET", "/y").site("cross-site").mode("no-cors").dest("image")), b);
  serve(app, get("/z"), c);
  ASSERT_EQ(app.seen.size(), 3u);
  EXPECT_EQ(app.seen[0].foreign, "1");
  EXPECT_EQ(app.seen[1].foreign, "1");
  EXPECT_EQ(app.seen[2].foreign, "-");
}

TEST(Serve, AnUnsafeRequestOfAnotherOriginNeverReachesTheHandler) {
  App app;
  Recorder w;
  // The method makes the difference: the cross-site GET of the test above reached the handler with
  // a mark, while this POST is stopped with 403.
  serve(app, Req("POST", "/delete", "x=1").site("cross-site").mode("no-cors").dest("empty"), w);
  EXPECT_EQ(w.status, 403);
  EXPECT_TRUE(app.seen.empty());
}

TEST(Serve, HandlerSeesTheRequestAsSent) {
  App app;
  Recorder w;
  serve(app, Req("PROPFIND", "/a%20b?q=1", "body").site("same-origin").mode("cors"), w);
  ASSERT_EQ(app.seen.size(), 1u);
  EXPECT_EQ(app.seen[0].method, "PROPFIND");
  // The escape is still %20, so the handler gets the target undecoded.
  EXPECT_EQ(app.seen[0].uri, "/a%20b?q=1");
  EXPECT_EQ(app.seen[0].body, "body");
}

TEST(Serve, OwnScripts) {
  App app;
  Recorder runtime, ipc, post;
  serve(app, std::move(Req("GET", "/__vestrel/runtime.js").site("same-origin").mode("no-cors")),
        runtime);
  serve(app, std::move(Req("GET", "/__vestrel/ipc.js").site("cross-site").mode("no-cors")), ipc);
  // The path alone does not make a request the shell's: a POST to the same address goes on to the
  // handler and makes the only entry in seen.
  serve(app, std::move(Req("POST", "/__vestrel/ipc.js", "x").site("same-origin").mode("cors")),
        post);
  EXPECT_EQ(runtime.body, "/*runtime*/");
  // They carry nothing of the user's: loadable anywhere (in a foreign frame their calls
  // reject at once).
  EXPECT_EQ(ipc.body, "/*ipc*/");
  EXPECT_EQ(app.seen.size(), 1u);  // the POST is the service's
}

TEST(Serve, HeadOfStartPageIsNotRecorded) {
  App app;
  Recorder w;
  // A GET of this page would get the script tags. An answer to HEAD has no body, so the insertion
  // must not give it one.
  serve(app, std::move(Req("HEAD", "/").site("same-origin").mode("navigate")), w);
  EXPECT_EQ(w.body.find(kScriptTags), std::string::npos);
}

TEST(Door, LetsInOnlyTheWindow) {
  // The door compares a caller with three things: the secret, the exact host with its port, and
  // the id of the user it must belong to.
  DoorKeys keys{std::string(64, 'a'), "127.0.0.1:25000", 1000};
  const std::string secret = std::string(kDoorCookie) + "=" + keys.Secret;
  struct Case {
    const char* what;
    std::string host;
    std::vector<std::string> cookies;
    // No value means that the caller's user could not be found, and that is refused just like a
    // different user.
    std::optional<uint32_t> uid;
    // Each refused case breaks one condition and keeps the other two right, so the refusal names
    // the check that failed.
    DoorRefusal want;
  } cases[] = {
      {"the window", "127.0.0.1:25000", {"a=1; " + secret + "; b=2"}, 1000, DoorRefusal::LetIn},
      {"the secret in a second Cookie field",
       "127.0.0.1:25000",
       {"a=1", secret},
       1000,
       DoorRefusal::LetIn},
      {"a program without the secret", "127.0.0.1:25000", {}, 1000, DoorRefusal::NoSecret},
      {"a browser page with the service's cookies",
       "127.0.0.1:25000",
       {"session=x"},
       1000,
       DoorRefusal::NoSecret},
      {"a wrong secret",
       "127.0.0.1:25000",
       {std::string(kDoorCookie) + "=" + std::string(64, 'b')},
       1000,
       DoorRefusal::NoSecret},
      {"a secret cut short",
       "127.0.0.1:25000",
       {secret.substr(0, secret.size() - 1)},
       1000,
       DoorRefusal::NoSecret},
      {"an empty secret",
       "127.0.0.1:25000",
       {std::string(kDoorCookie) + "="},
       1000,
       DoorRefusal::NoSecret},
      {"a rebinding name", "evil.example:25000", {secret}, 1000, DoorRefusal::WrongHost},
      {"localhost", "localhost:25000", {secret}, 1000, DoorRefusal::WrongHost},
      {"another port", "127.0.0.1:25001", {secret}, 1000, DoorRefusal::WrongHost},
      {"another user's program with the secret",
       "127.0.0.1:25000",
       {secret},
       1001,
       DoorRefusal::OtherUser},
      {"a peer the socket tables do not show",
       "127.0.0.1:25000",
       {secret},
       std::nullopt,
       DoorRefusal::OtherUser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::HeaderMap h;
    h.Set("Host", c.host);
    // Add keeps the values as separate Cookie fields, and the secret may stand in a later one.
    for (const auto& v : c.cookies) h.Add("Cookie", v);
    EXPECT_EQ(CheckDoor(keys, c.host, h, c.uid), c.want);
  }
  // The Host field must say the same as the request's Host.
  http::HeaderMap both;
  both.Set("Host", "evil.example");
  both.Set("Cookie", secret);
  EXPECT_EQ(CheckDoor(keys, "127.0.0.1:25000", both, 1000u), DoorRefusal::WrongHost);
}

TEST(Door, TheSecretGoesNoFurther) {
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"a=1; __vestrel_door=s; b=2"}, {"a=1; b=2"}},
      {{"__vestrel_door=s"}, {}},
      {{"a=1", "__vestrel_door=s"}, {"a=1"}},
      {{"__vestrel_door=s; __vestrel_door=t;x=y"}, {"x=y"}},
      {{"a=1;;b=2"}, {"a=1; b=2"}},
  };
  for (const auto& c : cases) {
    http::HeaderMap h;
    for (const auto& v : c.in) h.Add("Cookie", v);
    // The door's cookie is cut out wherever it stands, also when it comes twice. The others are
    // joined again with "; ", so "a=1;;b=2" becomes "a=1; b=2", and a field with nothing left is
    // dropped.
    StripDoorCookie(h);
    const auto* got = h.Values("Cookie");
    // Values gives null when no Cookie field is left, which is compared as an empty list.
    EXPECT_EQ(got ? *got : std::vector<std::string>{}, c.out) << c.in[0];
  }
  std::string a = NewDoorSecret(), b = NewDoorSecret();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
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
    serve(app, get(c.path), w);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.body.find(kScriptTags) != std::string::npos, c.scripts) << c.path << ": " << w.body;
    if (c.scripts) {
      // The length must be that of the body after the insertion; for "/" the handler itself had
      // said 999.
      EXPECT_EQ(w.sentHeader.Get("Content-Length"), std::to_string(w.body.size())) << c.path;
    }
  }
  App app;
  Recorder w;
  serve(app, get("/"), w);
  // The whole body is compared, which shows that the tags stand directly after the head tag and
  // that the rest is unchanged.
  EXPECT_EQ(w.body, "<!doctype html><html><head>" + std::string(kScriptTags) +
                        "<title>t</title></head><body>hi</body></html>");
}

TEST(Serve, ShellErrorPageLeadsHome) {
  App app;
  Recorder w;
  serve(app, get("/missing/"), w);
  // The shell writes the page, but the handler's status stays.
  EXPECT_EQ(w.status, 404);
  EXPECT_NE(w.body.find("<h1>Страница не найдена</h1>"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("href=\"/\">На главную</a>"), std::string::npos) << w.body;
}

// Without a head tag the scripts go where a parser would open the head: after the html tag, else
// after the doctype, else at the very start. Tag names match in either case, attributes are
// stepped over, and header is not taken for head.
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
  serve(app, get("/stream"), w);
  // The list of writes is compared, not the joined body, so gathering both parts into one write
  // would fail here.
  EXPECT_EQ(w.writes, (std::vector<std::string>{"one", "two"}));
}

TEST(Serve, ThrowingHandler) {
  App app;
  Recorder early, late;
  // The exception does not leave Serve; it becomes a status, as nothing was sent before it.
  serve(app, get("/throw-early"), early);
  EXPECT_EQ(early.status, 500);
  serve(app, get("/throw-late"), late);
  // The part already written stays as it was, with no error text added to it.
  EXPECT_EQ(late.body, "partial");
  EXPECT_TRUE(late.aborted);  // a half answer must not pass for a whole one
}

}  // namespace
}  // namespace vestrel::shell
