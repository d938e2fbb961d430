// The functions on every request's path, each beside a plain operation of similar size in the
// same run, so that the ratio shows what the function adds: the jar's For with 50 cookies,
// its Store with the file write, URL parsing and Set-Cookie parsing. (Script injection into a
// large page is runtime_inject_bench.) No goal beyond "no surprise".

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/desktop/jar.h"
#include "platform/http/cookie.h"
#include "platform/http/url.h"

namespace {

using vestrel::desktop::OpenSessionJar;
using vestrel::http::Cookie;

// 50 cookies as a service sets them: most at "/", some under a few sections.
std::vector<Cookie> fiftyCookies() {
  const char* paths[] = {"/", "/", "/", "/lessons", "/lessons/7", "/api", "/profile"};
  std::vector<Cookie> out;
  for (int i = 0; i < 50; ++i) {
    Cookie c;
    c.Name = "cookie_" + std::to_string(i);
    c.Value = std::string(32, static_cast<char>('a' + i % 26));
    c.Path = paths[i % 7];
    c.MaxAge = 3600;
    out.push_back(c);
  }
  return out;
}

void BM_JarFor50(benchmark::State& state) {
  auto jar = OpenSessionJar("");
  jar->Store(fiftyCookies());
  for (auto _ : state) {
    auto sent = jar->For("/lessons/7/tasks");
    benchmark::DoNotOptimize(sent.data());
  }
}

// Reference: copying the same 50 cookies, what any answer of For must at least do.
void BM_Copy50Cookies(benchmark::State& state) {
  const auto cookies = fiftyCookies();
  for (auto _ : state) {
    auto copy = cookies;
    benchmark::DoNotOptimize(copy.data());
  }
}

std::string scratchDir() {
  char tmpl[] = "/tmp/vestrel-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  return dir ? dir : "/tmp";
}

// One cookie into a jar of 50, with the session file rewritten (temp file, fsync-free
// rename) as the app does; beside the same Store in a jar that lives in memory only.
void storeOne(benchmark::State& state, const std::string& path) {
  auto jar = OpenSessionJar(path);
  jar->Store(fiftyCookies());
  Cookie c;
  c.Name = "session";
  c.Path = "/";
  c.MaxAge = 86400;
  int i = 0;
  for (auto _ : state) {
    c.Value = "v" + std::to_string(i++);
    jar->Store({c});
  }
}
void BM_JarStoreOneToFile(benchmark::State& state) {
  const std::string dir = scratchDir();
  storeOne(state, dir + "/session.json");
  std::filesystem::remove_all(dir);
}
void BM_JarStoreOneInMemory(benchmark::State& state) {
  storeOne(state, "");
}

const std::vector<std::string> kURLs = {
    "https://vestrel.ru/lessons/7/tasks?week=12&sort=due#top",
    "/api/v1/homework?subject=%D0%BC%D0%B0%D1%82%D0%B5%D0%BC%D0%B0%D1%82%D0%B8%D0%BA%D0%B0",
    "http://127.0.0.1:8765/callback?code=4f1c2a&state=xyz",
    "http://127.0.0.1:25000/profile/settings",
};

void BM_ParseURL(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& u : kURLs) {
      auto parsed = vestrel::http::ParseURL(u);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kURLs.size()));
}

const std::vector<std::string> kSetCookies = {
    "session=4f1c2a9e0b7d; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=2592000",
    "csrftoken=a1b2c3d4e5f6; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT; SameSite=Strict",
    "lang=ru; Path=/",
    "tracking=\"quoted value\"; Domain=vestrel.ru; Path=/lessons; Max-Age=0",
};

void BM_ParseSetCookie(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& line : kSetCookies) {
      auto c = vestrel::http::ParseSetCookie(line);
      benchmark::DoNotOptimize(c);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSetCookies.size()));
}

// Reference for both parsers: copying the same texts.
void BM_CopyTexts(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& s : kURLs) {
      std::string copy = s;
      benchmark::DoNotOptimize(copy.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kURLs.size()));
}

}  // namespace

BENCHMARK(BM_JarFor50);
BENCHMARK(BM_Copy50Cookies);
BENCHMARK(BM_JarStoreOneToFile);
BENCHMARK(BM_JarStoreOneInMemory);
BENCHMARK(BM_ParseURL);
BENCHMARK(BM_ParseSetCookie);
BENCHMARK(BM_CopyTexts);
BENCHMARK_MAIN();
