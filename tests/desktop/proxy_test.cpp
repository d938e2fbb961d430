#include "apps/desktop/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "apps/desktop/assets.h"
#include "apps/desktop/debug_log.h"
#include "platform/http/server.h"
#include "tests/support/log_dir.h"
#include "tests/support/recorder.h"

namespace vestrel::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path kLogDir = testing::TestLogDir();

std::string logContent() {
  std::ifstream in(kLogDir / "kelvane-desktop.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> logMessages() {
  std::vector<std::string> out;
  std::istringstream lines(logContent());
  std::string line;
  while (std::getline(lines, line))
    if (line.size() > 15 && line[0] == '[') out.push_back(line.substr(15));
  return out;
}

http::EmbeddedTree distTree() {
  return *http::EmbeddedTree(embeddedAssets()).Sub("frontend/dist");
}

std::string offlinePage() { return std::string(*distTree().ReadFile("index.html")); }

// A backend on loopback that answers "backend <path-and-query>" and remembers what it saw.
class Backend {
 public:
  Backend() : server_([this](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(r.Method + " " + r.RequestURI);
    }
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(200);
    (void)w.Write("backend " + r.RequestURI);
  }) {
    port_ = *server_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(server_.Start());
  }
  ~Backend() { server_.Shutdown(std::chrono::seconds(1)); }
  std::string URL(std::string_view prefix = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(prefix);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  http::Server server_;
  uint16_t port_ = 0;
};

// A port on loopback where nothing listens.
uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Served {
  testing::Recorder w;
};

std::unique_ptr<Served> serve(const http::Handler& h, std::string method, std::string target) {
  auto s = std::make_unique<Served>();
  http::Request r;
  r.Method = std::move(method);
  r.RequestURI = target;
  r.Target = *http::ParseRequestURI(target);
  r.Host = "vestrel.localhost";
  h(s->w, r);
  return s;
}

struct Router {
  explicit Router(const std::string& url) {
    auto h = NewBackendProxyHandler(distTree(), url, [this] {
      ++upCalls;
      return up.load();
    }, nullptr);
    EXPECT_TRUE(h) << (h ? "" : h.error().message);
    if (h) handler = *h;
  }
  std::atomic<bool> up{true};
  std::atomic<int> upCalls{0};
  http::Handler handler;
};

void expectOffline(const testing::Recorder& w, int status, const std::string& what) {
  EXPECT_EQ(w.status, status) << what;
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/html; charset=utf-8") << what;
  EXPECT_EQ(w.sentHeader.Get("Cache-Control"), "no-store") << what;
  EXPECT_EQ(w.body, offlinePage()) << what;
}

TEST(Router, RoutingTableWhileReachable) {
  Backend backend;
  Router router(backend.URL());
  struct Case {
    const char* method;
    const char* target;
    const char* want;  // "offline", "tree", or the backend's answer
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
    int callsBefore = router.upCalls;
    auto s = serve(router.handler, c.method, c.target);
    EXPECT_EQ(router.upCalls - callsBefore, c.checksAvailability ? 1 : 0) << what;
    if (std::string(c.want) == "offline") {
      expectOffline(s->w, 200, what);
    } else if (std::string(c.want) == "tree") {
      EXPECT_EQ(s->w.status, 200) << what;
      EXPECT_EQ(s->w.body, "") << what;
    } else {
      EXPECT_EQ(s->w.status, 200) << what;
      EXPECT_EQ(s->w.body, c.want) << what;
    }
  }
  // The tree answered .gitkeep: the backend never saw it.
  EXPECT_THAT(backend.Seen(), ::testing::Not(::testing::Contains(HasSubstr(".gitkeep"))));
}

TEST(Router, EverythingIsTheOfflinePageWhileUnreachable) {
  Backend backend;
  Router router(backend.URL());
  router.up = false;
  for (auto [method, target] : {std::pair{"GET", "/"}, {"GET", "/.gitkeep"}, {"GET", "/api/x"},
                                {"POST", "/api/x"}, {"GET", "/index.html"}}) {
    auto s = serve(router.handler, method, target);
    expectOffline(s->w, 200, std::string(method) + " " + target);
  }
  EXPECT_TRUE(backend.Seen().empty());
}

TEST(Router, ForwardingFailureAnswers503WithRetryAfter) {
  Router router("http://127.0.0.1:" + std::to_string(closedPort()));
  for (const char* target : {"/", "/api/x"}) {
    auto s = serve(router.handler, "GET", target);
    expectOffline(s->w, 503, target);
    EXPECT_EQ(s->w.sentHeader.Get("Retry-After"), "10") << target;
  }
}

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
  size_t before = logMessages().size();
  serve(router.handler, "GET", "/offline");
  serve(router.handler, "GET", "/offline.html");
  serve(router.handler, "GET", "/");
  router.up = true;
  serve(router.handler, "POST", "/api/x?y=1");
  serve(router.handler, "GET", "/a%20b");
  auto lines = logMessages();
  ASSERT_EQ(lines.size() - before, 3u) << logContent();
  EXPECT_EQ(lines[before], "proxy: GET / isBackendUp=false");
  EXPECT_EQ(lines[before + 1], "proxy: POST /api/x isBackendUp=true");
  EXPECT_EQ(lines[before + 2], "proxy: GET /a b isBackendUp=true");  // the decoded path
}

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
    auto h = NewBackendProxyHandler(distTree(), c.url, [] { return true; }, nullptr);
    ASSERT_FALSE(h) << c.url;
    EXPECT_EQ(h.error().message, c.want);
  }

  auto bad = NewBackendProxyHandler(distTree(), "http://host/%zz", [] { return true; }, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, ::testing::StartsWith("parse backend URL: "));
  ASSERT_TRUE(bad.error().cause);  // the parser's error is kept for callers
  EXPECT_EQ(bad.error().message, "parse backend URL: " + bad.error().cause->message);

  const http::EmbeddedFile onlyKeep[] = {{".gitkeep", ""}};
  auto missing =
      NewBackendProxyHandler(http::EmbeddedTree(onlyKeep), "http://h", [] { return true; }, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message,
              ::testing::StartsWith("offline shell missing (frontend/dist/index.html): "));
}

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
