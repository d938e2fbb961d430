// vestrel-origin with its cache, as a black box: a realistic page loaded at a first launch,
// at a second launch and at a reload, counting what reaches the service.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_date.h"
#include "platform/http/server.h"
#include "tests/support/child.h"
#include "tests/support/http_call.h"
#include "tests/support/scratch_dir.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The origin process; its first line of output tells where it listens.
class Origin {
 public:
  explicit Origin(std::vector<std::string> args) : child_(withBinary(std::move(args))) {
    // The origin prints its line at once; a stuck start fails the test below.
    const std::string line = child_.ReadLine(std::chrono::seconds(30)).value_or("");
    const std::string prefix = "listening on ";
    if (line.starts_with(prefix)) base_ = line.substr(prefix.size());
  }
  void Stop() { child_.Stop(); }
  const std::string& Base() const { return base_; }

 private:
  static std::vector<std::string> withBinary(std::vector<std::string> args) {
    args.insert(args.begin(), VESTREL_ORIGIN_BIN);
    return args;
  }
  testing::Child child_;
  std::string base_;
};

// A service with a page of the usual kind: HTML that must be checked each time, hashed
// scripts, styles, a sprite and images that never change, images that may, a favicon with
// only a date, and API calls, one of which keeps the session alive with a cookie.
class Service {
 public:
  struct Resource {
    std::string cacheControl;  // empty: none
    bool etag = true;
    bool lastModifiedOnly = false;
    bool setsCookie = false;
    std::string type = "application/octet-stream";
  };

  Service() {
    const std::string immutable = "public, max-age=31536000, immutable";
    std::string html = "<!doctype html><html><head><title>Вестрел</title>";
    for (int i = 0; i < 7; ++i) {
      add("/assets/app-" + hash(i) + ".js", {immutable, true, false, false, "text/javascript"});
      html += "<script defer src=\"/assets/app-" + hash(i) + ".js\"></script>";
    }
    for (int i = 0; i < 2; ++i) {
      add("/assets/style-" + hash(10 + i) + ".css", {immutable, true, false, false, "text/css"});
      html += "<link rel=stylesheet href=\"/assets/style-" + hash(10 + i) + ".css\">";
    }
    html += "</head><body>";
    add("/assets/sprite-" + hash(20) + ".svg", {immutable, true, false, false, "image/svg+xml"});
    for (int i = 0; i < 8; ++i)
      add("/img/photo-" + hash(30 + i) + ".png", {immutable, true, false, false, "image/png"});
    for (int i = 0; i < 6; ++i)
      add("/img/live-" + std::to_string(i) + ".png", {"no-cache", true, false, false, "image/png"});
    add("/favicon.ico", {"", false, true, false, "image/x-icon"});
    add("/api/me", {"private, no-cache", true, false, false, "application/json"});
    add("/api/tasks", {"no-store", false, false, false, "application/json"});
    add("/api/news", {"no-store", false, false, false, "application/json"});
    add("/api/session", {"no-cache", true, false, true, "application/json"});
    html += "</body></html>";
    page_ = html;
    add("/", {"no-cache", true, false, false, "text/html; charset=utf-8"});

    port_ = *server_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(server_.Start());
  }
  ~Service() { server_.Shutdown(std::chrono::seconds(1)); }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::vector<std::string>& Paths() const { return paths_; }
  void SetHealthy(bool h) { healthy_ = h; }

  // What reached the service since the last call: "path" for a plain request, "path ?"
  // for a conditional one, in order of arrival per path (sorted for comparison).
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.swap(seen_);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static std::string hash(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", 0x9e3779b9u * static_cast<unsigned>(i + 1));
    return buf;
  }
  void add(const std::string& path, Resource r) {
    paths_.push_back(path);
    resources_[path] = std::move(r);
  }

  void serve(http::ResponseWriter& w, http::Request& r) {
    const std::string path = r.Target.Path;
    if (path == "/health") {
      w.WriteHeader(healthy_ ? 200 : 503);
      return;
    }
    const bool conditional = r.Header.Has("If-None-Match") || r.Header.Has("If-Modified-Since");
    {
      std::lock_guard lock(mu_);
      seen_.push_back(path + (conditional ? " ?" : ""));
    }
    auto it = resources_.find(path);
    if (it == resources_.end()) {
      w.WriteHeader(404);
      return;
    }
    const Resource& res = it->second;
    const std::string etag = "\"" + std::to_string(std::hash<std::string>{}(path) % 100000) + "\"";
    auto& h = w.Header();
    if (!res.cacheControl.empty()) h.Set("Cache-Control", res.cacheControl);
    if (res.etag) h.Set("ETag", etag);
    if (res.lastModifiedOnly) h.Set("Last-Modified", lastModified_);
    if (res.setsCookie) h.Add("Set-Cookie", "sid=pupil-1; Path=/; Max-Age=86400; HttpOnly");
    if (res.etag && r.Header.Get("If-None-Match") == etag) {
      w.WriteHeader(304);
      return;
    }
    if (res.lastModifiedOnly && r.Header.Has("If-Modified-Since")) {
      w.WriteHeader(304);
      return;
    }
    h.Set("Content-Type", res.type);
    std::string body = path == "/" ? page_ : "content of " + path + std::string(2000, '.');
    if (path == "/api/me") body = "{\"who\":\"" + std::string(r.Header.Get("Cookie")) + "\"}";
    h.Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    (void)w.Write(body);
  }

  std::string page_;
  const std::string lastModified_ =
      http::FormatHTTPDate(std::chrono::system_clock::now() - std::chrono::hours(24 * 30));
  std::vector<std::string> paths_;
  std::map<std::string, Resource> resources_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::atomic<bool> healthy_{true};
  http::Server server_{[this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }};
  uint16_t port_ = 0;
};

// Loads every resource of the page once, the way a window does at a launch (the session
// call first, as the page's own script would), and returns the bodies.
std::map<std::string, std::string> loadPage(const Service& service, const std::string& base,
                                            const std::vector<std::string>& extra = {}) {
  std::map<std::string, std::string> bodies;
  std::vector<std::string> order = service.Paths();
  std::stable_partition(order.begin(), order.end(),
                        [](const std::string& p) { return p == "/api/session"; });
  for (const auto& path : order) {
    auto r = testing::HttpGet(base + path, 10, extra);
    EXPECT_EQ(r.status, 200) << path << " " << r.error;
    bodies[path] = r.body;
  }
  return bodies;
}

TEST(OriginCache, ASecondLaunchAndAReloadAskOnlyWhatTheRulesRequire) {
  Service service;
  testing::ScratchDir dir("origin-cache");
  const std::string cache = (dir.Path() / "cache").string();
  const std::string session = (dir.Path() / "session.json").string();
  const std::vector<std::string> args = {"--backend", service.URL(), "--assume-up", "--cache",
                                         cache,       "--session",   session};

  std::map<std::string, std::string> first;
  {
    Origin origin(args);
    ASSERT_FALSE(origin.Base().empty());
    first = loadPage(service, origin.Base());
  }
  std::vector<std::string> everything = service.Paths();
  std::sort(everything.begin(), everything.end());
  EXPECT_THAT(service.Take(), ElementsAreArray(everything));
  EXPECT_THAT(first["/"], HasSubstr("<script src=\"/__vestrel/runtime.js\"></script>"));

  // Second launch, same cache and session: only what must be checked or may not be kept.
  Origin origin(args);
  ASSERT_FALSE(origin.Base().empty());
  auto second = loadPage(service, origin.Base());
  // The session call sets a cookie: never kept, so asked for plainly.
  std::vector<std::string> checked = {"/ ?", "/api/me ?", "/api/news", "/api/session",
                                      "/api/tasks"};
  for (int i = 0; i < 6; ++i) checked.push_back("/img/live-" + std::to_string(i) + ".png ?");
  std::sort(checked.begin(), checked.end());
  EXPECT_THAT(service.Take(), ElementsAreArray(checked));
  // The same content, and the scripts are inserted into the page served from the cache,
  // exactly once.
  EXPECT_EQ(second, first);
  const std::string tag = "<script src=\"/__vestrel/runtime.js\"></script>";
  const std::string& page = second["/"];
  EXPECT_EQ(page.find(tag), page.rfind(tag));

  // A reload asks to check everything but what is fresh and immutable.
  loadPage(service, origin.Base(), {"Cache-Control: max-age=0"});
  std::vector<std::string> reloaded = checked;
  reloaded.push_back("/favicon.ico ?");
  std::sort(reloaded.begin(), reloaded.end());
  EXPECT_THAT(service.Take(), ElementsAreArray(reloaded));

  // A forced reload checks even those.
  loadPage(service, origin.Base(), {"Cache-Control: no-cache", "Pragma: no-cache"});
  std::vector<std::string> forced;
  for (const auto& p : everything) {
    const bool neverKept = p == "/api/tasks" || p == "/api/news" || p == "/api/session";
    forced.push_back(neverKept ? p : p + " ?");
  }
  std::sort(forced.begin(), forced.end());
  EXPECT_THAT(service.Take(), ElementsAreArray(forced));
}

TEST(OriginCache, TheOfflinePageStillShowsWhileTheServiceIsDown) {
  Service service;
  testing::ScratchDir dir("origin-cache");
  Origin origin({"--backend", service.URL(), "--probe-interval", "0.1", "--cache",
                 (dir.Path() / "cache").string()});
  ASSERT_FALSE(origin.Base().empty());
  const std::string asset = "/assets/app-9e3779b9.js";  // fresh for a year once fetched
  auto waitFor = [&](const std::function<bool(const testing::HttpResult&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(testing::HttpGet(origin.Base() + asset))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  auto fromService = [](const testing::HttpResult& r) {
    return r.status == 200 && r.body.starts_with("content of ");
  };
  auto offline = [](const testing::HttpResult& r) {
    return r.status == 200 && r.body.find("Нет связи с Вестрелом") != std::string::npos;
  };
  ASSERT_TRUE(waitFor(fromService));
  service.SetHealthy(false);
  EXPECT_TRUE(waitFor(offline));
  service.SetHealthy(true);
  EXPECT_TRUE(waitFor(fromService));
}

}  // namespace
}  // namespace vestrel
