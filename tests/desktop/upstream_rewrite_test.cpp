// What the backend receives from the router, and what the web view gets back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "apps/desktop/assets.h"
#include "apps/desktop/jar.h"
#include "apps/desktop/proxy.h"
#include "platform/http/server.h"
#include "platform/shell/identity.h"
#include "tests/support/recorder.h"
#include "tests/support/test_log.h"

namespace vestrel::desktop {
namespace {

namespace fs = std::filesystem;

const auto& kLogDir = testing::TestLogDir();

// Remembers each request's headers; answers with the headers the test scripts by path.
class Backend {
 public:
  using Script = std::function<void(http::ResponseWriter&, const http::Request&)>;
  // The script runs before "ok" is written, so it can still set headers and a status. With no
  // script the answer is a plain "ok".
  explicit Backend(Script script = {})
      : script_(std::move(script)), server_([this](http::ResponseWriter& w, http::Request& r) {
          {
            std::lock_guard lock(mu_);
            // Stores a copy, which stays usable after the handler has returned.
            seen_.push_back(r);
          }
          if (script_) script_(w, r);
          (void)w.Write("ok");
        }) {
    port_ = *server_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(server_.Start());
  }
  ~Backend() { server_.Shutdown(std::chrono::seconds(1)); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Origin() const { return "http://" + Host(); }
  // Needs at least one earlier request, since back() on an empty vector is undefined. The copy
  // lets a test keep one request while it sends the next.
  http::Request Last() {
    std::lock_guard lock(mu_);
    return seen_.back();
  }

 private:
  Script script_;
  std::mutex mu_;
  std::vector<http::Request> seen_;
  // Placed after the script, the mutex and the list that its handler uses, so it is destroyed
  // before them.
  http::Server server_;
  uint16_t port_ = 0;
};

// A router that believes the backend is up, so requests are forwarded unless the tree answers. The
// jar is passed as a plain pointer: the caller keeps it alive as long as the handler, and null
// means no jar.
http::Handler router(const std::string& url, SessionJar* jar) {
  auto tree = *http::EmbeddedTree(embeddedAssets()).Sub("frontend/dist");
  return *NewBackendProxyHandler(
      tree, url, [] { return true; }, jar);
}

// Sends one request as the web view would. Headers are added, not set, so a name given twice
// arrives as two values. The client address is deliberately not loopback, so it would stand out if
// it were passed on to the backend.
testing::Recorder get(const http::Handler& h, const std::string& target,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  testing::Recorder w;
  http::Request r;
  r.RequestURI = target;
  r.Target = *http::ParseRequestURI(target);
  r.Host = "app";
  r.RemoteAddr = "10.1.2.3:5555";
  for (auto& [k, v] : headers) r.Header.Add(k, v);
  h(w, r);
  return w;
}

TEST(UpstreamRequest, WhatTheBackendReceives) {
  Backend backend;
  auto h = router(backend.Origin(), nullptr);
  get(h, "/page?x=1",
      {{"Origin", "http://127.0.0.1:25000"},
       {"Origin", "http://127.0.0.1:9"},
       {"Referer", "http://127.0.0.1:25000/a%20b/c?q=1&r=%2F#frag"},
       {"Cookie", "webview=1"},
       {"X-Forwarded-For", "1.2.3.4"},
       {"X-Forwarded-Host", "app"},
       {"X-Forwarded-Proto", "vestrel"},
       {"X-Real-Ip", "1.2.3.4"},
       {"Forwarded", "for=1.2.3.4"},
       {"X-Vestrel-Shell", "page-made-up"},
       {"User-Agent", "WebView/1"},
       {"Accept-Language", "ru"}});
  // Taken after get has returned, by which time the backend has recorded the request.
  http::Request r = backend.Last();
  EXPECT_EQ(r.RequestURI, "/page?x=1");
  EXPECT_EQ(r.Host, backend.Host());
  // Two Origin values went in and exactly one comes out, naming the backend. The whole list is
  // compared, because Get alone could hide a second value.
  EXPECT_EQ(*r.Header.Values("Origin"), std::vector<std::string>{backend.Origin()});
  // Only the origin part changes. The escapes "%20" and "%2F" stay as they were written, and the
  // fragment is dropped.
  EXPECT_EQ(r.Header.Get("Referer"), backend.Origin() + "/a%20b/c?q=1&r=%2F");
  // The value the page made up is replaced, not joined by a second one, so a page cannot choose
  // what the backend reads here.
  EXPECT_EQ(*r.Header.Values("X-Vestrel-Shell"), std::vector<std::string>{"perch"});
  EXPECT_EQ(r.Header.Get("User-Agent"), "WebView/1");
  EXPECT_EQ(r.Header.Get("Accept-Language"), "ru");
  for (const char* gone : {"Cookie", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto",
                           "X-Real-Ip", "Forwarded"})
    EXPECT_FALSE(r.Header.Has(gone)) << gone;

  // Nothing the web view did not send is added, and the proxy adds no client address.
  get(h, "/bare");
  // Last() returned a copy, so it has to be asked again for the second request.
  r = backend.Last();
  for (const char* absent : {"Origin", "Referer", "Cookie", "User-Agent", "X-Forwarded-For"})
    EXPECT_FALSE(r.Header.Has(absent)) << absent;
  EXPECT_EQ(r.Header.Get("X-Vestrel-Shell"), "perch");
}

TEST(UpstreamRequest, Rebase) {
  const std::string o = "https://school.example";
  struct Case {
    const char* referer;
    std::string want;
  } cases[] = {
      {"http://127.0.0.1:25000/", o + "/"},
      {"http://127.0.0.1:25000", o + "/"},
      {"http://127.0.0.1:25000/a%20b/c?q=1#frag", o + "/a%20b/c?q=1"},
      {"?only=query", o + "/?only=query"},
      {"http://127.0.0.1:25000/path?", o + "/path"},
      {"http://user@127.0.0.1:25000/x", o + "/x"},
      {"http://127.0.0.1:25000/bad%zz", o + "/"},
      {"/relative/p", o + "/relative/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(rebase(c.referer, o), c.want) << c.referer;
}

// A Location loses the backend's origin only when the text ends there or goes on with "/". That is
// why port 80801 stays, although its URL begins with the same characters as the origin, and so
// does an origin followed directly by a query. The first value decides: if it matches, it replaces
// the whole list, otherwise the list is left alone. HX-Redirect differs in one case, as the bare
// origin stays unchanged.
TEST(UpstreamResponse, RedirectTargets) {
  const std::string o = "http://127.0.0.1:8080";
  struct Case {
    const char* name;
    std::vector<std::string> location, hx;
    std::vector<std::string> wantLocation, wantHx;
  } cases[] = {
      {"origin alone", {o}, {}, {"/"}, {}},
      {"origin slash", {o + "/"}, {}, {"/"}, {}},
      {"path query fragment", {o + "/a/b?c=d#e"}, {}, {"/a/b?c=d#e"}, {}},
      {"origin then query", {o + "?x=1"}, {}, {o + "?x=1"}, {}},
      {"other host", {"http://evil.example/x"}, {}, {"http://evil.example/x"}, {}},
      {"same origin path", {"http://127.0.0.1:8080/x"}, {}, {"/x"}, {}},
      {"other port", {"http://127.0.0.1:80801/x"}, {}, {"http://127.0.0.1:80801/x"}, {}},
      {"scheme case", {"HTTP://127.0.0.1:8080/x"}, {}, {"HTTP://127.0.0.1:8080/x"}, {}},
      {"relative", {"/next"}, {}, {"/next"}, {}},
      {"network path", {"//127.0.0.1:8080/x"}, {}, {"//127.0.0.1:8080/x"}, {}},
      {"two values", {o + "/first", o + "/second"}, {}, {"/first"}, {}},
      {"first value foreign", {"https://x/", o + "/y"}, {}, {"https://x/", o + "/y"}, {}},
      {"hx path", {}, {o + "/lesson/3"}, {}, {"/lesson/3"}},
      {"hx origin alone", {}, {o}, {}, {o}},
      {"hx other host", {}, {"http://x/y"}, {}, {"http://x/y"}},
  };
  for (const auto& c : cases) {
    http::Response resp;
    resp.Status = 302;
    for (auto& v : c.location) resp.Header.Add("Location", v);
    for (auto& v : c.hx) resp.Header.Add("HX-Redirect", v);
    rewriteUpstreamResponse(resp, o, nullptr);
    // Values gives a null pointer for a header that is absent. Turning that into an empty list
    // lets a row with nothing expected also prove that no header was invented.
    auto values = [&](const char* n) {
      auto* v = resp.Header.Values(n);
      return v ? *v : std::vector<std::string>{};
    };
    EXPECT_EQ(values("Location"), c.wantLocation) << c.name;
    EXPECT_EQ(values("HX-Redirect"), c.wantHx) << c.name;
  }
  // With the host in other letter case, only an exact byte match counts.
  http::Response upper;
  upper.Header.Set("Location", "http://School.example/x");
  rewriteUpstreamResponse(upper, "http://school.example", nullptr);
  EXPECT_EQ(upper.Header.Get("Location"), "http://School.example/x");
}

// Each test gets its own directory, so a session file saved by one cannot be loaded by another.
class JarFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the trailing XXXXXX in place.
    char tmpl[] = "/tmp/vestrel-jar-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(JarFixture, CookiesGoToTheJarAndComeBackOnTheRedirect) {
  Backend backend([](http::ResponseWriter& w, const http::Request& r) {
    if (r.Target.Path == "/login") {
      w.Header().Add("Set-Cookie", "session=abc; Path=/; Max-Age=3600; HttpOnly");
      w.Header().Add("Set-Cookie", "theme=light; Domain=school.example; Secure; SameSite=None");
      // Has no name before "=", so it must appear neither in the answer nor in a later request.
      w.Header().Add("Set-Cookie", "=broken");
      // Uses the Host the backend received, which is its own address, so the router recognises the
      // redirect as its own and shortens it to "/home".
      w.Header().Set("Location", "http://" + r.Host + "/home");
      w.WriteHeader(302);
    }
  });
  // The file does not exist yet; the login below brings it into being. The jar is declared before
  // the handler, which holds a bare pointer to it.
  auto jar = OpenSessionJar((dir / "session.json").string());
  auto h = router(backend.Origin(), jar.get());

  auto login = get(h, "/login", {{"Cookie", "webview=1"}});
  EXPECT_EQ(login.status, 302);
  // The HttpOnly one stays in the jar; the one pages may see goes on to the web view as a
  // cookie of our origin, and the web view learns the new session's name.
  EXPECT_EQ(*login.sentHeader.Values("Set-Cookie"),
            (std::vector<std::string>{"theme=light", AccountCookieLine(jar->AccountKey())}));
  // The cookie naming the account comes last, after those the backend set for pages.
  EXPECT_TRUE(login.sentHeader.Values("Set-Cookie")
                  ->back()
                  .starts_with(std::string(shell::kAccountCookie) + "="));
  EXPECT_EQ(login.sentHeader.Get("Location"), "/home");
  // The web view's own cookie went with the request; the jar had none yet.
  EXPECT_EQ(backend.Last().Header.Get("Cookie"), "webview=1");

  // The web view sends what pages may see (the shell's own cookies stay behind); the jar
  // adds what they may not.
  get(h, "/home",
      {{"Cookie", "theme=light; " + std::string(shell::kAccountCookie) + "=x; " +
                      std::string(shell::kDoorCookie) + "=y"}});
  // The jar's cookie comes first, then the web view's. "session" was never shown to the web view,
  // so it can only have come from the jar.
  EXPECT_EQ(backend.Last().Header.Get("Cookie"), "session=abc; theme=light");
  EXPECT_TRUE(fs::exists(dir / "session.json"));

  // No jar: the backend's cookies are lost, and none are sent.
  auto noJar = router(backend.Origin(), nullptr);
  auto again = get(noJar, "/login");
  EXPECT_FALSE(again.sentHeader.Has("Set-Cookie"));
  get(noJar, "/home");
  EXPECT_FALSE(backend.Last().Header.Has("Cookie"));
}

// The shell marks what a document of another origin makes: such a request acts as nobody,
// and what its answer sets does not reach the user's session either.
TEST_F(JarFixture, ForeignDocumentsNeitherUseNorChangeTheSession) {
  // Three answers that would each leave a trace in the jar if they got there: one sets the
  // session, one deletes it with Max-Age=0, and one replaces its value.
  Backend backend([](http::ResponseWriter& w, const http::Request& r) {
    if (r.Target.Path == "/login")
      w.Header().Add("Set-Cookie", "sid=mine; Path=/; Max-Age=3600; HttpOnly");
    if (r.Target.Path == "/logout") w.Header().Add("Set-Cookie", "sid=; Path=/; Max-Age=0");
    if (r.Target.Path == "/as") w.Header().Add("Set-Cookie", "sid=attacker; Path=/; Max-Age=3600");
  });
  auto jar = OpenSessionJar((dir / "session.json").string());
  auto h = router(backend.Origin(), jar.get());
  // The presence of this header is what separates the foreign requests below from the plain ones.
  const std::pair<std::string, std::string> mark{std::string(shell::kForeignInitiatorHeader), "1"};
  get(h, "/login");

  auto foreignAnswer = get(h, "/api/me", {mark, {"Cookie", "theme=dark"}});
  // Neither the jar's session nor the "theme" cookie the web view itself sent goes along.
  EXPECT_FALSE(backend.Last().Header.Has("Cookie"));
  // The mark is for the router and is removed before forwarding.
  EXPECT_FALSE(backend.Last().Header.Has(shell::kForeignInitiatorHeader));
  EXPECT_EQ(foreignAnswer.status, 200);
  get(h, "/logout", {mark});
  get(h, "/as", {mark});
  EXPECT_FALSE(backend.Last().Header.Has("Cookie"));

  get(h, "/api/me");
  // Still the first value: had the foreign logout reached the jar there would be no cookie, and
  // after the foreign "/as" it would be another one.
  EXPECT_EQ(backend.Last().Header.Get("Cookie"), "sid=mine");
  EXPECT_FALSE(backend.Last().Header.Has(shell::kForeignInitiatorHeader));
}

// The cookie's path is "/school/api", as the backend sees its own URLs. The jar must therefore be
// asked with the prefix already joined: "/school/api/lessons" falls under that path, while the web
// view's "/api/lessons" would not.
TEST_F(JarFixture, TheJarIsAskedForThePrefixedPath) {
  Backend backend([](http::ResponseWriter& w, const http::Request& r) {
    if (r.Target.Path == "/school/api/login")
      w.Header().Add("Set-Cookie", "t=1; Path=/school/api; HttpOnly");
  });
  auto jar = OpenSessionJar("");
  auto h = router(backend.Origin() + "/school", jar.get());
  get(h, "/api/login");
  get(h, "/api/lessons");
  EXPECT_EQ(backend.Last().RequestURI, "/school/api/lessons");
  EXPECT_EQ(backend.Last().Header.Get("Cookie"), "t=1");
  get(h, "/other");
  // "/school/other" lies outside "/school/api", so the cookie stays in the jar.
  EXPECT_FALSE(backend.Last().Header.Has("Cookie"));
}

}  // namespace
}  // namespace vestrel::desktop
