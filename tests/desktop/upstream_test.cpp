/*
 * Checks which folder the desktop cache uses and when the HTTP transport gets a cache around it.
 * The folder test sets XDG_CACHE_HOME and HOME for each row through a scoped helper, then compares
 * the resulting path or error. The transport test builds an upstream without and with a folder.
 * The environment belongs to the whole process, so nothing else may read or change it meanwhile.
 */
#include "apps/desktop/upstream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/cache.h"

namespace vestrel::desktop {
namespace {

// Sets or unsets an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied into a string, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // An empty old_ means the variable was unset, which differs from being set to "", so it is unset
  // again.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Upstream, TheCacheLivesBesideTheWebViewsCaches) {
  struct Case {
    const char* name;
    const char* xdgCache;
    const char* home;
    const char* want;  // nullptr: an error
  };
  const std::vector<Case> cases = {
      {"XDG_CACHE_HOME", "/var/cache/u", "/home/u", "/var/cache/u/ru.vestrel.Desktop/origin-cache"},
      {"trailing slashes", "/var/cache/u//", "/home/u",
       "/var/cache/u/ru.vestrel.Desktop/origin-cache"},
      {"unset: the home's .cache", nullptr, "/home/u",
       "/home/u/.cache/ru.vestrel.Desktop/origin-cache"},
      {"empty counts as unset", "", "/home/u/", "/home/u/.cache/ru.vestrel.Desktop/origin-cache"},
      {"no home to fall back on", nullptr, nullptr, nullptr},
      {"an empty home", "", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both guards end with the loop body, so each row starts from the original environment.
    EnvVar xdg("XDG_CACHE_HOME", c.xdgCache);
    EnvVar home("HOME", c.home);
    auto dir = DefaultCacheDir();
    if (c.want) {
      ASSERT_TRUE(dir) << dir.error().message;
      EXPECT_EQ(*dir, c.want);
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().message, "$HOME is not defined");
    }
  }
}

TEST(Upstream, NoFolderMeansTheTransportAlone) {
  EXPECT_EQ(NewUpstream(""), http::Transport::Default());
  char tmpl[] = "/tmp/vestrel-upstream-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto upstream = NewUpstream(dir + "/cache");
  auto* cache = dynamic_cast<http::HTTPCache*>(upstream.get());
  ASSERT_NE(cache, nullptr);
  EXPECT_TRUE(cache->Enabled());
  // The upstream is released before its folder is deleted.
  upstream.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vestrel::desktop
