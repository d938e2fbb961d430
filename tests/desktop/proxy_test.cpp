/*
 * Checks how the router chooses between the offline page, the embedded tree and the backend, and
 * what it asks of the watcher on the way. Requests go straight into the handler with a Recorder as
 * their writer, while the backend side uses real loopback sockets, so both ends of a forward can
 * be inspected. The Router struct builds a handler around an availability flag, a call counter and
 * a list of hints that the tests read between requests. The Origin tests and the broken-off page
 * test use the assembled chain instead, where script injection wraps the router and page bodies
 * therefore differ.
 */
#include "apps/desktop/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "apps/desktop/assets.h"
#include "apps/desktop/debug_log.h"
#include "apps/desktop/origin.h"
#include "apps/desktop/runtime_inject.h"
#include "platform/http/server.h"
#include "tests/support/files.h"
#include "tests/support/recorder.h"
#include "tests/support/scripted_backend.h"
#include "tests/support/test_log.h"

namespace vestrel::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path kLogDir = testing::TestLogDir();

std::string logContent() {
  return testing::ReadFile(kLogDir / testing::kLogFileName);
}

// Includes whatever earlier tests in the process logged, so a caller notes the size first and
// looks only at the lines past it.
std::vector<std::string> logMessages() {
  return testing::LogMessages(kLogDir / testing::kLogFileName);
}

// Sub's result is dereferenced unchecked, so the embedded assets must contain frontend/dist.
http::EmbeddedTree distTree() {
  return *http::EmbeddedTree(embeddedAssets()).Sub("frontend/dist");
}

// Read from the same tree the handlers are given, so the expected body follows the page when its
// content changes.
std::string offlinePage() {
  return std::string(*distTree().ReadFile("index.html"));
}

// A backend on loopback that answers "backend <path-and-query>" and remembers what it saw.
class Backend {
 public:
  Backend()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          {
            // The lock covers the record alone; the answer is written after it is released, so
            // Seen() never waits for a socket write.
            std::lock_guard lock(mu_);
            seen_.push_back(r.Method + " " + r.RequestURI);
          }
          w.Header().Set("Content-Type", "text/plain");
          w.WriteHeader(200);
          (void)w.Write("backend " + r.RequestURI);
        }) {
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. URL()
    // depends on the number stored here.
    port_ = *server_.Listen("127.0.0.1", 0);
    // An EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(server_.Start());
  }
  ~Backend() { server_.Shutdown(std::chrono::seconds(1)); }
  std::string URL(std::string_view prefix = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(prefix);
  }
  // Returns a copy made under the lock, so requests arriving later do not change what the test is
  // comparing.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  // Declared after mu_ and seen_, which its handler uses: members are destroyed in reverse order,
  // so the server goes before them.
  http::Server server_;
  uint16_t port_ = 0;
};

// A port on loopback where nothing listens.
uint16_t closedPort() {
  // Binding to port 0 makes the kernel choose a free port, getsockname tells which one, and
  // closing gives it back. The socket never listens, so a connection to that port is refused
  // instead of answered.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // sin_port is in network byte order. Port 8080 is 0x1F90, which a little-endian machine would
  // read as 0x901F, or 36895, without the conversion.
  return ntohs(a.sin_port);
}

// Held through a unique_ptr, so the recorder the handler wrote to is handed to the test without
// being copied or moved.
struct Served {
  testing::Recorder w;
};

// Plays the web view without a socket: the handler runs in the calling thread and the recorder is
// read after it returns. The target must be a valid request URI, since the parse result is
// dereferenced.
std::unique_ptr<Served> serve(const http::Handler& h, std::string method, std::string target,
                              const http::HeaderMap& header = {}) {
  auto s = std::make_unique<Served>();
  http::Request r;
  r.Method = std::move(method);
  // The raw text and the parsed form are both filled in because they differ: "/a%20b" keeps its
  // escape here, while the path in Target is decoded to "/a b". The string is copied, not moved,
  // as the next line still needs it.
  r.RequestURI = target;
  r.Target = *http::ParseRequestURI(target);
  r.Host = "vestrel.localhost";
  r.Header = header;
  h(s->w, r);
  return s;
}

// A handler whose watcher is replaced by fields the test controls. Its callbacks capture this, so
// the object has to stay where it was built; the mutex and the atomics already rule out copies and
// moves.
struct Router {
  explicit Router(const std::string& url) {
    auto h = NewBackendProxyHandler(
        distTree(), url,
        [this] {
          // Counted so that a test can tell whether a request asked about availability at all, and
          // how often.
          ++upCalls;
          return up.load();
        },
        nullptr,
        [this](std::string_view why) {
          std::lock_guard lock(mu);
          hints.emplace_back(why);
        });
    EXPECT_TRUE(h) << (h ? "" : h.error().message);
    // After a failed build the handler stays empty, and the expectation above has already reported
    // why.
    if (h) handler = *h;
  }
  // Takes the hints out as well as returning them, so each call reports just what came in since
  // the one before. The table tests rely on this to check one case at a time.
  std::vector<std::string> Hints() {
    std::lock_guard lock(mu);
    return std::exchange(hints, {});
  }
  std::atomic<bool> up{true};
  std::atomic<int> upCalls{0};
  http::Handler handler;
  std::mutex mu;
  std::vector<std::string> hints;  // what the router asked the watcher for
};

// For answers of the bare router: the body must equal the page byte for byte. Answers of the
// assembled chain carry injected scripts and are compared separately. The status is a parameter
// because the same page goes out with 200 or 503.
void expectOffline(const testing::Recorder& w, int status, const std::string& what) {
  EXPECT_EQ(w.status, status) << what;
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/html; charset=utf-8") << what;
  EXPECT_EQ(w.sentHeader.Get("Cache-Control"), "no-store") << what;
  EXPECT_EQ(w.body, offlinePage()) << what;
}

// The two offline paths are recognised by the path alone, ignoring method and query, but with
// exact letter case and no trailing slash. "/index.html" goes to the backend although the tree has
// that file, whereas "/.gitkeep" comes from the tree.
TEST(Router, RoutingTableWhileReachable) {
  Backend backend;
  Router router(backend.URL());
  struct Case {
    const char* method;
    const char* target;
    const char* want;  // "offline", "tree", or the backend's answer
    // False means the offline page is chosen before the watcher is asked, so these paths work
    // whatever its state.
    bool checksAvailability;
  } cases[] = {
      {"GET", "/offline", "offline", false},
      {"GET", "/offline.html?x=1", "offline", false},
      {"POST", "/offline", "offline", false},
      {"GET", "/offline/", "backend /offline/", true},
      {"GET", "/Offline", "backend /Offline", true},
      {"GET", "/OFFLINE.HTML", "backend /OFFLINE.HTML", true},
      {"GET", "/", "backend /", true},
      {"GET", "/index.html", "backend /index.html", true},
      {"GET", "//index.html", "backend //index.html", true},
      {"GET", "/.gitkeep", "tree", true},
      {"GET", "/api/lessons?day=2", "backend /api/lessons?day=2", true},
      {"POST", "/api/answer", "backend /api/answer", true},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.method) + " " + c.target;
    // upCalls runs on across the cases, so each one is judged by the difference.
    int callsBefore = router.upCalls;
    auto s = serve(router.handler, c.method, c.target);
    EXPECT_EQ(router.upCalls - callsBefore, c.checksAvailability ? 1 : 0) << what;
    if (std::string(c.want) == "offline") {
      expectOffline(s->w, 200, what);
    } else if (std::string(c.want) == "tree") {
      EXPECT_EQ(s->w.status, 200) << what;
      // .gitkeep is an empty file. An empty body also rules out a forward, as this backend's
      // answers begin with "backend ".
      EXPECT_EQ(s->w.body, "") << what;
    } else {
      EXPECT_EQ(s->w.status, 200) << what;
      EXPECT_EQ(s->w.body, c.want) << what;
    }
  }
  // The tree answered .gitkeep: the backend never saw it.
  EXPECT_THAT(backend.Seen(), ::testing::Not(::testing::Contains(HasSubstr(".gitkeep"))));
}

// The backend is running and would answer; the flag alone sends these requests to the offline
// page. Even "/.gitkeep", which the tree could serve, gets the page here.
TEST(Router, EverythingIsTheOfflinePageWhileUnreachable) {
  Backend backend;
  Router router(backend.URL());
  router.up = false;
  // Without Fetch Metadata a GET counts as a page load (200); anything else is a script's
  // request and is told the truth (503).
  for (auto [method, target, status] : {std::tuple{"GET", "/", 200},
                                        {"GET", "/.gitkeep", 200},
                                        {"GET", "/api/x", 200},
                                        {"POST", "/api/x", 503},
                                        {"GET", "/index.html", 200}}) {
    auto s = serve(router.handler, method, target);
    expectOffline(s->w, status, std::string(method) + " " + target);
  }
  // Proves that the router takes the watcher's word and does not try the backend for itself.
  EXPECT_TRUE(backend.Seen().empty());
}

// The assembled chain: the router inside the script injection, asking the given watcher.
TEST(Origin, TheChainAsksTheWatcherAndPagesGetTheScripts) {
  Backend backend;
  // The callbacks hold references to this flag and to hints, so both are declared before the chain
  // and outlive it.
  std::atomic<bool> up{false};
  std::vector<std::string> hints;
  OriginOptions options;
  options.BackendURL = backend.URL();
  options.IsBackendUp = [&up] { return up.load(); };
  options.ProbeNow = [&hints](std::string_view why) { hints.emplace_back(why); };
  auto chain = NewOriginHandler(std::move(options));
  ASSERT_TRUE(chain) << chain.error().message;

  auto offline = serve(*chain, "GET", "/");
  EXPECT_EQ(offline->w.status, 200);
  // Built with the injector from the bare page, so the test pins where injection happens in the
  // chain, not the text of the scripts.
  EXPECT_EQ(offline->w.body, injectScriptBeforeHeadClose(offlinePage(), runtimeScriptTags));
  // The length has to be that of the page after injection; with the old, smaller number a client
  // would cut the page short.
  EXPECT_EQ(offline->w.sentHeader.Get("Content-Length"), std::to_string(offline->w.body.size()));
  EXPECT_THAT(hints, ::testing::ElementsAre("retry: GET /"));

  // The same chain is used again: availability is asked per request, not fixed when the chain is
  // built.
  up = true;
  auto forwarded = serve(*chain, "GET", "/api/x");
  EXPECT_EQ(forwarded->w.status, 200);
  // A plain text answer passes without scripts.
  EXPECT_EQ(forwarded->w.body, "backend /api/x");
  EXPECT_THAT(backend.Seen(), ::testing::ElementsAre("GET /api/x"));
}

// The assembly puts the name of the failing step before the router's own message. The second row
// checks that prefix alone; the exact wording for an empty URL is covered by the Errors test
// below.
TEST(Origin, ABackendURLItCannotUseStopsTheAssembly) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"vestrel.example/app",
       "NewBackendProxyHandler: parse backend URL: \"vestrel.example/app\" без схемы или адреса"},
      {"", "NewBackendProxyHandler: "},
  };
  for (const auto& c : cases) {
    OriginOptions options;
    options.BackendURL = c.url;
    auto chain = NewOriginHandler(std::move(options));
    ASSERT_FALSE(chain) << c.url;
    EXPECT_THAT(chain.error().message, ::testing::StartsWith(c.want)) << c.url;
  }
}

// While offline, only a page navigation gets the offline page as a page (200) and counts
// as the user's retry (a probe now); a script's request gets 503 and "Retry-After", so
// that a saved answer is never reported as saved.
TEST(Router, WhileUnreachableNavigationsGet200AndAProbeOthers503) {
  Backend backend;
  Router router(backend.URL());
  router.up = false;
  // Fetch Metadata outweighs the method: a POST marked "navigate" is a page load, and a GET marked
  // "cors" is not. The method decides only when both headers are absent, and then GET alone
  // counts, not HEAD. Values are compared without regard to letter case.
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::vector<std::pair<const char*, const char*>> header;
    bool navigation;
  } cases[] = {
      {"the offline page's retry",
       "GET",
       "/",
       {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
       true},
      {"a reload of a backend page",
       "GET",
       "/lessons?day=2",
       {{"Sec-Fetch-Mode", "navigate"}},
       true},
      {"a form posted as a navigation",
       "POST",
       "/answers",
       {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
       true},
      {"only the destination given", "GET", "/", {{"Sec-Fetch-Dest", "document"}}, true},
      {"header values in capitals", "GET", "/", {{"Sec-Fetch-Mode", "Navigate"}}, true},
      {"a frame's page",
       "GET",
       "/embed",
       {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}},
       true},
      {"no metadata, GET", "GET", "/", {}, true},
      {"a saved answer (fetch POST)",
       "POST",
       "/api/answers",
       {{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}},
       false},
      {"an API GET",
       "GET",
       "/api/lessons",
       {{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}},
       false},
      {"a script",
       "GET",
       "/app.js",
       {{"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "script"}},
       false},
      {"only the mode given", "GET", "/api/x", {{"Sec-Fetch-Mode", "same-origin"}}, false},
      {"no metadata, POST", "POST", "/api/answers", {}, false},
      {"no metadata, DELETE", "DELETE", "/api/answers/7", {}, false},
      {"no metadata, HEAD", "HEAD", "/", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::HeaderMap header;
    for (auto [name, value] : c.header) header.Add(name, value);
    // The classifier is asked directly as well as through the router, so a failure shows whether
    // the decision or its use is wrong.
    EXPECT_EQ(isNavigationRequest(c.method, header), c.navigation);
    auto s = serve(router.handler, c.method, c.target, header);
    if (c.navigation) {
      expectOffline(s->w, 200, c.name);
      EXPECT_FALSE(s->w.sentHeader.Has("Retry-After"));
      // The hint names the path without its query. For "/lessons?day=2" find gives 8 and substr
      // keeps "/lessons"; with no '?' it gives npos and the whole target stays.
      const std::string path = std::string(c.target).substr(0, std::string(c.target).find('?'));
      EXPECT_THAT(router.Hints(),
                  ::testing::ElementsAre(std::string("retry: ") + c.method + " " + path));
    } else {
      expectOffline(s->w, 503, c.name);
      EXPECT_EQ(s->w.sentHeader.Get("Retry-After"), "10");
      EXPECT_THAT(router.Hints(), ::testing::IsEmpty()) << "only a page load is a retry";
    }
  }
  EXPECT_TRUE(backend.Seen().empty());
  EXPECT_EQ(router.Hints().size(), 0u);
}

// The watcher still says up, so the trouble shows only when the connection is tried. A GET of "/"
// then gets 503, not the 200 it gets while the watcher says down.
TEST(Router, ForwardingFailureAnswers503WithRetryAfter) {
  Router router("http://127.0.0.1:" + std::to_string(closedPort()));
  for (const char* target : {"/", "/api/x"}) {
    auto s = serve(router.handler, "GET", target);
    expectOffline(s->w, 503, target);
    EXPECT_EQ(s->w.sentHeader.Get("Retry-After"), "10") << target;
    // No answer at all: worth a probe now rather than at the next tick.
    EXPECT_THAT(router.Hints(), ::testing::ElementsAre("a forwarded request got no answer"))
        << target;
  }
}

// A backend that answers, even with an error, is there: no probe for that.
TEST(Router, AnAnswerOfAnyStatusIsNoHint) {
  // The length matches the four bytes of "oops", so this is a complete answer that passes through
  // unchanged, not one that broke off.
  testing::ScriptedBackend backend([](testing::ScriptedBackend::Exchange& x) {
    x.Send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops");
  });
  Router router(backend.URL());
  auto s = serve(router.handler, "GET", "/api/x");
  EXPECT_EQ(s->w.status, 500);
  EXPECT_EQ(s->w.body, "oops");
  EXPECT_THAT(router.Hints(), ::testing::IsEmpty());
}

// Through the chain the window uses: a page held back for the scripts whose backend
// breaks off before any of it was sent gets the offline page, 503, "Retry-After" "10",
// with the scripts like any page; an answer already streaming can only be broken off.
TEST(Router, AHeldBackPageThatBreaksOffGetsTheOfflinePage) {
  // Each answer is cut so that the client can tell: fewer bytes than Content-Length promises, or
  // no closing zero chunk. Chunk sizes are hexadecimal, so "10" announces the 16 bytes of
  // "<html><head><tit", and "9" covers "data: 1" with its two newlines.
  struct Case {
    const char* name;
    std::string answer;  // then the backend closes the connection
    bool wantOffline;
  } cases[] = {
      {"page with a length, half sent",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 500\r\n"
       "X-Backend: 1\r\n\r\n<html><head><title>Уроки",
       true},
      {"chunked page, first chunk only",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Transfer-Encoding: chunked\r\n\r\n10\r\n<html><head><tit\r\n",
       true},
      {"page head only", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 50\r\n\r\n",
       true},
      {"event stream on its way",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
       "\r\n9\r\ndata: 1\n\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedBackend backend([&](testing::ScriptedBackend::Exchange& x) {
      x.Send(c.answer);
      x.Close();
    });
    std::vector<std::string> hints;
    OriginOptions options;
    options.BackendURL = backend.URL();
    // IsBackendUp stays unset here, and the request is still forwarded.
    options.ProbeNow = [&hints](std::string_view why) { hints.emplace_back(why); };
    auto chain = NewOriginHandler(std::move(options));
    ASSERT_TRUE(chain) << chain.error().message;
    auto s = serve(*chain, "GET", "/lessons");
    if (c.wantOffline) {
      // Nothing of the held page had reached the writer, so the answer could still be replaced as
      // a whole.
      EXPECT_FALSE(s->w.aborted);
      EXPECT_EQ(s->w.status, 503);
      EXPECT_EQ(s->w.sentHeader.Get("Retry-After"), "10");
      EXPECT_EQ(s->w.sentHeader.Get("Content-Type"), "text/html; charset=utf-8");
      // The backend's headers were held back along with its body and must be dropped with it, or
      // the offline page would go out under them.
      EXPECT_FALSE(s->w.sentHeader.Has("X-Backend"));
      EXPECT_EQ(s->w.body, injectScriptBeforeHeadClose(offlinePage(), runtimeScriptTags));
    } else {
      // The status and the first event were already sent, so 503 is no longer possible. Aborting
      // tells the client that the stream did not end normally.
      EXPECT_TRUE(s->w.aborted);
      EXPECT_EQ(s->w.status, 200);
      EXPECT_EQ(s->w.body, "data: 1\n\n");
    }
    // The backend answered, if only in part: no probe for that.
    EXPECT_THAT(hints, ::testing::IsEmpty());
  }
}

// The request path is joined to the prefix with a single slash between them, and the query follows
// untouched. The temporary returned by serve lives until the end of each statement, so reading its
// body here is valid.
TEST(Router, BaseURLWithPathPrefix) {
  Backend backend;
  Router router(backend.URL("/school"));
  EXPECT_EQ(serve(router.handler, "GET", "/")->w.body, "backend /school/");
  EXPECT_EQ(serve(router.handler, "GET", "/api/x?q=1")->w.body, "backend /school/api/x?q=1");
}

TEST(Router, OneLogLinePerRoutedRequestNoneForOfflinePaths) {
  Backend backend;
  Router router(backend.URL());
  router.up = false;
  // The log already holds lines from building the router or from other tests, so positions below
  // count from here.
  size_t before = logMessages().size();
  serve(router.handler, "GET", "/offline");
  serve(router.handler, "GET", "/offline.html");
  serve(router.handler, "GET", "/");
  router.up = true;
  serve(router.handler, "POST", "/api/x?y=1");
  serve(router.handler, "GET", "/a%20b");
  auto lines = logMessages();
  // Five requests, three lines: the two offline paths leave none. An ASSERT, because the indexing
  // below would run past the end if lines were missing.
  ASSERT_EQ(lines.size() - before, 3u) << logContent();
  EXPECT_EQ(lines[before], "proxy: GET / isBackendUp=false");
  // The query is left out of the line.
  EXPECT_EQ(lines[before + 1], "proxy: POST /api/x isBackendUp=true");
  EXPECT_EQ(lines[before + 2], "proxy: GET /a b isBackendUp=true");  // the decoded path
}

// Failures come back as values with a message, and a handler is never returned for an unusable URL
// or tree. The table compares whole messages for URLs without a scheme or an address.
TEST(NewBackendProxyHandler, Errors) {
  struct Case {
    const char* url;
    std::string want;
  } cases[] = {
      {"http://", "parse backend URL: \"http://\" без схемы или адреса"},
      {"example.org/app", "parse backend URL: \"example.org/app\" без схемы или адреса"},
      {"", "parse backend URL: \"\" без схемы или адреса"},
  };
  for (const auto& c : cases) {
    auto h = NewBackendProxyHandler(
        distTree(), c.url, [] { return true; }, nullptr);
    ASSERT_FALSE(h) << c.url;
    EXPECT_EQ(h.error().message, c.want);
  }

  // "%zz" is not a valid percent escape, so this URL fails in the parser, before there is a host
  // to check.
  auto bad = NewBackendProxyHandler(
      distTree(), "http://host/%zz", [] { return true; }, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, ::testing::StartsWith("parse backend URL: "));
  ASSERT_TRUE(bad.error().cause);  // the parser's error is kept for callers
  EXPECT_EQ(bad.error().message, "parse backend URL: " + bad.error().cause->message);

  // The URL is fine here; the tree lacks index.html. Building fails at once, because without that
  // file the router would have no offline page to give later.
  const http::EmbeddedFile onlyKeep[] = {{".gitkeep", ""}};
  auto missing = NewBackendProxyHandler(
      http::EmbeddedTree(onlyKeep), "http://h", [] { return true; }, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message,
              ::testing::StartsWith("offline shell missing (frontend/dist/index.html): "));
}

// Names are relative to the tree and carry no leading slash, so a URL path has to lose its slash
// before it is looked up. "." is the root of the tree and counts as existing; the empty name does
// not.
TEST(FileExistsInEmbed, Names) {
  auto tree = distTree();
  EXPECT_TRUE(fileExistsInEmbed(tree, "index.html"));
  EXPECT_TRUE(fileExistsInEmbed(tree, ".gitkeep"));
  EXPECT_TRUE(fileExistsInEmbed(tree, "."));
  EXPECT_FALSE(fileExistsInEmbed(tree, ""));
  EXPECT_FALSE(fileExistsInEmbed(tree, "/index.html"));
  EXPECT_FALSE(fileExistsInEmbed(tree, "missing.js"));
}

}  // namespace
}  // namespace vestrel::desktop
