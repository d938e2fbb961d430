/*
 * Runs ReverseProxy and Transport against loopback backends whose answers are scripted byte for
 * byte, and checks both sides of the exchange. A request built by incoming() passes through
 * ServeHTTP, which rewrites it toward the backend; what the backend received is read from
 * Requests(), and what the client would get lands in a Recorder as status, headers, body and an
 * ordered list of events. Tests about timing hold the backend at a Gate and open it from the test
 * thread. The tests near the end leave the proxy out and call Transport::Fetch directly.
 */
#include "platform/http/reverse_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/transport.h"
#include "platform/http/url.h"
#include "tests/support/recorder.h"
#include "tests/support/scripted_backend.h"

namespace vestrel::http {
namespace {

using namespace std::chrono_literals;
namespace vt = vestrel::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Upper limit for waits on another thread. A test that runs into it reports a failure instead of
// blocking for good, so it has to be far above the time a loopback exchange takes.
constexpr auto kWait = 10s;

// "decoded by the transport", gzip-compressed.
const std::string kGzipped(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x49\x4d\xce\x4f\x49\x4d\x51\x48\xaa\x54\x28"
    "\xc9\x48\x55\x28\x29\x4a\xcc\x2b\x2e\xc8\x2f\x2a\x01\x00\x43\xc9\xb3\x95\x18\x00\x00\x00",
    44);

// A Recorder the test thread may watch while the proxy writes to it from another.
class SyncRecorder : public vt::Recorder {
 public:
  using Recorder::Recorder;
  void WriteHeader(int s) override {
    locked([&] { Recorder::WriteHeader(s); });
  }
  Result<size_t> Write(std::string_view chunk) override {
    Result<size_t> r;
    locked([&] { r = Recorder::Write(chunk); });
    return r;
  }
  Result<void> Flush() override {
    locked([&] { (void)Recorder::Flush(); });
    return {};
  }
  void Abort() override {
    locked([&] { Recorder::Abort(); });
  }

  // Blocks until done holds for the recorder or kWait has passed, and returns done's last answer.
  // done runs with mu_ held, so it sees no half-made write. The caller must not hold mu_ already:
  // the wait releases one level of the recursive lock, and a second level would keep the writer
  // out.
  bool WaitUntil(const std::function<bool(const Recorder&)>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return done(*this); });
  }

 private:
  template <typename Fn>
  void locked(Fn&& fn) {
    {
      std::lock_guard lock(mu_);  // recursive: Write may call WriteHeader
      fn();
    }
    // Notified after the lock is released, so a woken waiter can take it at once. In a nested call
    // the outer lock is still held here; the waiter then stays blocked until the outer call ends
    // and notifies again.
    cv_.notify_all();
  }
  std::recursive_mutex mu_;
  // The _any variant, because std::condition_variable accepts only a unique_lock over std::mutex
  // and mu_ is recursive.
  std::condition_variable_any cv_;
};

// A body that hands out one piece per Read, the way a slow upload arrives.
class PiecesBody final : public Body {
 public:
  explicit PiecesBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Result<size_t> Read(char* dst, size_t cap) override {
    // Returning 0 marks the end of the body, so the pieces themselves must not be empty.
    if (next_ == pieces_.size()) return size_t{0};
    const std::string& p = pieces_[next_++];
    // Fails rather than splitting the piece: the upload test counts chunks and needs one read for
    // each piece.
    if (p.size() > cap) return Fail("piece larger than the read");
    p.copy(dst, p.size());
    return p.size();
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
};

Request incoming(std::string_view method, std::string_view target) {
  Request r;
  r.Method = std::string(method);
  auto u = ParseRequestURI(target);
  // EXPECT, not ASSERT, as ASSERT returns without a value and does not compile in a function that
  // returns a Request. The test of u below then keeps a failed parse from being dereferenced.
  EXPECT_TRUE(u) << target;
  if (u) r.Target = *u;
  r.RequestURI = std::string(target);
  r.RemoteAddr = "192.0.2.7:40000";
  return r;
}

ReverseProxy proxyTo(const vt::ScriptedBackend& backend) {
  EXPECT_TRUE(backend.Listening());
  auto target = ParseURL(backend.URL());
  EXPECT_TRUE(target);
  ReverseProxy p;
  // Holds its own copy of the parsed URL, because target ends with this function while the
  // returned proxy keeps calling the hook.
  p.Rewrite = [t = *target](Request& out) { RewriteToTarget(t, out); };
  // Each test its own transport, so no connection carries over from another test.
  p.Transport = std::make_shared<Transport>();
  return p;
}

vt::ScriptedBackend::Script answer(std::string bytes) {
  return [bytes = std::move(bytes)](vt::ScriptedBackend::Exchange& x) { x.Send(bytes); };
}

const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Runs one GET through a proxy to a backend that answers kOK, and returns what the
// backend received.
vt::SeenRequest forwardOnce(Request in, const std::function<void(Request&)>& tweak = {}) {
  vt::ScriptedBackend backend(answer(kOK));
  ReverseProxy proxy = proxyTo(backend);
  if (tweak) {
    // inner is a copy of the hook that proxyTo() installed, taken before the assignment replaces
    // it. It runs first, so tweak sees the request already pointed at the backend and can override
    // what the rewrite set.
    proxy.Rewrite = [inner = proxy.Rewrite, tweak](Request& out) {
      inner(out);
      tweak(out);
    };
  }
  vt::Recorder w;
  proxy.ServeHTTP(w, in);
  EXPECT_EQ(w.status, 200);
  auto seen = backend.Requests();
  EXPECT_EQ(seen.size(), 1u);
  return seen.empty() ? vt::SeenRequest{} : seen.front();
}

// --- RewriteToTarget -------------------------------------------------------------------

TEST(RewriteToTargetTest, JoinsPathsAndQueries) {
  struct Case {
    const char* name;
    const char* target;
    const char* request;
    const char* wantURI;   // as the request line will carry it
    const char* wantPath;  // decoded
  };
  const Case cases[] = {
      {"bare target keeps path and query", "http://h", "/a?x=1", "/a?x=1", "/a"},
      {"base path and root", "http://h/base", "/", "/base/", "/base/"},
      {"base path and sub path", "http://h/base", "/a", "/base/a", "/base/a"},
      {"base path and empty path", "http://h/base", "", "/base/", "/base/"},
      {"base path with slash, no doubled slash", "http://h/base/", "/a", "/base/a", "/base/a"},
      {"target query alone", "http://h?k=v", "/a", "/a?k=v", "/a"},
      {"both queries joined by &", "http://h/base?k=v", "/a?x=1", "/base/a?k=v&x=1", "/base/a"},
      {"escaped slash in request stays escaped", "http://h/base", "/a%2Fb", "/base/a%2Fb",
       "/base/a/b"},
      {"escaped slash in target stays escaped", "http://h/x%2Fy", "/a", "/x%2Fy/a", "/x/y/a"},
      {"request in absolute form loses its host and user", "http://h", "http://u:p@other/a", "/a",
       "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = ParseURL(c.target);
    ASSERT_TRUE(target);
    Request out;
    // The empty request skips the parser and leaves Target blank, which is how the "base path and
    // empty path" case gets an empty path: "/base" plus "" must give "/base/".
    if (*c.request) {
      auto u = ParseRequestURI(c.request);
      ASSERT_TRUE(u);
      out.Target = *u;
    }
    out.Host = "kept.example";
    RewriteToTarget(*target, out);
    EXPECT_EQ(out.Target.Scheme, "http");
    EXPECT_EQ(out.Target.Host, "h");
    EXPECT_FALSE(out.Target.HasUser);
    // The two forms differ where a slash is escaped: "/base" with "/a%2Fb" must send
    // "/base/a%2Fb", while the decoded path reads "/base/a/b". Building the request line from the
    // decoded path would turn one segment into two.
    EXPECT_EQ(out.Target.RequestURI(), c.wantURI);
    EXPECT_EQ(out.Target.Path, c.wantPath);
    EXPECT_EQ(out.Host, "kept.example");
  }
}

// --- What goes upstream ----------------------------------------------------------------

TEST(ReverseProxyTest, RemovesHopByHopRequestFields) {
  Request in = incoming("GET", "/p");
  // Connection names further fields that belong to this hop only. The names are spread over two
  // values and one differs in case from its field, so the removal has to read every value and
  // compare without regard to case: "x-also" must take out X-Also.
  in.Header.Add("Connection", "close, X-Foo");
  in.Header.Add("Connection", "x-also");
  in.Header.Add("X-Foo", "1");
  in.Header.Add("X-Also", "1");
  in.Header.Add("Keep-Alive", "timeout=5");
  in.Header.Add("Proxy-Connection", "keep-alive");
  in.Header.Add("Proxy-Authorization", "Basic eDp5");
  in.Header.Add("Upgrade", "websocket");
  in.Header.Add("Trailer", "X-Sum");
  in.Header.Add("Te", "gzip, Trailers");
  in.Header.Add("X-End-To-End", "kept");
  auto seen = forwardOnce(in);
  for (const char* gone : {"Connection", "X-Foo", "X-Also", "Keep-Alive", "Proxy-Connection",
                           "Proxy-Authorization", "Upgrade", "Trailer"}) {
    EXPECT_EQ(seen.Count(gone), 0) << gone;
  }
  // Te is the one hop-by-hop field here that survives, and only as "trailers": "gzip, Trailers" is
  // cut to that token, and "gzip" alone, below, leaves no Te at all.
  EXPECT_EQ(seen.Field("Te"), "trailers");
  EXPECT_EQ(seen.Field("X-End-To-End"), "kept");
  EXPECT_EQ(seen.Method, "GET");  // an upgrade goes on as a plain request

  Request noTrailers = incoming("GET", "/p");
  noTrailers.Header.Add("Te", "gzip");
  EXPECT_EQ(forwardOnce(noTrailers).Count("Te"), 0);
}

TEST(ReverseProxyTest, ForwardedFor) {
  struct Case {
    const char* name;
    const char* remoteAddr;
    std::function<void(HeaderMap&)> set;  // run in the rewrite hook
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"added from the client address", "192.0.2.7:5555", nullptr, "192.0.2.7"},
      {"appended to earlier hops", "192.0.2.7:5555",
       [](HeaderMap& h) {
         h.Add("X-Forwarded-For", "10.0.0.1");
         h.Add("X-Forwarded-For", "10.0.0.2");
       },
       "10.0.0.1, 10.0.0.2, 192.0.2.7"},
      {"IPv6 client", "[2001:db8::1]:443", nullptr, "2001:db8::1"},
      {"present but empty sends nothing", "192.0.2.7:5555",
       [](HeaderMap& h) { h.SetPresentEmpty("X-Forwarded-For"); }, std::nullopt},
      {"no client address", "", nullptr, std::nullopt},
      {"client address that is no IP", "pipe:0", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request in = incoming("GET", "/");
    in.RemoteAddr = c.remoteAddr;
    auto seen = forwardOnce(in, [&](Request& out) {
      if (c.set) c.set(out.Header);
    });
    EXPECT_EQ(seen.Field("X-Forwarded-For"), c.want);
    EXPECT_LE(seen.Count("X-Forwarded-For"), 1);
  }
}

TEST(ReverseProxyTest, SendsExactlyTheRequestFields) {
  Request in = incoming("GET", "/exact");
  in.Header.Add("X-Twice", "1");
  in.Header.Add("X-Twice", "2");
  in.Header.Add("X-Blank", "");
  // Present with no values, unlike X-Blank, which has one empty value. The first must send no line
  // at all, the second a line with nothing after the colon.
  in.Header.SetPresentEmpty("X-Nothing");
  auto seen = forwardOnce(in);
  // libcurl's own defaults stay out.
  EXPECT_EQ(seen.Count("Accept"), 0);
  EXPECT_EQ(seen.Count("User-Agent"), 0);
  EXPECT_EQ(seen.Count("Expect"), 0);
  EXPECT_EQ(seen.Count("X-Nothing"), 0);
  EXPECT_EQ(seen.Count("X-Twice"), 2);
  EXPECT_THAT(seen.Head, HasSubstr("\r\nX-Twice: 1\r\nX-Twice: 2\r\n"));
  EXPECT_EQ(seen.Field("X-Blank"), "");
  EXPECT_EQ(seen.Target, "/exact");
}

TEST(ReverseProxyTest, HostIsTheTargetsUnlessTheHookSetsOne) {
  auto defaulted = forwardOnce(incoming("GET", "/"));
  EXPECT_THAT(*defaulted.Field("Host"), HasSubstr("127.0.0.1:"));
  auto chosen = forwardOnce(incoming("GET", "/"), [](Request& out) { out.Host = "app.example"; });
  EXPECT_EQ(chosen.Field("Host"), "app.example");
  EXPECT_EQ(chosen.Count("Host"), 1);
}

TEST(ReverseProxyTest, StreamsUploads) {
  struct Case {
    const char* name;
    int64_t contentLength;
    bool wantChunked;
  };
  const std::vector<std::string> pieces = {"hello ", "streamed ", "world"};
  for (const Case& c : {Case{"unknown length goes chunked", -1, true},
                        Case{"known length goes with Content-Length", 20, false}}) {
    SCOPED_TRACE(c.name);
    Request in = incoming("POST", "/upload");
    // The pieces add up to 6 + 9 + 5 = 20 bytes, the length declared in the second case; -1
    // declares no length. A new body is made for each case because reading uses it up.
    in.ContentLength = c.contentLength;
    in.Body = std::make_shared<PiecesBody>(pieces);
    auto seen = forwardOnce(in);
    EXPECT_EQ(seen.Method, "POST");
    EXPECT_EQ(seen.Body, "hello streamed world");
    EXPECT_EQ(seen.Chunked, c.wantChunked);
    EXPECT_EQ(seen.Count("Expect"), 0);
    if (c.wantChunked) {
      // Each piece went on as it was read, not gathered into one.
      EXPECT_EQ(seen.ChunkCount, 3);
      EXPECT_EQ(seen.Count("Content-Length"), 0);
    } else {
      EXPECT_EQ(seen.Field("Content-Length"), "20");
    }
  }
}

TEST(ReverseProxyTest, UploadShorterThanItsLengthFailsInsteadOfHanging) {
  vt::ScriptedBackend backend(answer(kOK));
  ReverseProxy proxy = proxyTo(backend);
  Request in = incoming("PUT", "/short");
  in.ContentLength = 100;
  // Nine bytes against a declared 100. A server that goes by the length would wait for the other
  // 91, so the proxy has to give up by itself when the body ends early and hand the error to the
  // handler.
  in.Body = std::make_shared<StringBody>("only this");
  std::optional<Error> got;
  proxy.ErrorHandler = [&](ResponseWriter& w, Request&, const Error& err) {
    got = err;
    w.WriteHeader(502);
  };
  vt::Recorder w;
  proxy.ServeHTTP(w, in);
  EXPECT_EQ(w.status, 502);
  ASSERT_TRUE(got);
  EXPECT_THAT(got->Message(), HasSubstr("short"));
}

TEST(ReverseProxyTest, ConnectGoesToTheErrorHandler) {
  vt::ScriptedBackend backend(answer(kOK));
  ReverseProxy proxy = proxyTo(backend);
  Request in = incoming("CONNECT", "/");
  vt::Recorder w;
  proxy.ServeHTTP(w, in);
  // No ErrorHandler is set, so this 502 is the default answer. The empty list below shows that
  // CONNECT was turned down before a request reached the backend.
  EXPECT_EQ(w.status, 502);
  EXPECT_TRUE(backend.Requests().empty());
}

// --- What comes back -------------------------------------------------------------------

TEST(ReverseProxyTest, RemovesHopByHopResponseFields) {
  vt::ScriptedBackend backend(
      answer("HTTP/1.1 200 OK\r\nConnection: X-Bar\r\nX-Bar: 1\r\nKeep-Alive: timeout=5\r\n"
             "Transfer-Encoding: chunked\r\nX-Kept: 1\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
  ReverseProxy proxy = proxyTo(backend);
  Request in = incoming("GET", "/");
  vt::Recorder w;
  proxy.ServeHTTP(w, in);
  EXPECT_EQ(w.status, 200);
  // The chunk framing is taken off on the way, leaving the five bytes of "hello".
  // Transfer-Encoding goes with it, since it describes only the hop from the backend, and X-Bar
  // goes because Connection names it.
  EXPECT_EQ(w.body, "hello");
  for (const char* gone : {"Connection", "X-Bar", "Keep-Alive", "Transfer-Encoding"})
    EXPECT_FALSE(w.sentHeader.Has(gone)) << gone;
  EXPECT_EQ(w.sentHeader.Get("X-Kept"), "1");
}

TEST(ReverseProxyTest, PassesRepeatedFieldsAndRedirectsAsTheyAre) {
  vt::ScriptedBackend backend(
      answer("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nSet-Cookie: a=1\r\n"
             "Set-Cookie: b=2\r\nContent-Length: 0\r\n\r\n"));
  ReverseProxy proxy = proxyTo(backend);
  Request in = incoming("GET", "/here");
  vt::Recorder w;
  proxy.ServeHTTP(w, in);
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.sentHeader.Get("Location"), "/elsewhere");
  EXPECT_THAT(*w.sentHeader.Values("Set-Cookie"), ElementsAre("a=1", "b=2"));
  EXPECT_EQ(backend.Requests().size(), 1u);
}

TEST(ReverseProxyTest, SkipsInterimAnswers) {
  vt::ScriptedBackend backend(
      answer("HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
             "HTTP/1.1 100 Continue\r\n\r\n" +
             kOK));
  ReverseProxy proxy = proxyTo(backend);
  Request in = incoming("GET", "/");
  vt::Recorder w;
  proxy.ServeHTTP(w, in);
  EXPECT_EQ(w.status, 200);
  EXPECT_FALSE(w.sentHeader.Has("Link"));
  EXPECT_EQ(w.body, "ok");
  EXPECT_EQ(std::count(w.events.begin(), w.events.end(), "status"), 1);
}

TEST(ReverseProxyTest, HeadKeepsContentLength) {
  vt::ScriptedBackend backend(answer("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"));
  ReverseProxy proxy = proxyTo(backend);
  Request in = incoming("HEAD", "/big");
  vt::Recorder w;
  proxy.ServeHTTP(w, in);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeader.Get("Content-Length"), "1234");
  EXPECT_EQ(w.body, "");
  // The answer to a HEAD announces 1234 bytes and sends none. The missing body must not count as a
  // broken transfer, or this would end in an abort.
  EXPECT_FALSE(w.aborted);
  ASSERT_EQ(backend.Requests().size(), 1u);
  EXPECT_EQ(backend.Requests()[0].Method, "HEAD");
  EXPECT_EQ(backend.Requests()[0].Count("Accept-Encoding"), 0);
}

TEST(ReverseProxyTest, AnswerWithoutBodyStillGetsItsStatus) {
  vt::ScriptedBackend backend(answer("HTTP/1.1 204 No Content\r\nX-Done: 1\r\n\r\n"));
  ReverseProxy proxy = proxyTo(backend);
  Request in = incoming("DELETE", "/item");
  vt::Recorder w;
  proxy.ServeHTTP(w, in);
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.sentHeader.Get("X-Done"), "1");
  // Exactly one event: with no body there is no write that could send the status along, so the
  // proxy has to call WriteHeader itself.
  EXPECT_THAT(w.events, ElementsAre("status"));
  EXPECT_EQ(backend.Requests()[0].Method, "DELETE");
}

TEST(ReverseProxyTest, Compression) {
  // Joined as std::string because kGzipped holds NUL bytes, at which a C string would end; its
  // size() of 44 becomes the length.
  const std::string gzipAnswer = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                 std::to_string(kGzipped.size()) + "\r\n\r\n" + kGzipped;
  struct Case {
    const char* name;
    const char* acceptEncoding;  // null: the client sent none
    const char* range;
    std::optional<std::string> wantAsked;  // Accept-Encoding the backend sees
    bool wantDecoded;
  };
  // The backend sends gzip in all three cases, so what decides on decoding is who asked for it. If
  // the client named encodings, the bytes pass as they are. With a Range and no encoding nothing
  // is asked for, as a range of the compressed form would not be the bytes the client meant.
  const Case cases[] = {
      {"left to us: gzip asked for and decoded", nullptr, nullptr, "gzip", true},
      {"client's own choice passed on untouched", "br, gzip", nullptr, "br, gzip", false},
      {"range without encoding asks for none", nullptr, "bytes=0-9", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt::ScriptedBackend backend(answer(gzipAnswer));
    ReverseProxy proxy = proxyTo(backend);
    Request in = incoming("GET", "/page");
    if (c.acceptEncoding) in.Header.Add("Accept-Encoding", c.acceptEncoding);
    if (c.range) in.Header.Add("Range", c.range);
    vt::Recorder w;
    proxy.ServeHTTP(w, in);
    ASSERT_EQ(backend.Requests().size(), 1u);
    EXPECT_EQ(backend.Requests()[0].Field("Accept-Encoding"), c.wantAsked);
    EXPECT_EQ(w.status, 200);
    EXPECT_FALSE(w.aborted);
    if (c.wantDecoded) {
      EXPECT_EQ(w.body, "decoded by the transport");
      EXPECT_FALSE(w.sentHeader.Has("Content-Encoding"));
      // The backend's 44 counts compressed bytes while the writer receives 24 decoded ones, so
      // passing the field on would announce the wrong length.
      EXPECT_FALSE(w.sentHeader.Has("Content-Length"));
    } else {
      EXPECT_EQ(w.body, kGzipped);
      EXPECT_EQ(w.sentHeader.Get("Content-Encoding"), "gzip");
      EXPECT_EQ(w.sentHeader.Get("Content-Length"), std::to_string(kGzipped.size()));
    }
  }
}

TEST(ReverseProxyTest, ModifyResponse) {
  vt::ScriptedBackend backend(answer("HTTP/1.1 200 OK\r\nX-Up: 1\r\nContent-Length: 2\r\n\r\nok"));
  ReverseProxy proxy = proxyTo(backend);
  proxy.ModifyResponse = [](Response& r) -> Result<void> {
    EXPECT_FALSE(r.Header.Has("Connection"));
    r.Header.Set("X-Mod", "yes");
    r.Header.Del("X-Up");
    return {};
  };
  Request in = incoming("GET", "/");
  vt::Recorder w;
  proxy.ServeHTTP(w, in);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeader.Get("X-Mod"), "yes");
  EXPECT_FALSE(w.sentHeader.Has("X-Up"));
  EXPECT_EQ(w.body, "ok");

  // The same proxy is used again with a hook that fails. The backend has already answered 200 by
  // then, but nothing of that answer may have reached the writer: the handler still picks the
  // status, and the backend's Content-Length of 2 would contradict the empty 503.
  proxy.ModifyResponse = [](Response&) -> Result<void> { return Fail("refused by hook"); };
  std::string handled;
  proxy.ErrorHandler = [&](ResponseWriter& ew, Request&, const Error& err) {
    handled = err.Message();
    ew.WriteHeader(503);
  };
  vt::Recorder w2;
  proxy.ServeHTTP(w2, in);
  EXPECT_EQ(handled, "refused by hook");
  EXPECT_EQ(w2.status, 503);
  EXPECT_EQ(w2.body, "");
  EXPECT_FALSE(w2.sentHeader.Has("Content-Length"));
}

TEST(ReverseProxyTest, DropsTrailers) {
  vt::ScriptedBackend backend(
      answer("HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n"
             "2\r\nok\r\n0\r\nX-Sum: 42\r\n\r\n"));
  ReverseProxy proxy = proxyTo(backend);
  Request in = incoming("GET", "/");
  vt::Recorder w;
  proxy.ServeHTTP(w, in);
  EXPECT_EQ(w.body, "ok");
  EXPECT_FALSE(w.aborted);
  EXPECT_FALSE(w.header.Has("X-Sum"));
  EXPECT_FALSE(w.header.Has("Trailer"));
}

// --- Streaming and flushing ------------------------------------------------------------

TEST(ReverseProxyTest, ChunkReachesTheClientBeforeTheBackendFinishes) {
  vt::Gate second;
  bool secondReleased = false;
  vt::ScriptedBackend backend([&](vt::ScriptedBackend::Exchange& x) {
    x.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst \r\n");
    // The backend stays here with one chunk sent until the test thread has looked for that chunk
    // at the writer. A proxy that gathered the whole body first would have nothing to show yet,
    // and WaitUntil would run out.
    secondReleased = x.Await(second);
    x.Send("6\r\nsecond\r\n0\r\n\r\n");
  });
  ReverseProxy proxy = proxyTo(backend);
  Request in = incoming("GET", "/stream");
  SyncRecorder w;
  std::thread serving([&] { proxy.ServeHTTP(w, in); });
  bool firstArrived = w.WaitUntil([](const vt::Recorder& r) { return r.body == "first "; });
  // Opened whether or not the first chunk arrived. Skipping it after a timeout would leave the
  // backend waiting, and join() with it. The outcome is kept in firstArrived and checked once the
  // thread is gone.
  second.Open();
  serving.join();
  EXPECT_TRUE(firstArrived) << "the first chunk was held back until the backend finished";
  EXPECT_TRUE(secondReleased);
  EXPECT_EQ(w.body, "first second");
  EXPECT_FALSE(w.aborted);
}

// A streaming answer's head goes out at once: an event stream or a long poll may send its
// first bytes much later, and the page must not wait for them to see the status.
TEST(ReverseProxyTest, FlushesTheHeadAndEachWriteWhenTheAnswerStreams) {
  struct Case {
    const char* name;
    std::string answer;
    bool writerCanFlush;
    bool wantFlushes;
  };
  // The first answer's type is in mixed case and carries a parameter, so it has to be recognised
  // as an event stream despite both, and it is flushed even though its length of 12 is known. In
  // the last case a writer without flushing must still get the whole answer and no abort.
  const Case cases[] = {
      {"event stream, even with a length",
       "HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream; charset=utf-8\r\n"
       "Content-Length: 12\r\n\r\ndata: hi\n\n\n\n",
       true, true},
      {"unknown length",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       true, true},
      {"known length is left to the writer",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 11\r\n\r\nhello world", true,
       false},
      {"writer that cannot flush",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt::ScriptedBackend backend(answer(c.answer));
    ReverseProxy proxy = proxyTo(backend);
    Request in = incoming("GET", "/");
    vt::Recorder w(c.writerCanFlush);
    proxy.ServeHTTP(w, in);
    ASSERT_FALSE(w.events.empty());
    EXPECT_EQ(w.events.front(), "status");
    EXPECT_FALSE(w.aborted);
    // The status, flushed at once; then writes, each followed by exactly one flush.
    std::vector<std::string> want = {"status"};
    if (c.wantFlushes) want.push_back("flush");
    // The number of writes is taken from the recorder, as the network may split or join the
    // pieces. Two writes with flushing want status, flush, write, flush, write, flush; without it,
    // status, write, write.
    for (size_t i = 0; i < w.writes.size(); ++i) {
      want.push_back("write");
      if (c.wantFlushes) want.push_back("flush");
    }
    EXPECT_EQ(w.events, want);
    EXPECT_FALSE(w.writes.empty());
  }
}

TEST(ReverseProxyTest, BackendBreakingOffMidBodyAbortsTheAnswer) {
  vt::ScriptedBackend backend([](vt::ScriptedBackend::Exchange& x) {
    x.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    x.Close();
  });
  ReverseProxy proxy = proxyTo(backend);
  bool handlerCalled = false;
  proxy.ErrorHandler = [&](ResponseWriter&, Request&, const Error&) { handlerCalled = true; };
  Request in = incoming("GET", "/");
  vt::Recorder w;
  proxy.ServeHTTP(w, in);
  // The 200 went out before the break, which comes after 10 of 100 bytes, so no error status can
  // follow. The abort is the signal left to show that the body is incomplete, and for the same
  // reason the error handler is not called.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "only ten b");
  EXPECT_TRUE(w.aborted);
  EXPECT_EQ(w.events.back(), "abort");
  EXPECT_FALSE(handlerCalled);
}

// A client that goes away after the first chunk.
class LeavingWriter : public vt::Recorder {
 public:
  Result<size_t> Write(std::string_view chunk) override {
    // writes fills through Recorder::Write, so the first chunk is taken and a later one fails
    // before it is recorded.
    if (!writes.empty()) return Fail("client went away");
    return Recorder::Write(chunk);
  }
};

TEST(ReverseProxyTest, ClientLeavingStopsTheTransfer) {
  vt::Gate rest;
  vt::ScriptedBackend backend([&](vt::ScriptedBackend::Exchange& x) {
    x.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n");
    x.Await(rest);  // opened only once the proxy has returned (or the wait below ran out)
    x.Send("1\r\nc\r\n0\r\n\r\n");
  });
  ReverseProxy proxy = proxyTo(backend);
  Request in = incoming("GET", "/");
  LeavingWriter w;
  auto served = std::async(std::launch::async, [&] { proxy.ServeHTTP(w, in); });
  // A proxy that ignored the failed write would keep waiting for the backend, which is held at the
  // gate. The wait has a limit for that case, and opening the gate afterwards lets the backend
  // finish so that served.wait() can return.
  bool returned = served.wait_for(kWait) == std::future_status::ready;
  rest.Open();
  served.wait();
  EXPECT_TRUE(returned) << "the proxy kept reading after the client left";
  EXPECT_EQ(w.body, "a");
  EXPECT_TRUE(w.aborted);
}

// --- No answer ---------------------------------------------------------------------------

TEST(ReverseProxyTest, NoAnswerGoesToTheErrorHandler) {
  // A bound socket that never listens: connecting to it is refused.
  int reserved = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(reserved, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The port was bound as 0, so the system picked a free one and getsockname tells which. The
  // socket stays open until the end of the test, so that no other program can take the port and
  // start listening on it.
  ASSERT_EQ(::getsockname(reserved, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string refusedURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  vt::ScriptedBackend silent([](vt::ScriptedBackend::Exchange& x) { x.Close(); });

  struct Case {
    const char* name;
    std::string url;
  };
  for (const Case& c :
       {Case{"connection refused", refusedURL}, Case{"closed without answering", silent.URL()}}) {
    SCOPED_TRACE(c.name);
    auto target = ParseURL(c.url);
    ASSERT_TRUE(target);
    ReverseProxy proxy;
    proxy.Transport = std::make_shared<Transport>();
    proxy.Rewrite = [t = *target](Request& out) { RewriteToTarget(t, out); };

    Request in = incoming("GET", "/");
    vt::Recorder byDefault;
    proxy.ServeHTTP(byDefault, in);
    EXPECT_EQ(byDefault.status, 502);
    EXPECT_EQ(byDefault.body, "");
    EXPECT_FALSE(byDefault.aborted);

    std::vector<Error> errors;
    proxy.ErrorHandler = [&](ResponseWriter& w, Request& r, const Error& err) {
      // The handler gets the client's own request, not the rewritten one, whereas the message
      // checked below names the backend's URL: a target without a path and a request for "/" give
      // the target's URL followed by "/: ".
      EXPECT_EQ(&r, &in);
      errors.push_back(err);
      w.WriteHeader(504);
    };
    vt::Recorder handled;
    proxy.ServeHTTP(handled, in);
    EXPECT_EQ(handled.status, 504);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].Is(TransportFailure::NoResponse)) << errors[0].Message();
    EXPECT_THAT(errors[0].Message(), HasSubstr("GET " + c.url + "/: "));
  }
  ::close(reserved);
}

// --- Connections -----------------------------------------------------------------------

TEST(ReverseProxyTest, SequentialRequestsFromTwoThreadsShareOneConnection) {
  vt::ScriptedBackend backend(answer(kOK));
  ReverseProxy proxy = proxyTo(backend);
  for (int i = 0; i < 2; ++i) {
    // Each thread is joined before the next starts, so the requests do not overlap and one
    // connection is enough. Using two threads matters: a connection kept per thread could not
    // serve the second, and Accepts() would be 2.
    std::thread([&] {
      Request in = incoming("GET", "/again");
      vt::Recorder w;
      proxy.ServeHTTP(w, in);
      EXPECT_EQ(w.body, "ok");
    }).join();
  }
  EXPECT_EQ(backend.Requests().size(), 2u);
  EXPECT_EQ(backend.Accepts(), 1);
}

// --- Transport on its own --------------------------------------------------------------

Request outgoing(std::string_view method, const std::string& url) {
  Request r;
  r.Method = std::string(method);
  auto u = ParseURL(url);
  EXPECT_TRUE(u) << url;
  if (u) r.Target = *u;
  return r;
}

TEST(TransportTest, FetchReportsDecodingAndTrailers) {
  Transport t;
  {
    vt::ScriptedBackend backend(
        answer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
               "Content-Length: 44\r\n\r\n" +
               kGzipped));
    auto got = t.Fetch(outgoing("GET", backend.URL() + "/z"));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Body, "decoded by the transport");
    EXPECT_TRUE(got->Head.Uncompressed);
    EXPECT_EQ(got->Head.ContentLength, -1);
  }
  {
    vt::ScriptedBackend backend(
        answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
               "2\r\nok\r\n0\r\nX-Sum: 42\r\nX-Sum: 43\r\n\r\n"));
    auto got = t.Fetch(outgoing("GET", backend.URL()));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Body, "ok");
    EXPECT_FALSE(got->Head.Uncompressed);
    EXPECT_THAT(*got->Head.Trailer.Values("X-Sum"), ElementsAre("42", "43"));
  }
}

TEST(TransportTest, FollowsRedirectsOnlyWhenAsked) {
  vt::ScriptedBackend backend([](vt::ScriptedBackend::Exchange& x) {
    if (x.Request().Target == "/old") {
      x.Send("HTTP/1.1 301 Moved\r\nLocation: /new\r\nContent-Length: 5\r\n\r\nmoved");
    } else {
      x.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhere");
    }
  });
  Transport t;
  auto direct = t.Fetch(outgoing("GET", backend.URL() + "/old"));
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(direct->Head.Status, 301);
  EXPECT_EQ(direct->Body, "moved");

  RequestOptions follow;
  follow.FollowRedirects = true;
  auto followed = t.Fetch(outgoing("GET", backend.URL() + "/old"), follow);
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->Head.Status, 200);
  EXPECT_FALSE(followed->Head.Header.Has("Location"));
  // The body of the 301 must not run into the final one: "here", not "movedhere". The count below
  // is one request from the direct fetch plus two, /old and /new, from the followed one.
  EXPECT_EQ(followed->Body, "here");
  EXPECT_EQ(backend.Requests().size(), 3u);
}

TEST(TransportTest, OverallTimeout) {
  vt::Gate never;
  vt::ScriptedBackend backend([&](vt::ScriptedBackend::Exchange& x) {
    x.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
    x.Await(never);
  });
  Transport t;
  RequestOptions opts;
  // Four of ten bytes arrive and then nothing more, so the 200 ms are expected to run out while
  // the body is being read. That is why the error has to match BrokeOff as well as timed_out: the
  // head had already come in.
  opts.Timeout = 200ms;
  auto got = t.Fetch(outgoing("GET", backend.URL()), opts);
  // Opened after Fetch is back but before the ASSERT that may leave the test, so the backend's
  // script is not left waiting.
  never.Open();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(std::make_error_code(std::errc::timed_out))) << got.error().Message();
  EXPECT_TRUE(got.error().Is(TransportFailure::BrokeOff));
}

TEST(TransportTest, RefusesTargetsThatWouldChangeMeaning) {
  Transport t;
  struct Case {
    const char* name;
    std::function<void(Request&)> set;
  };
  // Each case spoils one part of a valid request. Method and Host are written into the request as
  // text, so a line break in either would add lines of its own; a "/" or "@" in the target's host
  // would move the border between user part, host and path.
  const Case cases[] = {
      {"scheme other than http(s)", [](Request& r) { r.Target.Scheme = "file"; }},
      {"host with a path in it", [](Request& r) { r.Target.Host = "h/evil"; }},
      {"host with user part", [](Request& r) { r.Target.Host = "u@h"; }},
      {"no host", [](Request& r) { r.Target.Host.clear(); }},
      {"method with a space", [](Request& r) { r.Method = "GET /x HTTP/1.1\r\nX:"; }},
      {"Host with a line break", [](Request& r) { r.Host = "h\r\nX-Evil: 1"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = outgoing("GET", "http://127.0.0.1:9/");
    c.set(r);
    auto got = t.Fetch(r);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(TransportFailure::NoResponse));
  }
}

// Whatever an exchange fails at, the transport's next exchange must not notice: one bad
// request (or a laptop waking without network) may not break every request after it.
TEST(TransportTest, AFailedExchangeLeavesTheNextOneUnharmed) {
  vt::ScriptedBackend good(answer(kOK));
  vt::ScriptedBackend silent([](vt::ScriptedBackend::Exchange& x) { x.Close(); });
  vt::ScriptedBackend brokenOff([](vt::ScriptedBackend::Exchange& x) {
    x.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
    x.Close();
  });
  int reserved = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(reserved, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(reserved, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string refusedURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    const char* name;
    std::function<Request()> failing;
  };
  const Case cases[] = {
      // libcurl refuses the URL before any connection exists.
      {"URL the client library refuses",
       [] {
         Request r = outgoing("GET", "http://127.0.0.1:9/");
         // 99999 lies above the highest port number, 65535. It is put into the target after
         // parsing, so that the refusal comes from the client library and not from ParseURL.
         r.Target.Host = "127.0.0.1:99999";
         return r;
       }},
      {"connection refused", [&] { return outgoing("GET", refusedURL + "/"); }},
      {"closed without answering", [&] { return outgoing("GET", silent.URL() + "/"); }},
      {"broke off mid-body", [&] { return outgoing("GET", brokenOff.URL() + "/"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transport t;
    // The second round starts from a transport that has already carried a good exchange, so each
    // failure is tried both on a new transport and on one that may hold an open connection.
    for (int round = 0; round < 2; ++round) {
      auto failed = t.Fetch(c.failing());
      ASSERT_FALSE(failed);
      auto next = t.Fetch(outgoing("GET", good.URL() + "/after"));
      ASSERT_TRUE(next) << next.error().Message();
      EXPECT_EQ(next->Body, "ok");
    }
  }
  ::close(reserved);
}

}  // namespace
}  // namespace vestrel::http
