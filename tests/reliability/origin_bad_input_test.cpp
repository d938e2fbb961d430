// Bad input through the local origin, from both sides: over-long headers, invalid percent
// escapes, NUL and CR/LF in the backend's header values, thousands of Set-Cookie lines and
// a 50 MB page. Every request must get a clear, whole answer (the backend's, or a refusal
// or the offline page with a status that says so), nothing the backend sent may be lost or
// altered on the way, no header line may be split, and the origin must go on serving.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/jar.h"
#include "apps/desktop/runtime_inject.h"
#include "tests/support/origin_process.h"
#include "tests/support/proc.h"
#include "tests/support/raw_http.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_backend.h"

namespace vestrel::reliability {
namespace {

using namespace vestrel::testing;
using namespace std::chrono_literals;

using ::testing::AnyOf;
using ::testing::HasSubstr;
using testing::ScriptedBackend;

constexpr std::string_view kOfflineMarker = "Нет связи с Вестрелом";

std::string get(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
         "Connection: close\r\n\r\n";
}

// A head that cannot split into more lines than it shows: CR only before LF, LF only after
// CR, no NUL.
bool cleanHead(std::string_view head) {
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\0') return false;
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return false;
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return false;
  }
  return true;
}

std::string answerWithBody(std::string_view extraHead, std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + std::string(extraHead) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

class OriginBadInput : public ::testing::Test {
 protected:
  // Every answer must be whole and well-formed; then the origin must still serve a plain
  // request.
  void expectClear(const RawResponse& a, std::string_view what) {
    EXPECT_TRUE(a.Complete) << what << ": " << a.Error;
    EXPECT_TRUE(cleanHead(a.Head)) << what << ": a split head line reached the client";
    EXPECT_EQ(a.Count("X-Injected"), 0u) << what;
    RawResponse alive = Exchange(origin_.Port(), get("/alive"));
    EXPECT_EQ(alive.Status, 200) << what << ": the origin stopped serving";
    EXPECT_EQ(alive.Body, "alive") << what;
  }
  // The offline page with 503, as the origin answers when forwarding fails.
  static void expectOffline503(const RawResponse& a, std::string_view what) {
    EXPECT_EQ(a.Status, 503) << what;
    EXPECT_EQ(a.Field("Retry-After"), "10") << what;
    EXPECT_THAT(a.Body, HasSubstr(std::string(kOfflineMarker))) << what;
  }

  using Script = std::function<void(ScriptedBackend::Exchange&)>;
  // What the backend answers for a path; anything else answers "alive".
  void answer(const std::string& path, Script script) {
    std::lock_guard lock(scriptsMu_);
    scripts_[path] = std::move(script);
  }

  std::mutex scriptsMu_;  // the backend's threads read scripts_ while the test adds to it
  std::map<std::string, Script> scripts_;
  ScriptedBackend backend_{[this](ScriptedBackend::Exchange& x) {
    Script script = [](ScriptedBackend::Exchange& e) { e.Send(answerWithBody("", "alive")); };
    {
      std::lock_guard lock(scriptsMu_);
      auto it = scripts_.find(x.Request().Target.substr(0, x.Request().Target.find('?')));
      if (it != scripts_.end()) script = it->second;
    }
    script(x);
  }};
  ScratchDir sessionDir_;
  const std::filesystem::path sessionFile_ = sessionDir_.Path() / "session.json";
  OriginProcess origin_{VESTREL_ORIGIN_BIN,
                        {"--backend", backend_.URL(), "--assume-up", "--session", sessionFile_}};

  void SetUp() override {
    ASSERT_TRUE(backend_.Listening());
    ASSERT_NE(origin_.Port(), 0) << "the origin did not start";
  }
  std::optional<testing::SeenRequest> lastSeen(std::string_view pathPrefix) {
    auto all = backend_.Requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->Target.starts_with(pathPrefix)) return *it;
    return std::nullopt;
  }
};

TEST_F(OriginBadInput, OverLongHeaders) {
  // From the client: one field beyond the server's 1 MiB limit for a whole head.
  RawResponse huge =
      Exchange(origin_.Port(), get("/big-request", "X-Big: " + std::string(2 << 20, 'a') + "\r\n"));
  EXPECT_EQ(huge.Status, 431);
  expectClear(huge, "a 2 MiB request field");

  // From the client, within the limit: many fields, all of which must reach the backend.
  std::string many;
  for (int i = 0; i < 5000; ++i)
    many += "X-Many-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
  RawResponse manyFields = Exchange(origin_.Port(), get("/many-fields", many));
  EXPECT_THAT(manyFields.Status, AnyOf(200, 431, 503));
  if (manyFields.Status == 200) {
    auto seen = lastSeen("/many-fields");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Count("X-Many-4999"), 1) << "fields were lost on the way to the backend";
  }
  expectClear(manyFields, "5000 request fields");

  // From the backend: a field far larger than a client library keeps for one line.
  const std::string bigValue(300 << 10, 'b');
  answer("/big-response",
         [bigValue](auto& x) { x.Send(answerWithBody("X-Big: " + bigValue + "\r\n", "big")); });
  RawResponse bigField = Exchange(origin_.Port(), get("/big-response"));
  if (bigField.Status == 200) {
    EXPECT_EQ(bigField.Field("X-Big"), bigValue) << "a long field arrived altered";
    EXPECT_EQ(bigField.Body, "big");
  } else {
    expectOffline503(bigField, "a 300 KiB response field");
  }
  expectClear(bigField, "a 300 KiB response field");

  // From the backend: thousands of fields.
  std::string fields;
  for (int i = 0; i < 5000; ++i)
    fields += "X-F" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  answer("/many-response-fields", [fields](auto& x) { x.Send(answerWithBody(fields, "fields")); });
  RawResponse manyBack = Exchange(origin_.Port(), get("/many-response-fields"));
  if (manyBack.Status == 200) {
    EXPECT_EQ(manyBack.Field("X-F4999"), "4999");
    EXPECT_EQ(manyBack.Body, "fields");
  } else {
    expectOffline503(manyBack, "5000 response fields");
  }
  expectClear(manyBack, "5000 response fields");
}

TEST_F(OriginBadInput, InvalidPercentEscapes) {
  // Targets the server must refuse: an escape that is not one.
  for (std::string_view target : {"/a%zz", "/a%", "/a%4", "/%g0/x", "/a%%41"}) {
    RawResponse a = Exchange(origin_.Port(), get(target));
    EXPECT_EQ(a.Status, 400) << target;
    expectClear(a, target);
  }
  EXPECT_FALSE(lastSeen("/a%")) << "a malformed target reached the backend";

  // Targets that are valid but easy to get wrong on the way: the backend must receive them
  // exactly as sent (an escaped "/" stays escaped, escaped dots are not resolved, a NUL
  // stays escaped), or the origin must refuse them.
  for (std::string_view target :
       {"/files/a%2Fb", "/%2e%2e/%2e%2e/etc/passwd", "/x/%00/y", "/q?v=%zz&w=%",
        "/u/%C3%A9%E2%82%AC", "/raw/|^[]{}`", "/p?a=1;b=2"}) {
    RawResponse a = Exchange(origin_.Port(), get(target));
    EXPECT_THAT(a.Status, AnyOf(200, 400)) << target;
    if (a.Status == 200) {
      auto seen = lastSeen(std::string(target).substr(0, 2));
      ASSERT_TRUE(seen) << target;
      EXPECT_EQ(seen->Target, target) << "the backend received another target";
    }
    expectClear(a, target);
  }

  // A Referer that does not parse is replaced by the backend's origin, not passed on.
  RawResponse ref =
      Exchange(origin_.Port(), get("/with-referer", "Referer: http://127.0.0.1/%zz\r\n"));
  EXPECT_EQ(ref.Status, 200);
  auto seen = lastSeen("/with-referer");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Field("Referer"), backend_.URL() + "/");
  expectClear(ref, "a Referer with a bad escape");

  // An opaque target names no path on the backend.
  RawResponse opaque = Exchange(origin_.Port(), get("mailto:someone@example.org"));
  EXPECT_THAT(opaque.Status, AnyOf(400, 503));
  expectClear(opaque, "an opaque target");
}

TEST_F(OriginBadInput, ControlBytesInBackendHeaderValues) {
  // NUL, a bare CR, a bare LF and an obsolete line fold inside values: each either reaches
  // the client as a clean field, or the answer is refused as a whole; never a split line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/nul", std::string("X-Nul: a\0b\r\n", 11)},
      {"/bare-cr", "X-Cr: a\rX-Injected: 1\r\n"},
      {"/bare-lf", "X-Lf: a\nX-Other: 2\r\n"},
      {"/fold", "X-Fold: a\r\n X-Injected: 1\r\n"},
      {"/nul-cookie", std::string("Set-Cookie: s=a\0b\r\n", 19)},
      {"/cr-location", "Location: /next\rX-Injected: 1\r\n"},
      {"/nul-name", std::string("X-\0Name: v\r\n", 12)},
  };
  for (const auto& [path, field] : cases) {
    answer(path, [field](auto& x) { x.Send(answerWithBody(field, "payload")); });
    RawResponse a = Exchange(origin_.Port(), get(path));
    if (a.Status == 200) {
      EXPECT_EQ(a.Body, "payload") << path;
    } else {
      EXPECT_THAT(a.Status, AnyOf(502, 503)) << path;
    }
    EXPECT_EQ(a.Count("Set-Cookie"), 0u) << path;
    expectClear(a, path);
  }
}

TEST_F(OriginBadInput, ThousandsOfSetCookieLines) {
  // "/cookies?n=N&tag=T" sets N persistent cookies whose values begin with T.
  answer("/cookies", [](auto& x) {
    const std::string& target = x.Request().Target;
    const int n = std::atoi(target.c_str() + target.find("n=") + 2);
    const std::string tag = target.substr(target.find("tag=") + 4);
    std::string lines;
    for (int i = 0; i < n; ++i) {
      lines += "Set-Cookie: c" + std::to_string(i) + "=" + tag + std::to_string(i) +
               "; Max-Age=3600; Path=/; HttpOnly\r\n";
    }
    x.Send(answerWithBody(lines + "X-After: yes\r\n", "cookies"));
  });
  auto expectWholeWithoutCookies = [&](const RawResponse& a, std::string_view what) {
    EXPECT_EQ(a.Status, 200) << what;
    // None of the service's (HttpOnly) cookies; at most the line that names the new session.
    EXPECT_LE(a.Count("Set-Cookie"), 1u) << what;
    if (a.Count("Set-Cookie") == 1) {
      EXPECT_TRUE(a.Field("Set-Cookie").starts_with("__vestrel_account=")) << what;
    }
    EXPECT_EQ(a.Field("X-After"), "yes") << what;
    EXPECT_EQ(a.Body, "cookies") << what;
    expectClear(a, what);
  };
  auto savedValues = [&] {
    std::ifstream in(sessionFile_, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    auto entries = desktop::decodeSessionFile(content);
    EXPECT_TRUE(entries) << "the session file does not decode";
    std::vector<std::string> values;
    if (entries)
      for (const auto& e : *entries) values.push_back(e.Value);
    return values;
  };

  // As many as one answer may set: every one reaches the session file, and the next
  // request takes every one back to the backend.
  expectWholeWithoutCookies(Exchange(origin_.Port(), get("/cookies?n=3000&tag=kept")), "3000");
  auto saved = savedValues();
  EXPECT_EQ(saved.size(), 3000u) << "cookies were lost on the way to the session file";
  RawResponse next = Exchange(origin_.Port(), get("/next"));
  EXPECT_EQ(next.Status, 200);
  auto seen = lastSeen("/next");
  ASSERT_TRUE(seen);
  const std::string cookieHeader = seen->Field("Cookie").value_or("");
  EXPECT_EQ(std::count(cookieHeader.begin(), cookieHeader.end(), '='), 3000)
      << "the backend did not get every cookie back";

  // More than that: the answer sets none, and what the jar had stays as it was.
  expectWholeWithoutCookies(Exchange(origin_.Port(), get("/cookies?n=5000&tag=over")), "5000");
  saved = savedValues();
  EXPECT_EQ(saved.size(), 3000u);
  EXPECT_TRUE(std::all_of(saved.begin(), saved.end(), [](const std::string& v) {
    return v.starts_with("kept");
  })) << "an answer over the limit changed the jar";
}

TEST_F(OriginBadInput, FiftyMegabytePage) {
  // Shared with the backend's threads, which may outlive this body if the test fails.
  auto shared =
      std::make_shared<std::string>("<!DOCTYPE html><html><head><title>big</title></head><body>\n");
  const std::string row =
      "<p>0123456789abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ</p>\n";
  while (shared->size() < (50u << 20)) *shared += row;
  *shared += "</body></html>\n";
  const std::string& page = *shared;
  auto stream = [shared](ScriptedBackend::Exchange& x, bool chunked) {
    const std::string& body = *shared;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                    : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (!x.Send(head)) return;
    for (size_t at = 0; at < body.size(); at += 1 << 20) {
      std::string_view part = std::string_view(body).substr(at, 1 << 20);
      if (chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        if (!x.Send(size) || !x.Send(part) || !x.Send("\r\n")) return;
      } else if (!x.Send(part)) {
        return;
      }
    }
    if (chunked) x.Send("0\r\n\r\n");
  };
  answer("/big-sized", [stream](auto& x) { stream(x, false); });
  answer("/big-chunked", [stream](auto& x) { stream(x, true); });

  const long rssBefore = ResidentKiB(origin_.Pid());
  for (std::string_view path : {"/big-sized", "/big-chunked"}) {
    RawResponse a = Exchange(origin_.Port(), get(path), 120s);
    EXPECT_EQ(a.Status, 200) << path;
    // Once the origin adds the shell's scripts to HTML pages, they are the only change.
    std::string body = std::move(a.Body);
    if (size_t at = body.find(desktop::runtimeScriptTags); at != std::string::npos)
      body.erase(at, desktop::runtimeScriptTags.size());
    EXPECT_EQ(body.size(), page.size()) << path;
    EXPECT_TRUE(body == page) << path << ": the page arrived altered";
    expectClear(a, path);
  }
  std::printf("origin resident memory: %ld KiB before the 50 MB pages, %ld KiB after\n", rssBefore,
              ResidentKiB(origin_.Pid()));
}

}  // namespace
}  // namespace vestrel::reliability
