// The transport against a real HTTP/2 server over TLS (nghttpd), with a CA of the test's
// own made trusted the way a school's CA is: it is in the system bundle. Everything runs
// in a network and mount namespace of the test's own, where the bundle is replaced.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/transport.h"
#include "platform/http/url.h"
#include "tests/support/forward_proxy.h"
#include "tests/support/private_net.h"

extern char** environ;

namespace vestrel::http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace vt = vestrel::testing;
using ::testing::Contains;

constexpr int kGoodPort = 8443;
constexpr int kRoguePort = 9443;
constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr uintmax_t kBig = uintmax_t{16} << 20;

const vt::PrivateNetSetup kNames{.Hosts = {"h2.test", "h2b.test", "rogue.test"}};

bool run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

std::string findNghttpd() {
  for (const char* p : {"/usr/bin/nghttpd", "/usr/sbin/nghttpd"}) {
    if (fs::exists(p)) return p;
  }
  return "";
}

bool acceptsOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// One nghttpd on 127.0.0.1, stopped when it goes.
class H2Server {
 public:
  H2Server(int port, const fs::path& key, const fs::path& cert, const fs::path& docroot) {
    std::vector<std::string> args = {findNghttpd(),         "--htdocs=" + docroot.string(),
                                     "--address=127.0.0.1", std::to_string(port),
                                     key.string(),          cert.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 500 && pid_ > 0 && !acceptsOn(port); ++i) std::this_thread::sleep_for(10ms);
    ready_ = pid_ > 0 && acceptsOn(port);
  }
  ~H2Server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool Ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Keys, certificates and pages in a scratch folder; the trusted CA laid over the system
// bundle.
struct Site {
  fs::path dir;
  std::unique_ptr<H2Server> good, rogue;

  bool Make() {
    char tmpl[] = "/tmp/vestrel-h2.XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir = tmpl;
    const std::string d = dir.string();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:h2.test,DNS:h2b.test,DNS:hidden.test\n"
                                      "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    if (!run("openssl req -x509 " + ec + " -days 2 -subj /CN=Vestrel-Test-CA -keyout " + d +
             "/ca.key -out " + d + "/ca.crt") ||
        !run("openssl req " + ec + " -subj /CN=h2.test -keyout " + d + "/srv.key -out " + d +
             "/srv.csr") ||
        !run("openssl x509 -req -days 2 -in " + d + "/srv.csr -CA " + d + "/ca.crt -CAkey " + d +
             "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/srv.crt") ||
        !run("openssl req -x509 " + ec +
             " -days 2 -subj /CN=rogue.test -addext "
             "subjectAltName=DNS:rogue.test -keyout " +
             d + "/rogue.key -out " + d + "/rogue.crt"))
      return false;
    fs::create_directories(dir / "www");
    std::ofstream(dir / "www" / "health") << "ok";
    for (int i = 0; i < 8; ++i) std::ofstream(dir / "www" / ("a" + std::to_string(i))) << "a" << i;
    // Zeros without taking disk space, for answers larger than any buffer on the way.
    std::ofstream(dir / "www" / "big").close();
    fs::resize_file(dir / "www" / "big", kBig);
    fs::copy_file(dir / "ca.crt", dir / "bundle.crt");
    std::ofstream(dir / "empty.crt").close();
    if (!vt::BindOver(dir / "bundle.crt", kBundle)) return false;
    good = std::make_unique<H2Server>(kGoodPort, dir / "srv.key", dir / "srv.crt", dir / "www");
    rogue =
        std::make_unique<H2Server>(kRoguePort, dir / "rogue.key", dir / "rogue.crt", dir / "www");
    return good->Ready() && rogue->Ready();
  }
  ~Site() {
    good.reset();
    rogue.reset();
    std::error_code e;
    if (!dir.empty()) fs::remove_all(dir, e);
  }
};

Request get(const std::string& url) {
  Request r;
  r.Target = *ParseURL(url);
  return r;
}

std::string url(const char* host, int port, const std::string& path) {
  return std::string("https://") + host + ":" + std::to_string(port) + path;
}

#define NEED_SITE(site)                                                               \
  ASSERT_FALSE(findNghttpd().empty()) << "nghttpd is missing: make deps installs it"; \
  ASSERT_TRUE(site.Make()) << "could not set up the TLS site in " << site.dir

// The first health probe opens the connection, TLS and all; a page's requests then all
// travel on it at once, multiplexed.
TEST(Http2Test, TheProbesConnectionCarriesThePageMultiplexed) {
  if (!vt::InPrivateNet()) return vt::RerunInPrivateNet(kNames);
  Site site;
  NEED_SITE(site);
  auto transport = std::make_shared<Transport>();
  Client probe{.Transport = transport, .Timeout = 10s};
  auto health = probe.Head(url("h2.test", kGoodPort, "/health"));
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_EQ(health->Status, 200);
  EXPECT_EQ(transport->ConnectionsOpened(), 1u);

  std::vector<std::thread> threads;
  std::vector<std::string> bodies(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto got = transport->Fetch(get(url("h2.test", kGoodPort, "/a" + std::to_string(i))));
      bodies[i] = got ? got->Body : got.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bodies[i], "a" + std::to_string(i));
  EXPECT_EQ(transport->ConnectionsOpened(), 1u) << "the page's requests opened connections";
}

// Certificates are checked against the system bundle: a server whose CA is not in it is
// refused, and the refusal leaves nothing behind for the next exchange.
TEST(Http2Test, AnUntrustedCertificateIsRefusedAndForgotten) {
  if (!vt::InPrivateNet()) return vt::RerunInPrivateNet(kNames);
  Site site;
  NEED_SITE(site);
  Transport t;
  for (int round = 0; round < 2; ++round) {
    auto rogue = t.Fetch(get(url("rogue.test", kRoguePort, "/health")));
    ASSERT_FALSE(rogue);
    EXPECT_TRUE(rogue.error().Is(TransportFailure::NoResponse)) << rogue.error().Message();
    // The good server's certificate does not name rogue.test either.
    auto misnamed = t.Fetch(get(url("rogue.test", kGoodPort, "/health")));
    ASSERT_FALSE(misnamed);
    auto good = t.Fetch(get(url("h2.test", kGoodPort, "/health")));
    ASSERT_TRUE(good) << good.error().Message();
    EXPECT_EQ(good->Body, "ok");
  }
}

// The bundle is parsed once per transport, not for each connection: with the bundle
// emptied after the first connection, a new connection of the same transport still
// verifies, while a new transport, which reads the bundle afresh, trusts nothing.
TEST(Http2Test, TheCertificateStoreIsReadOncePerTransport) {
  if (!vt::InPrivateNet()) return vt::RerunInPrivateNet(kNames);
  Site site;
  NEED_SITE(site);
  Transport t;
  auto first = t.Fetch(get(url("h2.test", kGoodPort, "/health")));
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(vt::BindOver(site.dir / "empty.crt", kBundle));
  // Another host name: another connection, another handshake.
  auto second = t.Fetch(get(url("h2b.test", kGoodPort, "/health")));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(t.ConnectionsOpened(), 2u);
  Transport fresh;
  auto refused = fresh.Fetch(get(url("h2.test", kGoodPort, "/health")));
  EXPECT_FALSE(refused) << "a new transport did not read the system bundle";
}

// A reader that falls behind pauses its HTTP/2 stream; once it catches up the stream
// resumes and the whole answer arrives, while other streams of the connection go on.
TEST(Http2Test, APausedStreamResumesAndOthersGoOn) {
  if (!vt::InPrivateNet()) return vt::RerunInPrivateNet(kNames);
  Site site;
  NEED_SITE(site);
  class LateSink final : public ResponseSink {
   public:
    Result<void> OnHead(Response&) override { return {}; }
    Result<void> OnBody(std::string_view chunk) override {
      if (received == 0) {
        // Holds the first piece until another exchange has gone through beside it.
        std::unique_lock lock(mu);
        cv.wait_for(lock, 30s, [&] { return othersDone; });
      }
      for (char c : chunk) {
        if (c != 0) return Fail("a byte other than zero");
      }
      received += chunk.size();
      return {};
    }
    std::mutex mu;
    std::condition_variable cv;
    bool othersDone = false;
    uintmax_t received = 0;
  } sink;
  Transport t;
  ASSERT_TRUE(t.Fetch(get(url("h2.test", kGoodPort, "/health"))));
  Result<void> big;
  std::thread reader([&] { big = t.RoundTrip(get(url("h2.test", kGoodPort, "/big")), sink); });
  for (int i = 0; i < 8; ++i) {
    auto other = t.Fetch(get(url("h2.test", kGoodPort, "/a" + std::to_string(i))));
    ASSERT_TRUE(other) << other.error().Message();
    EXPECT_EQ(other->Body, "a" + std::to_string(i));
  }
  {
    std::lock_guard lock(sink.mu);
    sink.othersDone = true;
  }
  sink.cv.notify_all();
  reader.join();
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(sink.received, kBig);
  EXPECT_EQ(t.ConnectionsOpened(), 1u);
}

// https through the environment's proxy: a CONNECT tunnel to a name only the proxy can
// reach, with the certificate still checked end to end.
TEST(Http2Test, HttpsGoesThroughTheProxysTunnel) {
  if (!vt::InPrivateNet()) return vt::RerunInPrivateNet(kNames);
  Site site;
  NEED_SITE(site);
  vt::ForwardProxy proxy({{"hidden.test", kGoodPort}});
  ::setenv("https_proxy", proxy.URL().c_str(), 1);
  Transport t;
  for (int i = 0; i < 3; ++i) {
    auto got = t.Fetch(get(url("hidden.test", kGoodPort, "/a" + std::to_string(i))));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Body, "a" + std::to_string(i));
  }
  EXPECT_EQ(t.ConnectionsOpened(), 1u);
  EXPECT_THAT(proxy.RequestLines(),
              Contains("CONNECT hidden.test:" + std::to_string(kGoodPort) + " HTTP/1.1"));
}

}  // namespace
}  // namespace vestrel::http
