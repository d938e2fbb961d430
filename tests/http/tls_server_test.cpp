// The server over TLS: HTTP/2 when ALPN picks it, HTTP/1.1 otherwise, with libcurl as the
// client trusting only the certificate made for the run (as the window's web view will).

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/loopback_identity.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/server.h"
#include "platform/http/upgrade.h"
#include "platform/http/websocket_relay.h"
#include "tests/support/gate.h"
#include "tests/support/raw_http.h"
#include "tests/support/ws_peer.h"

namespace vestrel::http {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Gate;
using ::testing::HasSubstr;
using ::testing::Not;

// Every wait in these tests is bounded by this; nothing here should come close to it.
constexpr auto kPatience = 10s;
constexpr long kCurlPatienceSeconds = 20;

const TlsIdentity& identity() {
  static const TlsIdentity id = [] {
    auto made = MakeLoopbackIdentity();
    if (!made) throw std::runtime_error(made.error().message);
    return *made;
  }();
  return id;
}

// A body made of a counter, so a byte out of place shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

enum class Proto { H2, Http11 };

std::string protoName(Proto p) {
  return p == Proto::H2 ? "H2" : "Http11";
}

struct Answer {
  long Status = 0;
  long Version = 0;  // CURL_HTTP_VERSION_2_0 or _1_1
  std::string Head;  // header lines as received
  std::string Body;
  std::string Error;
};

struct CurlCall {
  std::string Method = "GET";
  std::string Path = "/";
  std::vector<std::string> Headers = {};
  std::optional<std::string> Body = {};  // sent with its length
  size_t StreamedBody = 0;               // sent without a length (chunked on HTTP/1.1)
};

size_t appendTo(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

struct Upload {
  std::string data;
  size_t at = 0;
};

size_t readFrom(char* dst, size_t size, size_t n, void* src) {
  auto* u = static_cast<Upload*>(src);
  size_t k = std::min(size * n, u->data.size() - u->at);
  std::memcpy(dst, u->data.data() + u->at, k);
  u->at += k;
  return k;
}

// One easy handle set up for the server: TLS trusting only the run's certificate.
struct Easy {
  Easy(uint16_t port, Proto proto, const CurlCall& c) : h(curl_easy_init()) {
    url = "https://127.0.0.1:" + std::to_string(port) + c.Path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_blob blob{const_cast<char*>(identity().CertificatePem.data()),
                   identity().CertificatePem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT, kCurlPatienceSeconds);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                     proto == Proto::H2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendTo);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.Body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, appendTo);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer.Head);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    if (c.Method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (c.Method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.Method.c_str());
    }
    if (c.Body) {
      upload.data = *c.Body;
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(c.Body->size()));
    } else if (c.StreamedBody > 0) {
      upload.data = pattern(c.StreamedBody);
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    }
    if (c.Body || c.StreamedBody > 0) {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, readFrom);
      curl_easy_setopt(h, CURLOPT_READDATA, &upload);
      if (c.Method == "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "POST");
    }
    for (const auto& line : c.Headers) list = curl_slist_append(list, line.c_str());
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  }
  ~Easy() {
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  void collect(CURLcode rc) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.Status);
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &answer.Version);
    if (rc != CURLE_OK) answer.Error = std::string(curl_easy_strerror(rc)) + ": " + err;
  }

  CURL* h;
  std::string url;
  curl_slist* list = nullptr;
  Upload upload;
  Answer answer;
  char err[CURL_ERROR_SIZE] = {};
};

Answer call(uint16_t port, Proto proto, const CurlCall& c) {
  Easy e(port, proto, c);
  e.collect(curl_easy_perform(e.h));
  return e.answer;
}

// Several transfers at once, HTTP/2 ones multiplexed over one connection.
class Multi {
 public:
  Multi() : m_(curl_multi_init()) {
    curl_multi_setopt(m_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(m_, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  }
  ~Multi() {
    for (auto& e : easies_) curl_multi_remove_handle(m_, e->h);
    easies_.clear();
    curl_multi_cleanup(m_);
  }
  Easy& Add(uint16_t port, Proto proto, const CurlCall& c) {
    easies_.push_back(std::make_unique<Easy>(port, proto, c));
    curl_multi_add_handle(m_, easies_.back()->h);
    return *easies_.back();
  }
  void Remove(Easy& e) { curl_multi_remove_handle(m_, e.h); }
  // Drives the transfers until done() holds or every transfer ended; false past patience.
  bool RunUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      int running = 0;
      curl_multi_perform(m_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        for (auto& e : easies_) {
          if (e->h == msg->easy_handle) e->collect(msg->data.result);
        }
      }
      if (done && done()) return true;
      if (running == 0 && !done) return true;
      // With nothing left to drive, what is awaited is the server's: it is waited for.
      curl_multi_poll(m_, nullptr, 0, 20, nullptr);
    }
    return false;
  }
  std::vector<std::unique_ptr<Easy>>& Easies() { return easies_; }

 private:
  CURLM* m_;
  std::vector<std::unique_ptr<Easy>> easies_;
};

class TlsServerTest : public ::testing::Test {
 protected:
  void Serve(Handler h, ServerOptions opts = {}) {
    opts.Tls = identity();
    server_ = std::make_unique<Server>(std::move(h), opts);
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
    auto started = server_->Start();
    ASSERT_TRUE(started) << started.error().message;
  }
  void TearDown() override {
    release_.Open();
    if (server_) server_->Shutdown(2s);
  }

  Gate entered_, release_, done_;
  std::mutex mu_;
  std::vector<std::string> seen_;  // what handlers recorded, under mu_
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

// ---- the identity ----

TEST(LoopbackIdentityTest, IsFreshEachTimeAndNamesTheLoopbackAddress) {
  auto a = MakeLoopbackIdentity();
  auto b = MakeLoopbackIdentity();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->PrivateKeyPem, b->PrivateKeyPem);
  EXPECT_NE(a->CertificatePem, b->CertificatePem);
  EXPECT_THAT(a->PrivateKeyPem, HasSubstr("BEGIN PRIVATE KEY"));

  BIO* bio = BIO_new_mem_buf(a->CertificatePem.data(), static_cast<int>(a->CertificatePem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 0);
  time_t now = time(nullptr);
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert), &now), 0);
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(cert), &now), 0);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 256);
  X509_free(cert);
}

TEST(TlsServerOptionsTest, ListenRefusesAnUnusableIdentity) {
  for (TlsIdentity bad :
       {TlsIdentity{"not a certificate", identity().PrivateKeyPem},
        TlsIdentity{identity().CertificatePem, "not a key"},
        TlsIdentity{identity().CertificatePem, MakeLoopbackIdentity()->PrivateKeyPem}}) {
    Server s([](ResponseWriter&, Request&) {}, ServerOptions{.Tls = bad});
    EXPECT_FALSE(s.Listen("127.0.0.1", 0));
  }
}

// ---- requests, on both protocols ----

class TlsProtoTest : public TlsServerTest, public ::testing::WithParamInterface<Proto> {};

TEST_P(TlsProtoTest, RequestsAndAnswersAsOnPlainHttp) {
  struct Case {
    std::string name;
    CurlCall call;
    std::string wantSeen;  // what the handler recorded
    long wantStatus;
    std::string wantBody;
  };
  const std::string big = pattern(70000);
  const std::vector<Case> cases = {
      {"get", {.Path = "/a/b?x=1&y=%20"}, "GET /a/b?x=1&y=%20 /a/b len=0 body=none", 200, "ok"},
      {"post known length",
       {.Method = "POST", .Path = "/up", .Body = std::string("hello")},
       "POST /up /up len=5 body=hello",
       200,
       "ok"},
      {"put unknown length",
       {.Method = "PUT", .Path = "/s", .StreamedBody = 70000},
       "PUT /s /s len=-1 body=70000:" + std::to_string(std::hash<std::string>{}(big)),
       200,
       "ok"},
      {"head", {.Method = "HEAD", .Path = "/h"}, "HEAD /h /h len=0 body=none", 200, ""},
      {"no content",
       {.Method = "DELETE", .Path = "/204"},
       "DELETE /204 /204 len=0 body=none",
       204,
       ""},
      {"not found", {.Path = "/404"}, "GET /404 /404 len=0 body=none", 404, "no such thing"},
      {"empty answer", {.Path = "/empty"}, "GET /empty /empty len=0 body=none", 200, ""},
  };
  Serve([&](ResponseWriter& w, Request& r) {
    std::string body = "none";
    if (r.Body) {
      auto all = ReadAll(*r.Body);
      body = !all                ? "error"
             : all->size() > 100 ? std::to_string(all->size()) + ":" +
                                       std::to_string(std::hash<std::string>{}(*all))
                                 : *all;
    }
    {
      std::lock_guard lk(mu_);
      seen_.push_back(r.Method + " " + r.RequestURI + " " + r.Target.Path +
                      " len=" + std::to_string(r.ContentLength) + " body=" + body);
    }
    w.Header().Set("X-Answer", "yes");
    if (r.Target.Path == "/204") return w.WriteHeader(204);
    if (r.Target.Path == "/404") {
      w.WriteHeader(404);
      (void)w.Write("no such thing");
      return;
    }
    if (r.Target.Path == "/empty") return;
    if (r.Method == "HEAD") w.Header().Set("Content-Length", "2");
    (void)w.Write("ok");
  });
  const long wantVersion = GetParam() == Proto::H2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call(port_, GetParam(), c.call);
    EXPECT_EQ(a.Error, "");
    EXPECT_EQ(a.Version, wantVersion);
    EXPECT_EQ(a.Status, c.wantStatus);
    EXPECT_EQ(a.Body, c.wantBody);
    EXPECT_THAT(a.Head, HasSubstr(GetParam() == Proto::H2 ? "x-answer: yes" : "X-Answer: yes"));
    if (c.call.Method == "HEAD") {
      std::string head = a.Head;
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_THAT(head, HasSubstr("content-length: 2"));
    }
    if (GetParam() == Proto::H2) {
      for (const char* http1Only : {"connection:", "keep-alive:", "transfer-encoding:"}) {
        EXPECT_THAT(a.Head, Not(HasSubstr(http1Only)));
      }
    }
    std::lock_guard lk(mu_);
    EXPECT_THAT(seen_, ElementsAre(c.wantSeen));
    seen_.clear();
  }
}

TEST_P(TlsProtoTest, HandlerSeesFieldsInOrderAndTheTcpPeer) {
  Serve([&](ResponseWriter& w, Request& r) {
    std::string line = "host=" + r.Host + " remote=" + r.RemoteAddr.substr(0, 10) + " |";
    for (const auto& f : r.Header) {
      if (HeaderMap::EqualFold(f.name, "user-agent") || HeaderMap::EqualFold(f.name, "accept") ||
          HeaderMap::EqualFold(f.name, "host")) {
        continue;
      }
      for (const auto& v : f.values) line += " " + f.name + "=" + v;
    }
    std::lock_guard lk(mu_);
    seen_.push_back(line);
    (void)w.Write("ok");
  });
  Answer a = call(port_, GetParam(),
                  {.Headers = {"X-Zeta: 1", "x-alpha: 2", "X-Zeta: 3", "Cookie: a=1; b=2"}});
  EXPECT_EQ(a.Status, 200) << a.Error;
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  std::lock_guard lk(mu_);
  // HTTP/2 carries field names in lower case, so that is what the handler sees there.
  if (GetParam() == Proto::H2) {
    EXPECT_THAT(seen_,
                ElementsAre("host=" + host +
                            " remote=127.0.0.1: | x-zeta=1 x-zeta=3 x-alpha=2 cookie=a=1; b=2"));
  } else {
    EXPECT_THAT(seen_,
                ElementsAre("host=" + host +
                            " remote=127.0.0.1: | X-Zeta=1 X-Zeta=3 x-alpha=2 Cookie=a=1; b=2"));
  }
}

TEST_P(TlsProtoTest, LargeBodiesStreamBothWays) {
  constexpr size_t kSize = 20u << 20;
  std::atomic<size_t> uploaded{0};
  std::atomic<bool> uploadIntact{false};
  const std::string expected = pattern(kSize);
  Serve([&](ResponseWriter& w, Request& r) {
    if (r.Body) {
      std::string got;
      char buf[65536];
      for (;;) {
        auto n = r.Body->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        got.append(buf, *n);
      }
      uploaded = got.size();
      uploadIntact = got == expected;
      (void)w.Write("done");
      return;
    }
    for (size_t at = 0; at < expected.size(); at += 65536) {
      if (!w.Write(std::string_view(expected).substr(at, 65536))) return;
    }
  });
  Answer up = call(port_, GetParam(), {.Method = "POST", .Body = expected});
  EXPECT_EQ(up.Status, 200) << up.Error;
  EXPECT_EQ(uploaded.load(), kSize);
  EXPECT_TRUE(uploadIntact.load());
  Answer down = call(port_, GetParam(), {});
  EXPECT_EQ(down.Status, 200) << down.Error;
  EXPECT_EQ(down.Body.size(), kSize);
  EXPECT_TRUE(down.Body == expected);
}

TEST_P(TlsProtoTest, ABrokenAnswerIsNotTakenForAWholeOne) {
  std::atomic<bool> overRefused{false};
  Serve([&](ResponseWriter& w, Request& r) {
    if (r.Target.Path == "/short") {
      w.Header().Set("Content-Length", "10");
      (void)w.Write("abcd");
    } else if (r.Target.Path == "/over") {
      w.Header().Set("Content-Length", "2");
      overRefused = !w.Write("abcd");
    } else {
      (void)w.Write("abcd");
      (void)w.Flush();
      w.Abort();
    }
  });
  for (const char* path : {"/short", "/over", "/abort"}) {
    SCOPED_TRACE(path);
    Answer a = call(port_, GetParam(), {.Path = path});
    EXPECT_NE(a.Error, "") << "status " << a.Status << ", body " << a.Body;
  }
  EXPECT_TRUE(overRefused.load());
}

INSTANTIATE_TEST_SUITE_P(Protocols, TlsProtoTest, ::testing::Values(Proto::H2, Proto::Http11),
                         [](const auto& p) { return protoName(p.param); });

// ---- HTTP/2: streams of one connection ----

TEST_F(TlsServerTest, ThirtyStreamsOnOneConnectionAreHandledAtOnce) {
  constexpr int kStreams = 30;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::set<std::string> peers;
  Serve([&](ResponseWriter& w, Request& r) {
    std::unique_lock lk(m);
    ++arrived;
    peers.insert(r.RemoteAddr);
    cv.notify_all();
    // Each waits for all: only handlers that run at the same time get past this.
    bool all = cv.wait_for(lk, kPatience, [&] { return arrived == kStreams; });
    lk.unlock();
    (void)w.Write(all ? "together" : "alone");
  });
  Multi multi;
  for (int i = 0; i < kStreams; ++i) multi.Add(port_, Proto::H2, {.Path = "/" + std::to_string(i)});
  ASSERT_TRUE(multi.RunUntil(nullptr));
  for (auto& e : multi.Easies()) {
    EXPECT_EQ(e->answer.Status, 200) << e->answer.Error;
    EXPECT_EQ(e->answer.Version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(e->answer.Body, "together");
  }
  std::lock_guard lk(m);
  EXPECT_EQ(peers.size(), 1u) << "all streams on one connection";
}

size_t pauseWrites(char*, size_t, size_t, void*) {
  return CURL_WRITEFUNC_PAUSE;
}

TEST_F(TlsServerTest, AStalledStreamDoesNotHoldUpAnother) {
  std::atomic<bool> bigFinished{false};
  Serve([&](ResponseWriter& w, Request& r) {
    if (r.Target.Path == "/big") {
      const std::string piece(65536, 'x');
      entered_.Open();
      // Far more than the client's window (curl's is 32 MiB) and the writer's buffer:
      // with the reader stopped, this blocks.
      for (int i = 0; i < 2048; ++i) {
        if (!w.Write(piece)) return;
      }
      bigFinished = true;
      return;
    }
    (void)w.Write("small");
  });
  Multi multi;
  Easy& big = multi.Add(port_, Proto::H2, {.Path = "/big"});
  curl_easy_setopt(big.h, CURLOPT_WRITEFUNCTION, pauseWrites);  // a reader that stops
  ASSERT_TRUE(multi.RunUntil([&] { return entered_.WaitOpen(0ms); }));
  Easy& small = multi.Add(port_, Proto::H2, {.Path = "/small"});
  ASSERT_TRUE(multi.RunUntil([&] { return small.answer.Status != 0; }));
  EXPECT_EQ(small.answer.Body, "small");
  EXPECT_EQ(small.answer.Version, CURL_HTTP_VERSION_2_0);
  EXPECT_FALSE(bigFinished.load());
}

// The client's read callback, counting what the upload has handed over so far.
struct CountedUpload {
  size_t total = 0;
  std::atomic<size_t> supplied{0};
  std::atomic<size_t>* readByHandler = nullptr;
  size_t furthestAhead = 0;
};

size_t readCounted(char* dst, size_t size, size_t n, void* src) {
  auto* u = static_cast<CountedUpload*>(src);
  size_t k = std::min(size * n, u->total - u->supplied.load());
  std::memset(dst, 'u', k);
  u->supplied += k;
  u->furthestAhead = std::max(u->furthestAhead, u->supplied.load() - u->readByHandler->load());
  return k;
}

TEST_F(TlsServerTest, AnUploadGoesNoFasterThanItsHandlerReads) {
  constexpr size_t kSize = 16u << 20;
  std::atomic<size_t> read{0};
  Serve([&](ResponseWriter& w, Request& r) {
    char buf[16384];
    for (;;) {
      auto n = r.Body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      read += *n;
      // A slow reader: the client must wait for it rather than fill the server's memory.
      if (read % (256 * 1024) < sizeof buf) std::this_thread::sleep_for(2ms);
    }
    (void)w.Write(std::to_string(read.load()));
  });
  CountedUpload up;
  up.total = kSize;
  up.readByHandler = &read;
  Multi multi;
  Easy& e = multi.Add(port_, Proto::H2, {.Method = "POST", .StreamedBody = 1});
  curl_easy_setopt(e.h, CURLOPT_READFUNCTION, readCounted);
  curl_easy_setopt(e.h, CURLOPT_READDATA, &up);
  ASSERT_TRUE(multi.RunUntil(nullptr));
  EXPECT_EQ(e.answer.Body, std::to_string(kSize)) << e.answer.Error;
  // The stream's window (256 KiB) and what the client holds itself: nowhere near the whole.
  EXPECT_LT(up.furthestAhead, size_t{1} << 20);
}

size_t cancelOnData(char*, size_t size, size_t n, void* flag) {
  static_cast<std::atomic<bool>*>(flag)->store(true);
  return size * n;
}

TEST_F(TlsServerTest, ACancelledStreamMakesItsHandlersWriteFail) {
  std::atomic<bool> writeFailed{false};
  Serve([&](ResponseWriter& w, Request& r) {
    if (r.Target.Path != "/endless") return (void)w.Write("other");
    const std::string piece(16384, 'x');
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (!w.Write(piece)) {
        writeFailed = true;
        break;
      }
    }
    done_.Open();
  });
  Multi multi;
  // A second stream keeps the connection open, so it is the stream alone that is reset.
  Easy& other = multi.Add(port_, Proto::H2, {.Path = "/other"});
  (void)other;
  std::atomic<bool> gotData{false};
  Easy& endless = multi.Add(port_, Proto::H2, {.Path = "/endless"});
  curl_easy_setopt(endless.h, CURLOPT_WRITEFUNCTION, cancelOnData);
  curl_easy_setopt(endless.h, CURLOPT_WRITEDATA, &gotData);
  ASSERT_TRUE(multi.RunUntil([&] { return gotData.load(); }));
  multi.Remove(endless);
  // Another stream on the same connection makes the client send what it has queued, the
  // reset among it, and shows the connection lives on.
  Easy& after = multi.Add(port_, Proto::H2, {.Path = "/after"});
  ASSERT_TRUE(multi.RunUntil([&] { return done_.WaitOpen(0ms) && after.answer.Status != 0; }));
  EXPECT_EQ(after.answer.Body, "other");
  EXPECT_TRUE(writeFailed.load());
}

TEST_F(TlsServerTest, ShutdownLetsAStreamInProgressFinish) {
  Serve([&](ResponseWriter& w, Request&) {
    entered_.Open();
    (void)release_.WaitOpen(kPatience);
    (void)w.Write("finished");
  });
  Multi multi;
  Easy& e = multi.Add(port_, Proto::H2, {});
  ASSERT_TRUE(multi.RunUntil([&] { return entered_.WaitOpen(0ms); }));
  std::thread stopper([&] { server_->Shutdown(kPatience); });
  // Once the listener is closed Shutdown is under way; the busy connection goes on.
  std::thread releaser([&] {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (testing::RawConn(port_).Connected() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    release_.Open();
  });
  ASSERT_TRUE(multi.RunUntil([&] { return e.answer.Status != 0; }));
  stopper.join();
  releaser.join();
  EXPECT_EQ(e.answer.Status, 200) << e.answer.Error;
  EXPECT_EQ(e.answer.Body, "finished");
  EXPECT_FALSE(testing::RawConn(port_).Connected());
}

TEST_F(TlsServerTest, ShutdownCutsAStreamStillBusyAtTheDeadline) {
  std::atomic<bool> writeFailed{false};
  Serve([&](ResponseWriter& w, Request&) {
    entered_.Open();
    (void)release_.WaitOpen(kPatience);
    writeFailed = !w.Write("too late");
    done_.Open();
  });
  Multi multi;
  Easy& e = multi.Add(port_, Proto::H2, {});
  ASSERT_TRUE(multi.RunUntil([&] { return entered_.WaitOpen(0ms); }));
  server_->Shutdown(200ms);  // returns with the handler still blocked
  ASSERT_TRUE(multi.RunUntil([&] { return e.answer.Status != 0 || !e.answer.Error.empty(); }));
  EXPECT_NE(e.answer.Error, "") << "the client must not take the cut stream for an answer";
  release_.Open();
  ASSERT_TRUE(done_.WaitOpen(kPatience));
  EXPECT_TRUE(writeFailed.load());
}

// ---- TLS from a raw client ----

// A TLS client connection over fd trusting only the run's certificate, ALPN as asked;
// null when the handshake failed.
SSL* trustingClient(int fd, const char* alpn) {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    BIO* bio = BIO_new_mem_buf(identity().CertificatePem.data(),
                               static_cast<int>(identity().CertificatePem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(c), cert);
    X509_free(cert);
    BIO_free(bio);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    return c;
  }();
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  std::string wire(1, static_cast<char>(std::strlen(alpn)));
  wire += alpn;
  SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                      static_cast<unsigned>(wire.size()));
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

// A TLS client of the test's own: bytes as the test writes them.
class TlsClient {
 public:
  TlsClient(uint16_t port, const char* alpn) : conn_(port) {
    timeval patience{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
    ::setsockopt(conn_.Fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ssl_ = conn_.Connected() ? trustingClient(conn_.Fd(), alpn) : nullptr;
    ok_ = ssl_ != nullptr;
  }
  ~TlsClient() { SSL_free(ssl_); }
  bool Ok() const { return ok_; }
  bool Send(std::string_view s) {
    size_t put = 0;
    return SSL_write_ex(ssl_, s.data(), s.size(), &put) == 1 && put == s.size();
  }
  // Reads until needle arrived or the stream ended (closed: whether the server closed it
  // rather than the patience running out).
  std::string ReadUntil(std::string_view needle, bool* closed = nullptr) {
    std::string got;
    char buf[4096];
    while (got.find(needle) == std::string::npos) {
      size_t n = 0;
      if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) {
        int e = SSL_get_error(ssl_, 0);
        if (closed)
          *closed = e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0) ||
                    (e == SSL_ERROR_SSL && errno != EAGAIN);
        break;
      }
      got.append(buf, n);
    }
    return got;
  }

 private:
  testing::RawConn conn_;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

TEST_F(TlsServerTest, ATakenOverConnectionSpeaksThroughTls) {
  Serve([&](ResponseWriter& w, Request& r) {
    if (!r.Takeover) return (void)w.Write("no upgrade offered");
    auto taken = r.Takeover->Take();
    if (!taken) return;
    std::string out =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
    out += taken->Pending;
    (void)::send(taken->Fd, out.data(), out.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(taken->Fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::string reply = "echo:" + std::string(buf, static_cast<size_t>(n));
      (void)::send(taken->Fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (std::string_view(buf, static_cast<size_t>(n)).find("bye") != std::string_view::npos) {
        break;
      }
    }
  });
  TlsClient c(port_, "http/1.1");
  ASSERT_TRUE(c.Ok());
  ASSERT_TRUE(
      c.Send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nfirst"));
  std::string got = c.ReadUntil("first");
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_THAT(got, HasSubstr("\r\n\r\nfirst"));
  ASSERT_TRUE(c.Send("ping"));
  EXPECT_EQ(c.ReadUntil("echo:ping"), "echo:ping");
  ASSERT_TRUE(c.Send("bye"));
  EXPECT_EQ(c.ReadUntil("\n\n-never-"), "echo:bye") << "the handler's return ends the connection";
}

// The WebSocket relay as the window will use it: the page's socket on TLS HTTP/1.1.
TEST_F(TlsServerTest, TheWebSocketRelayWorksOverTls) {
  testing::WsService service;
  WebSocketRegistry registry;
  WebSocketRelayOptions o;
  const URL base = *ParseURL(service.URL());
  o.Rewrite = [base](Request& out) {
    RewriteToTarget(base, out);
    out.Host = base.Host;
  };
  o.Registry = &registry;
  WebSocketRelay relay(std::move(o));
  Serve([&](ResponseWriter& w, Request& r) { relay.ServeHTTP(w, r); });

  testing::RawConn conn(port_);
  SSL* ssl = trustingClient(conn.Fd(), "http/1.1");
  ASSERT_NE(ssl, nullptr);
  testing::Wire wire(conn.Fd(), ssl);
  testing::WsPeer page(wire, true);
  ASSERT_EQ(testing::WsHandshake(wire, page, "127.0.0.1", "/live").Status, 101);
  ASSERT_TRUE(page.SendText("hello"));
  auto echoed = page.Read();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->Payload, "hello");
  registry.CloseAll(kCloseGoingAway, "bye");
  auto close = page.Read();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->CloseCode(), kCloseGoingAway);
  page.Send(testing::WsFrame::Close(kCloseGoingAway, ""));
  EXPECT_FALSE(page.Read(5s));
  EXPECT_TRUE(page.Ended());
  server_->Shutdown(2s);  // before the relay and the registry it uses go
}

// What the server sent on stream 1 of a new HTTP/2 connection, for a GET of path.
struct H2Stream1 {
  bool Connected = false;
  std::vector<int> Frames;  // the frames' types, in order (1 HEADERS, 0 DATA, 3 RST_STREAM)
  std::string Data;
  bool Ended = false;  // END_STREAM: the answer was whole
};

H2Stream1 h2Get(uint16_t port, std::string_view path) {
  H2Stream1 got;
  testing::RawConn c(port, testing::TlsOptions{identity().CertificatePem, "h2"});
  got.Connected = c.Connected() && c.Alpn() == "h2";
  if (!got.Connected) return got;
  auto frame = [](uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    std::string out;
    for (int shift : {16, 8, 0}) out.push_back(static_cast<char>(payload.size() >> shift));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(stream >> shift));
    return out.append(payload);
  };
  // GET and https from the static table; :path and :authority literal, of indexed names.
  std::string block = "\x82\x87\x04";
  block += static_cast<char>(path.size());
  block += path;
  block +=
      "\x01\x09"
      "127.0.0.1";
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  if (!c.Send(preface + frame(4, 0, 0, "") + frame(1, 0x5, 1, block))) return got;
  while (c.ReadAtLeast(9)) {
    const auto* h = reinterpret_cast<const unsigned char*>(c.Pending().data());
    const size_t length = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
    const int type = h[3], flags = h[4];
    const uint32_t stream =
        (uint32_t{h[5]} << 24 | uint32_t{h[6]} << 16 | uint32_t{h[7]} << 8 | h[8]) & 0x7fffffff;
    if (!c.ReadAtLeast(9 + length)) break;
    std::string payload = c.Take(9 + length).substr(9);
    if (type == 4 && !(flags & 1)) (void)c.Send(frame(4, 1, 0, ""));  // their settings: acked
    if (type == 7) break;                                             // GOAWAY
    if (stream != 1) continue;
    got.Frames.push_back(type);
    if (type == 0) got.Data += payload;
    if ((type == 0 || type == 1) && (flags & 1)) got.Ended = true;
    if (got.Ended || type == 3) break;
  }
  return got;
}

// Broken off, an answer on HTTP/2 still brings its head and what the handler wrote before
// the break, then the reset; as on HTTP/1.1, where they go out before the connection closes.
// Broken before anything was written, it is the reset alone. (Written at once, head, part
// and reset also reach the peer together: the web view, still holding the part to sniff
// its type, then fails the load.)
TEST_F(TlsServerTest, ABrokenAnswerOnHttp2BringsWhatCameBeforeTheReset) {
  Serve([&](ResponseWriter& w, Request& r) {
    if (r.Target.Path == "/nothing") return w.Abort();
    if (r.Target.Path == "/declared") w.Header().Set("Content-Length", "10");
    (void)w.Write("ab");
    if (r.Target.Path == "/flushed") (void)w.Flush();
    (void)w.Write("cd");
    if (r.Target.Path == "/later") std::this_thread::sleep_for(200ms);  // the part is out
    w.Abort();
  });
  for (const char* path : {"/streamed", "/declared", "/flushed", "/later"}) {
    SCOPED_TRACE(path);
    H2Stream1 got = h2Get(port_, path);
    ASSERT_TRUE(got.Connected);
    ASSERT_FALSE(got.Frames.empty());
    EXPECT_EQ(got.Frames.front(), 1) << "the head first";
    EXPECT_EQ(got.Frames.back(), 3) << "the reset last";
    EXPECT_EQ(got.Data, "abcd");
    EXPECT_FALSE(got.Ended);
  }
  H2Stream1 nothing = h2Get(port_, "/nothing");
  EXPECT_EQ(nothing.Frames, std::vector<int>{3});
}

TEST_F(TlsServerTest, PeersThatDoNotSpeakTlsAreDroppedWithinTheHeaderTimeout) {
  Serve([](ResponseWriter& w, Request&) { (void)w.Write("ok"); },
        ServerOptions{.HeaderTimeout = 300ms});
  {
    SCOPED_TRACE("plain HTTP on the TLS port");
    testing::RawConn c(port_);
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(c.ReadToClose());
    EXPECT_THAT(c.Pending(), Not(HasSubstr("200")));
  }
  {
    SCOPED_TRACE("a client that never starts the handshake");
    testing::RawConn c(port_);
    EXPECT_TRUE(c.ReadToClose());
  }
  {
    SCOPED_TRACE("a client that stops halfway through its hello");
    testing::RawConn c(port_);
    ASSERT_TRUE(c.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
    EXPECT_TRUE(c.ReadToClose());
  }
  for (const char* alpn : {"h2", "http/1.1"}) {
    SCOPED_TRACE(std::string("a TLS client that sends no request on ") + alpn);
    TlsClient c(port_, alpn);
    ASSERT_TRUE(c.Ok());
    bool closed = false;
    c.ReadUntil("\n-never-", &closed);
    EXPECT_TRUE(closed);
  }
  Answer a = call(port_, Proto::H2, {});
  EXPECT_EQ(a.Body, "ok") << "the server still serves others";
}

}  // namespace
}  // namespace vestrel::http
