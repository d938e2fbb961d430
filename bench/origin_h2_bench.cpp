// A page's thirty subresources from the loopback origin, each answer held back 30 ms as
// if the service were that far away: over HTTP/2 (all streams on one connection at once)
// against TLS HTTP/1.1 with at most six connections, as the window's engine opens them.
// Both run side by side in one process, alternating, and the ratio is printed, so the
// figure does not depend on how fast this machine is.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/loopback_identity.h"
#include "platform/http/server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 30;
constexpr auto kUpstreamDelay = 30ms;
constexpr int kRounds = 7;

size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

// One page load: kRequests transfers on a fresh multi (new connections, handshakes too).
// Returns the wall time, or a negative figure when a transfer failed.
double pageLoad(uint16_t port, const std::string& caPem, bool h2) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, h2 ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, h2 ? 1L : 6L);
  std::vector<CURL*> easies;
  const auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    CURL* e = curl_easy_init();
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/r" + std::to_string(i);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_blob blob{const_cast<char*>(caPem.data()), caPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    curl_multi_add_handle(multi, e);
    easies.push_back(e);
  }
  int running = 1;
  bool failed = false;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->data.result != CURLE_OK) failed = true;
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  for (CURL* e : easies) {
    long version = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
    if (version != (h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1)) failed = true;
    curl_multi_remove_handle(multi, e);
    curl_easy_cleanup(e);
  }
  curl_multi_cleanup(multi);
  return failed ? -1 : ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto id = vestrel::http::MakeLoopbackIdentity();
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().message.c_str());
    return 1;
  }
  const std::string answer(8 * 1024, 'x');
  vestrel::http::ServerOptions opts;
  opts.Tls = *id;
  vestrel::http::Server server(
      [&](vestrel::http::ResponseWriter& w, vestrel::http::Request&) {
        std::this_thread::sleep_for(kUpstreamDelay);
        w.Header().Set("Content-Type", "text/css");
        (void)w.Write(answer);
      },
      opts);
  auto port = server.Listen("127.0.0.1", 0);
  if (!port || !server.Start()) {
    std::fprintf(stderr, "cannot start the origin\n");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<double> h2, h1;
  for (int round = 0; round < kRounds; ++round) {
    double a = pageLoad(*port, id->CertificatePem, true);
    double b = pageLoad(*port, id->CertificatePem, false);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "a transfer failed\n");
      return 1;
    }
    h2.push_back(a);
    h1.push_back(b);
  }
  const double mh2 = median(h2), mh1 = median(h1);
  std::printf("%d requests, %lld ms upstream delay each, median of %d page loads:\n", kRequests,
              static_cast<long long>(kUpstreamDelay.count()), kRounds);
  std::printf("  HTTP/2, one connection:          %7.1f ms\n", mh2);
  std::printf("  TLS HTTP/1.1, six connections:   %7.1f ms\n", mh1);
  std::printf("  HTTP/1.1 / HTTP/2:               %7.2fx\n", mh1 / mh2);
  server.Shutdown(2s);
  curl_global_cleanup();
  return 0;
}
