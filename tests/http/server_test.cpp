#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/mux.h"
#include "tests/support/gate.h"
#include "tests/support/raw_http.h"
#include "tests/support/recorder.h"

namespace vestrel::http {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Every wait in these tests is bounded by this; nothing here should come close to it.
constexpr auto kPatience = 5s;

using testing::Gate;

// What a handler saw, copied out under a lock (the handler runs on a server thread).
struct SeenRequest {
  // Record fills this by position, so the order of the fields here must match its initializer.
  std::string Method, RequestURI, Path, RawQuery, Host, RemoteAddr, Body;
  std::vector<std::string> HeaderNames;
  HeaderMap Header;
  int64_t ContentLength = 0;
  // Tells a request without a body stream from one whose body turned out empty; ContentLength
  // alone cannot, and it is -1 for a chunked body.
  bool HadBody = false;
};

class Seen {
 public:
  // The body is passed in as text because the request's stream can be read only once, and that is
  // the handler's business. The copy is made before the lock is taken, so the lock covers just the
  // append.
  void Record(const Request& r, std::string body = {}) {
    SeenRequest s{r.Method, r.RequestURI,    r.Target.Path,    r.Target.RawQuery,
                  r.Host,   r.RemoteAddr,    std::move(body),  {},
                  r.Header, r.ContentLength, r.Body != nullptr};
    for (const auto& f : r.Header) s.HeaderNames.push_back(f.name);
    std::lock_guard lk(mu_);
    all_.push_back(std::move(s));
  }
  // Returns a copy, so the test can look through it while handlers go on recording.
  std::vector<SeenRequest> All() {
    std::lock_guard lk(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::vector<SeenRequest> all_;
};

// A client that shows the bytes, so framing mistakes of the server are visible rather
// than smoothed over.
using testing::RawConn;
using testing::RawResponse;

// Opens a connection and drops it at once; no request is sent.
bool portAcceptsConnections(uint16_t port) {
  return RawConn(port).Connected();
}

// Each line in extra must end in CRLF, since the blank line that ends the head follows directly. A
// Host line is already included, so passing another one makes a request with two.
std::string get(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

class ServerTest : public ::testing::Test {
 protected:
  // Listen comes before Start, and port_ is set in between, so tests can connect as soon as Serve
  // returns. A failed ASSERT leaves only this function, not the test that called it.
  void Serve(Handler h, ServerOptions opts = {}) {
    server_ = std::make_unique<Server>(std::move(h), opts);
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message;
    ASSERT_NE(*port, 0);
    EXPECT_EQ(server_->Port(), *port);
    port_ = *port;
    auto started = server_->Start();
    ASSERT_TRUE(started) << started.error().message;
  }
  void TearDown() override {
    // Whatever a test left waiting is let go, so the server's threads can end.
    release_.Open();
    release2_.Open();
    // The server is null if a test never called Serve. The shutdown tests have already called
    // Shutdown by now, so a second call has to be harmless.
    if (server_) server_->Shutdown(1s);
  }

  // Shared with handlers; declared before the server so they outlive its threads.
  Gate entered_, release_, release2_, done_;
  Seen seen_;
  // Atomic because handlers count on server threads while the test reads.
  std::atomic<int> calls_{0};
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST_F(ServerTest, HandlerSeesTheRequestAsReceived) {
  Serve([&](ResponseWriter& w, Request& r) {
    seen_.Record(r);
    (void)w.Write("ok");
  });
  RawConn c(port_);
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(
      c.Send("FROB /a/b%2Fc?q=x|y^z&e=%2F HTTP/1.1\r\nHost: example.test:8080\r\nX-Multi: one\r\n"
             "user-agent: raw\r\nx-multi: two\r\n\r\n"));
  auto resp = c.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status, 200);

  auto seen = seen_.All();
  ASSERT_EQ(seen.size(), 1u);
  const SeenRequest& s = seen[0];
  EXPECT_EQ(s.Method, "FROB");
  EXPECT_EQ(s.RequestURI, "/a/b%2Fc?q=x|y^z&e=%2F");
  EXPECT_EQ(s.Path, "/a/b/c");
  EXPECT_EQ(s.RawQuery, "q=x|y^z&e=%2F");
  EXPECT_EQ(s.Host, "example.test:8080");
  // Names as the client spelled them; the second x-multi joins the first one's field.
  EXPECT_THAT(s.HeaderNames, ElementsAre("Host", "X-Multi", "user-agent"));
  ASSERT_TRUE(s.Header.Values("X-Multi"));
  EXPECT_THAT(*s.Header.Values("X-Multi"), ElementsAre("one", "two"));
  EXPECT_EQ(s.RemoteAddr, "127.0.0.1:" + std::to_string(c.LocalPort()));
  EXPECT_EQ(s.ContentLength, 0);
  EXPECT_FALSE(s.HadBody);
}

TEST_F(ServerTest, ConnectionReuseFollowsTheRequest) {
  Serve([&](ResponseWriter& w, Request& r) {
    seen_.Record(r);
    (void)w.Write("hello");
  });
  struct Case {
    const char* name;
    std::string request;
    bool keptAlive;
    const char* connectionHeader;  // expected value, "" for none
  };
  const Case cases[] = {
      {"http/1.1 is kept alive", get("/"), true, ""},
      {"Connection: close is honoured", get("/", "Connection: close\r\n"), false, "close"},
      {"http/1.0 closes", "GET / HTTP/1.0\r\n\r\n", false, "close"},
      // Without a length an HTTP/1.0 body can only end with the connection.
      {"http/1.0 keep-alive with unframed body", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       false, "close"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port_);
    ASSERT_TRUE(c.Send(tc.request));
    auto resp = c.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Body, "hello");
    EXPECT_EQ(resp->Header.Get("Connection"), tc.connectionHeader);
    // The header alone proves little, so reuse is shown by a second answer on the same socket, and
    // closing by end of stream with nothing left over.
    if (tc.keptAlive) {
      ASSERT_TRUE(c.Send(get("/second")));
      auto again = c.ReadResponse();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->Body, "hello");
    } else {
      EXPECT_TRUE(c.ReadToClose());
      EXPECT_EQ(c.Pending(), "");
    }
  }
  // Two requests sent back to back are answered in order.
  RawConn c(port_);
  // Both requests go out in one send, so the server may read the start of the second along with
  // the first and must keep those bytes for the next round.
  ASSERT_TRUE(c.Send(get("/p1") + get("/p2")));
  ASSERT_TRUE(c.ReadResponse());
  ASSERT_TRUE(c.ReadResponse());
  auto seen = seen_.All();
  // The cases above have recorded requests too, so only the last two entries belong to this part.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].RequestURI, "/p1");
  EXPECT_EQ(seen[seen.size() - 1].RequestURI, "/p2");
}

TEST_F(ServerTest, RequestBodyIsStreamedToTheHandler) {
  Serve([&](ResponseWriter& w, Request& r) {
    std::string body;
    if (r.Body) {
      char buf[4096];
      // Must return with whatever has arrived. If it waited to fill the 4096 bytes, "first" would
      // never be delivered, entered_ would stay shut and the client would never send the second
      // chunk.
      auto n = r.Body->Read(buf, sizeof buf);
      if (n) body.append(buf, *n);
      if (r.Target.Path == "/chunked") entered_.Open();  // the rest is sent only after this
      auto rest = ReadAll(*r.Body);
      if (rest) body += *rest;
    }
    seen_.Record(r, body);
    (void)w.Write(body);
  });

  {
    SCOPED_TRACE("content-length body");
    RawConn c(port_);
    ASSERT_TRUE(c.Send("POST /cl HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world"));
    auto resp = c.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Body, "hello world");
  }
  {
    SCOPED_TRACE("chunked body, second chunk sent only after the first was read");
    RawConn c(port_);
    ASSERT_TRUE(c.Send(
        "POST /chunked HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n"));
    ASSERT_TRUE(entered_.WaitOpen(kPatience));
    ASSERT_TRUE(c.Send("7\r\n, later\r\n0\r\n\r\n"));
    auto resp = c.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Body, "first, later");
  }
  {
    SCOPED_TRACE("Expect: 100-continue");
    RawConn c(port_);
    ASSERT_TRUE(c.Send(
        "PUT /expect HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
    // ReadUntil leaves the bytes pending, so the interim answer can be compared whole; the
    // ReadResponse after it takes them off. The client holds back its four body bytes until then,
    // as a client sending Expect does.
    EXPECT_EQ(c.Pending(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.ReadResponse());  // the interim answer
    ASSERT_TRUE(c.Send("data"));
    auto resp = c.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Body, "data");
  }
  auto seen = seen_.All();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].ContentLength, 11);
  // A chunked body has no length known in advance, which is reported as -1.
  EXPECT_EQ(seen[1].ContentLength, -1);
  EXPECT_EQ(seen[1].Body, "first, later");
  EXPECT_EQ(seen[2].ContentLength, 4);
}

TEST_F(ServerTest, LargeBodiesCrossReadBoundariesIntact) {
  // Echoes the body as it reads it, in reads of an odd size, so request and answer cross
  // every buffer boundary of the server at odd places.
  Serve([&](ResponseWriter& w, Request& r) {
    char buf[7777];
    for (;;) {
      auto n = r.Body->Read(buf, sizeof buf);
      // Zero bytes means the end of the body and an empty result means an error; both end the
      // echo.
      if (!n || *n == 0) break;
      if (!w.Write(std::string_view(buf, *n))) break;
    }
    seen_.Record(r);
  });
  // The odd 17 bytes keep the total from being a multiple of any usual buffer size.
  std::string payload(3 * 1024 * 1024 + 17, '\0');
  // The pattern begins 0, 16, 32, 49, so bytes that changed places would show, which a constant
  // fill would hide.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) >> 3);

  std::string chunked;
  // Chunk sizes run 1, 7, 49, 343, 2401, 16807, 47648 and so on, each below 70001. None can become
  // zero, because 7 and 70001 share no factor; a zero-size chunk would end the body early. The
  // last one is cut to what remains.
  for (size_t pos = 0, size = 1; pos < payload.size(); pos += size, size = size * 7 % 70001) {
    size = std::min(size, payload.size() - pos);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    chunked += line + payload.substr(pos, size) + "\r\n";
  }
  // The zero chunk ends the data, and a trailer field follows before the final blank line. The
  // server has to read past it without adding it to the request's headers.
  chunked += "0\r\nX-Trailer: dropped\r\n\r\n";

  struct Case {
    const char* name;
    std::string head;
    // A reference, so the megabytes are not copied; payload and chunked must outlive the table.
    const std::string& body;
  };
  const Case cases[] = {
      {"content-length",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(payload.size()) +
           "\r\n\r\n",
       payload},
      {"chunked with trailer", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunked},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port_);
    // Sending needs its own thread because the server echoes while it reads. If the client sent
    // everything before reading, the socket buffers could fill in both directions and each side
    // would wait for the other.
    auto sender = std::async(std::launch::async, [&] { return c.Send(tc.head + tc.body); });
    auto resp = c.ReadResponse();
    ASSERT_TRUE(sender.get());
    ASSERT_TRUE(resp);
    // Compared as a bool so that a failure prints the two sizes, not megabytes of data.
    EXPECT_TRUE(resp->Body == payload)
        << "echo differs; sizes " << resp->Body.size() << " and " << payload.size();
  }
  for (const SeenRequest& s : seen_.All()) EXPECT_FALSE(s.Header.Has("X-Trailer"));
}

TEST_F(ServerTest, UnreadBodyIsDrainedWhenSmallAndCostsTheConnectionWhenLarge) {
  Serve([&](ResponseWriter& w, Request&) { (void)w.Write("ignored your body"); });
  {
    SCOPED_TRACE("small body: drained, connection kept");
    RawConn c(port_);
    // If these ten bytes were left in the stream, the server would take them for the start of the
    // next request.
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789"));
    ASSERT_TRUE(c.ReadResponse());
    ASSERT_TRUE(c.Send(get("/next")));
    auto next = c.ReadResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Status, 200);
  }
  {
    SCOPED_TRACE("large body: connection closed after the answer");
    RawConn c(port_);
    // Declares 100,000,000 bytes but sends three, so a server that tried to read the rest first
    // would keep the client waiting. Closing is the other way to keep the unread body from being
    // parsed as a request.
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\nxyz"));
    auto resp = c.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Body, "ignored your body");
    EXPECT_TRUE(c.ReadToClose());
  }
}

TEST_F(ServerTest, ResponseFraming) {
  struct Case {
    const char* name;
    const char* method;
    std::function<void(ResponseWriter&)> handler;
    const char* statusLine;
    std::vector<const char*> headHas;
    std::vector<const char*> headLacks;
    // The body as it stands on the wire, chunk sizes included, unlike the decoded Body that other
    // tests compare.
    std::string rawBody;
  };
  // The position in this table is the query string of the request, which is how the handler finds
  // its case. In the chunked case the empty write must produce no chunk, since a chunk of size
  // zero would end the body before "lo".
  const std::vector<Case> cases = {
      {"declared length is sent as is",
       "GET",
       [](ResponseWriter& w) {
         w.Header().Set("Content-Length", "5");
         (void)w.Write("hel");
         (void)w.Write("lo");
       },
       "HTTP/1.1 200 OK",
       {"Content-Length: 5"},
       {"Transfer-Encoding"},
       "hello"},
      {"no length: each write is a chunk",
       "GET",
       [](ResponseWriter& w) {
         (void)w.Write("hel");
         (void)w.Write("");
         (void)w.Write("lo");
       },
       "HTTP/1.1 200 OK",
       {"Transfer-Encoding: chunked"},
       {"Content-Length"},
       "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n"},
      {"nothing written: empty body",
       "GET",
       [](ResponseWriter&) {},
       "HTTP/1.1 200 OK",
       {"Content-Length: 0"},
       {"Transfer-Encoding"},
       ""},
      {"status and headers of the handler",
       "GET",
       [](ResponseWriter& w) {
         w.Header().Add("X-Two", "a");
         w.Header().Add("X-Two", "b");
         w.WriteHeader(201);
         // The status line has to say 201, so this call must be without effect.
         w.WriteHeader(500);  // only the first counts
       },
       "HTTP/1.1 201 Created",
       {"X-Two: a\r\nX-Two: b\r\n", "Content-Length: 0"},
       {"Server:"},
       ""},
      {"204 has neither length nor body",
       "GET",
       [](ResponseWriter& w) { w.WriteHeader(204); },
       "HTTP/1.1 204 No Content",
       {},
       {"Content-Length", "Transfer-Encoding"},
       ""},
      {"HEAD keeps the declared length and sends no body",
       "HEAD",
       [](ResponseWriter& w) {
         w.Header().Set("Content-Length", "5");
         (void)w.Write("hello");
       },
       "HTTP/1.1 200 OK",
       {"Content-Length: 5"},
       {"Transfer-Encoding"},
       ""},
      {"HEAD without length sends no body",
       "HEAD",
       [](ResponseWriter& w) { (void)w.Write("hi"); },
       "HTTP/1.1 200 OK",
       {},
       {"Content-Length", "Transfer-Encoding"},
       ""},
      {"HEAD with nothing written",
       "HEAD",
       [](ResponseWriter&) {},
       "HTTP/1.1 200 OK",
       {},
       {"Content-Length", "Transfer-Encoding"},
       ""},
  };
  Serve([&](ResponseWriter& w, Request& r) {
    if (r.Target.Path == "/next") {
      w.Header().Set("Content-Length", "4");
      (void)w.Write("next");
      return;
    }
    // The query holds the case number: "/?3" runs cases[3].
    cases.at(std::stoul(r.Target.RawQuery)).handler(w);
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    RawConn c(port_);
    ASSERT_TRUE(c.Send(std::string(tc.method) + " /?" + std::to_string(i) +
                       " HTTP/1.1\r\nHost: t\r\n\r\n"));
    // An answer to HEAD may declare a length of 5 and still carry no body, so the reader has to be
    // told not to wait for one.
    auto resp = c.ReadResponse(std::string_view(tc.method) == "HEAD");
    ASSERT_TRUE(resp);
    EXPECT_THAT(resp->Head, StartsWith(std::string(tc.statusLine) + "\r\n"));
    for (const char* s : tc.headHas) EXPECT_THAT(resp->Head, HasSubstr(s));
    for (const char* s : tc.headLacks) EXPECT_THAT(resp->Head, Not(HasSubstr(s)));
    // For the HEAD cases this cannot catch a body sent by mistake; stray bytes would instead spoil
    // the answer to the next request on the same connection.
    EXPECT_EQ(resp->RawBody, tc.rawBody);
    // Nothing may follow the answer but the answer to the next request.
    ASSERT_TRUE(c.Send(get("/next")));
    auto next = c.ReadResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Body, "next");
  }
}

TEST_F(ServerTest, DeclaredLengthIsEnforced) {
  std::atomic<bool> overlongRefused{false};
  Serve([&](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Length", "4");
    if (r.Target.Path == "/long") {
      // Eight bytes against a declared four: the write is refused whole and uses up none of the
      // length, so the four bytes of "fits" still go through.
      overlongRefused = !w.Write("too long");
      (void)w.Write("fits");
    } else {
      (void)w.Write("ab");  // two bytes short
    }
  });
  {
    SCOPED_TRACE("writing past the length fails and sends nothing of that write");
    RawConn c(port_);
    ASSERT_TRUE(c.Send(get("/long")));
    auto resp = c.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Body, "fits");
    EXPECT_TRUE(overlongRefused);
  }
  {
    SCOPED_TRACE("a short answer is cut off, not completed");
    RawConn c(port_);
    ASSERT_TRUE(c.Send(get("/short")));
    // With two of four bytes missing, closing is what tells the client that the answer is
    // incomplete. On an open connection the next answer's first bytes would be taken for the rest
    // of this one.
    EXPECT_TRUE(c.ReadToClose());
    EXPECT_THAT(c.Pending(), HasSubstr("Content-Length: 4\r\n"));
    EXPECT_THAT(c.Pending(), EndsWith("\r\n\r\nab"));
  }
}

TEST_F(ServerTest, EachWriteReachesTheClientBeforeTheHandlerGoesOn) {
  Serve([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    EXPECT_TRUE(w.CanFlush());
    EXPECT_TRUE(w.Flush());  // the head alone, before any event
    // Holds the handler until the client has seen the head. If the head were kept back until the
    // first event, the client's first ReadUntil would fail.
    if (!release_.WaitOpen(kPatience)) return;
    (void)w.Write("data: one\n\n");
    if (!release2_.WaitOpen(kPatience)) return;
    (void)w.Write("data: two\n\n");
  });
  RawConn c(port_);
  ASSERT_TRUE(c.Send(get("/events")));
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  EXPECT_THAT(c.Pending(), HasSubstr("Content-Type: text/event-stream\r\n"));
  release_.Open();
  // The last CRLF ends the chunk, so a match means that the whole chunk has arrived, while the
  // handler is held at release2_.
  ASSERT_TRUE(c.ReadUntil("data: one\n\n\r\n"));
  EXPECT_THAT(c.Pending(), Not(HasSubstr("two")));
  release2_.Open();
  auto resp = c.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Body, "data: one\n\ndata: two\n\n");
}

TEST_F(ServerTest, AbortAndHandlerFailuresLeaveABrokenAnswer) {
  std::atomic<bool> writeAfterAbortFailed{false};
  Serve([&](ResponseWriter& w, Request& r) {
    const std::string& path = r.Target.Path;
    if (path == "/abort") {
      (void)w.Write("part");
      w.Abort();
      writeAfterAbortFailed = !w.Write("more");
    } else if (path == "/throw-early") {
      // Nothing has been sent yet, so the server can still answer with a proper 500, after which
      // it closes the connection.
      throw std::runtime_error("boom");
    } else if (path == "/throw-late") {
      (void)w.Write("part");
      // The 200 head and a chunk are already out, so the status can no longer change. Leaving off
      // the final zero chunk is what marks the answer as broken.
      throw std::runtime_error("boom");
    }
  });
  for (const char* path : {"/abort", "/throw-late"}) {
    SCOPED_TRACE(path);
    RawConn c(port_);
    ASSERT_TRUE(c.Send(get(path)));
    EXPECT_TRUE(c.ReadToClose());
    EXPECT_THAT(c.Pending(), HasSubstr("Transfer-Encoding: chunked\r\n"));
    // The data ends right after the chunk, without "0\r\n\r\n", so a client cannot take "part" for
    // the complete body.
    EXPECT_THAT(c.Pending(), EndsWith("\r\n\r\n4\r\npart\r\n"));
  }
  EXPECT_TRUE(writeAfterAbortFailed);

  RawConn c(port_);
  ASSERT_TRUE(c.Send(get("/throw-early")));
  auto resp = c.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status, 500);
  EXPECT_TRUE(c.ReadToClose());
}

TEST_F(ServerTest, WriteFailsOnceTheClientIsGone) {
  std::atomic<bool> failed{false};
  Serve([&](ResponseWriter& w, Request&) {
    // Writes can still succeed for a while after the client has left, because the kernel buffers
    // them; large blocks in a loop bring the failure about soon.
    const std::string block(64 * 1024, 'x');
    entered_.Open();
    const auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
      if (!w.Write(block)) {
        failed = true;
        break;
      }
    }
    // Opened whether the loop ended by failure or by time, so it is failed that decides the test.
    done_.Open();
  });
  {
    // The inner scope closes the client's socket once the head has arrived, while the handler is
    // still writing.
    RawConn c(port_);
    ASSERT_TRUE(c.Send(get("/")));
    ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  }
  // Twice the usual wait, because the handler's loop may itself last for all of kPatience.
  ASSERT_TRUE(done_.WaitOpen(2 * kPatience));
  EXPECT_TRUE(failed);
}

TEST_F(ServerTest, MalformedRequestsAreRefusedWithoutCallingTheHandler) {
  ServerOptions opts;
  // Small enough that the 8192-byte header value in the last case exceeds it.
  opts.MaxHeaderBytes = 4096;
  Serve([&](ResponseWriter&, Request&) { ++calls_; }, opts);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"bad escape in target", get("/a%zz"), 400},
      {"control byte in target", "GET /a\x01 HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"NUL in a header value", get("/", std::string("X-A: a\0b\r\n", 11)), 400},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host headers", get("/", "Host: other\r\n"), 400},
      {"malformed Host", "GET / HTTP/1.1\r\nHost: a/b@c\r\n\r\n", 400},
      {"length and chunked together",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"unsupported transfer coding",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"unsupported version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {"header too large", get("/", "X-Big: " + std::string(8192, 'b') + "\r\n"), 431},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port_);
    ASSERT_TRUE(c.Send(tc.request));
    auto resp = c.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Status, tc.status);
    // After a refused request the server cannot rely on where the next one would begin, so each
    // refusal also ends the connection.
    EXPECT_EQ(resp->Header.Get("Connection"), "close");
    EXPECT_TRUE(c.ReadToClose());
  }
  // Checked once after the loop, so it covers all the cases together.
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(ServerTest, DribblingClientIsCutOffAtTheHeaderDeadline) {
  ServerOptions opts;
  // The limit covers the head as a whole. If each byte started it afresh, a client sending one
  // every 50 ms would never be cut off.
  opts.HeaderTimeout = 300ms;
  Serve(
      [&](ResponseWriter& w, Request&) {
        ++calls_;
        (void)w.Write("ok");
      },
      opts);

  RawConn slow(port_);
  ASSERT_TRUE(slow.Connected());
  const auto start = Clock::now();
  // The padding brings the request to 147 bytes, which at up to 50 ms each takes about 7 s, far
  // longer than the 300 ms deadline.
  const std::string request = get("/slow", "X-Padding: " + std::string(100, 'p') + "\r\n");
  bool cutOff = false;
  for (size_t i = 0; i < request.size() && !cutOff; ++i) {
    (void)::send(slow.Fd(), &request[i], 1, MSG_NOSIGNAL);
    // The poll is both the pause between bytes and the check for an end: it returns early once the
    // server sends something or closes.
    pollfd p{slow.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char b;
      // Zero is an orderly close and a negative result a reset; both count as cut off. A received
      // byte does not, and the loop goes on.
      cutOff = ::recv(slow.Fd(), &b, 1, 0) <= 0;
    }
  }
  const auto elapsed = Clock::now() - start;
  EXPECT_TRUE(cutOff);
  // A little under 300 ms, because the server may have started its clock before the test took
  // start.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_EQ(calls_.load(), 0);

  // A prompt client is still served, on a kept-alive connection too.
  RawConn c(port_);
  ASSERT_TRUE(c.Send(get("/")));
  ASSERT_TRUE(c.ReadResponse());
  ASSERT_TRUE(c.Send(get("/")));
  ASSERT_TRUE(c.ReadResponse());
  EXPECT_EQ(calls_.load(), 2);
}

TEST_F(ServerTest, IdleKeptAliveConnectionIsClosed) {
  ServerOptions opts;
  opts.IdleTimeout = 200ms;
  Serve([&](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  RawConn c(port_);
  ASSERT_TRUE(c.Send(get("/")));
  ASSERT_TRUE(c.ReadResponse());
  const auto start = Clock::now();
  EXPECT_TRUE(c.ReadToClose());
  // The idle period may begin on the server before the client has finished reading, hence 150 ms
  // against a timeout of 200.
  EXPECT_GE(Clock::now() - start, 150ms);
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAtOnce) {
  Serve([&](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  RawConn keptAlive(port_);
  ASSERT_TRUE(keptAlive.Send(get("/")));
  ASSERT_TRUE(keptAlive.ReadResponse());
  // This connection never sends a byte, so it covers the wait for a first request, while keptAlive
  // covers the wait for the next one.
  RawConn silent(port_);
  ASSERT_TRUE(silent.Connected());

  const auto start = Clock::now();
  // The long deadline makes the difference plain: a server that waited for its clients to hang up
  // would take the full 30 s.
  server_->Shutdown(30s);
  EXPECT_LT(Clock::now() - start, 10s);  // far below the deadline: nothing was waited for
  EXPECT_TRUE(keptAlive.ReadToClose());
  EXPECT_TRUE(silent.ReadToClose());
  EXPECT_FALSE(portAcceptsConnections(port_));
}

TEST_F(ServerTest, ShutdownLetsARequestInProgressFinish) {
  Serve([&](ResponseWriter& w, Request&) {
    entered_.Open();
    if (!release_.WaitOpen(kPatience)) return;
    (void)w.Write("finished");
  });
  RawConn c(port_);
  ASSERT_TRUE(c.Send(get("/")));
  // Makes sure the handler is running before shutdown starts; otherwise the connection could be
  // closed as idle.
  ASSERT_TRUE(entered_.WaitOpen(kPatience));

  // Runs on another thread because Shutdown blocks until the request is done, and that needs the
  // release_.Open() further down.
  auto shutdown = std::async(std::launch::async, [&] { server_->Shutdown(kPatience); });
  // New connections are refused while the request in progress goes on.
  bool refused = false;
  // The listener closes at some moment after the call, so the test tries again every 10 ms instead
  // of expecting a refusal at once.
  for (auto until = Clock::now() + kPatience; !refused && Clock::now() < until;) {
    refused = !portAcceptsConnections(port_);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  // Shutdown must still be waiting here, since the handler has not been released.
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);

  release_.Open();
  auto resp = c.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Body, "finished");
  // The handler writes nothing until shutdown is under way, so the head can still announce the
  // close, even for an HTTP/1.1 request.
  EXPECT_EQ(resp->Header.Get("Connection"), "close");
  EXPECT_TRUE(c.ReadToClose());
  EXPECT_EQ(shutdown.wait_for(kPatience), std::future_status::ready);
}

TEST_F(ServerTest, ShutdownReturnsWhenAHandlerOverrunsTheDeadline) {
  Serve([&](ResponseWriter& w, Request&) {
    (void)w.Write("started");
    entered_.Open();
    // Waits longer than the shutdown deadline, so Shutdown has to return while the handler is
    // still blocked.
    release_.WaitOpen(2 * kPatience);
    (void)w.Write("too late");
  });
  RawConn c(port_);
  ASSERT_TRUE(c.Send(get("/")));
  ASSERT_TRUE(entered_.WaitOpen(kPatience));

  const auto start = Clock::now();
  server_->Shutdown(300ms);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, kPatience);
  EXPECT_TRUE(c.ReadToClose());
  // The chunked answer must not get its final chunk, or the client would take "started" for all of
  // it.
  EXPECT_THAT(c.Pending(), Not(HasSubstr("0\r\n\r\n")));
  EXPECT_FALSE(portAcceptsConnections(port_));
  // Lets the handler go on to its late write, which now meets a closed connection.
  release_.Open();
}

TEST(MuxTest, RoutesExactPathsOnly) {
  Mux mux;
  mux.Handle("/auth", [](ResponseWriter& w, Request&) { (void)w.Write("auth"); });
  // Taken before "/later" is added, to show that the handler looks routes up at each call and
  // holds no snapshot of them.
  Handler h = mux.AsHandler();
  mux.Handle("/later", [](ResponseWriter& w, Request&) { (void)w.Write("later"); });
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/auth", 200, "auth"},
      {"/later", 200, "later"},  // routes added after AsHandler count
      {"/auth/", 404, "404 page not found\n"},
      {"/auth/x", 404, "404 page not found\n"},
      {"/x", 404, "404 page not found\n"},
      {"", 404, "404 page not found\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    // Serve and the handler from AsHandler must route alike, so each path goes through both, with
    // a fresh recorder and request each time.
    for (bool viaHandler : {false, true}) {
      vestrel::testing::Recorder w;
      Request r;
      r.Target.Path = tc.path;
      if (viaHandler) {
        h(w, r);
      } else {
        mux.Serve(w, r);
      }
      EXPECT_EQ(w.status, tc.status);
      EXPECT_EQ(w.body, tc.body);
    }
  }
}

TEST(MuxTest, HandlerOutlivesTheMux) {
  Handler h;
  {
    Mux mux;
    mux.Handle("/auth", [](ResponseWriter& w, Request&) { (void)w.Write("auth"); });
    // The handler is used after mux is destroyed, so it has to share ownership of the routes; a
    // plain pointer to the mux would dangle.
    h = mux.AsHandler();
  }
  vestrel::testing::Recorder w;
  Request r;
  r.Target.Path = "/auth";
  h(w, r);
  EXPECT_EQ(w.body, "auth");
}

}  // namespace
}  // namespace vestrel::http
