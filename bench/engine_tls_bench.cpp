// CPU per upstream exchange over TLS, side by side in one run, and connections per page.
// Run through bench/run-engine-tls.sh, which provides the server, the names and the CA:
//
//   engine_tls_bench https://PORT-less-host-suffix PORT ROUNDS
//
// Targets, interleaved within each round:
//   fresh   a new Transport per exchange: the certificate bundle is parsed and a full
//           handshake made every time (what every new connection cost before the engine)
//   newconn one Transport, a new host name per exchange: a new connection and handshake,
//           the parsed store kept
//   reused  one Transport, one host: the connection is used again
// Then a page: one health probe, then 30 requests at once on the same Transport.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/transport.h"
#include "platform/http/url.h"

using namespace vestrel::http;

namespace {

double cpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

bool fetch(Transport& t, const std::string& url) {
  Request r;
  r.Target = *ParseURL(url);
  auto got = t.Fetch(r);
  if (!got) std::fprintf(stderr, "%s: %s\n", url.c_str(), got.error().Message().c_str());
  return got && got->Head.Status == 200;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DOMAIN PORT ROUNDS\n", argv[0]);
    return 2;
  }
  const std::string domain = argv[1];
  const std::string port = argv[2];
  const int rounds = std::atoi(argv[3]);
  constexpr int kPerRound = 10;
  auto url = [&](const std::string& host, const std::string& path) {
    return "https://" + host + "." + domain + ":" + port + path;
  };
  double fresh = 0, newconn = 0, reused = 0;
  int n = 0, failures = 0;
  Transport kept, warm;
  failures += !fetch(warm, url("warm", "/health"));
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < kPerRound; ++i, ++n) {
      double at = cpuMs();
      {
        Transport t;
        failures += !fetch(t, url("fresh", "/health"));
      }
      fresh += cpuMs() - at;
      at = cpuMs();
      failures += !fetch(kept, url("h" + std::to_string(n), "/health"));
      newconn += cpuMs() - at;
      at = cpuMs();
      failures += !fetch(warm, url("warm", "/health"));
      reused += cpuMs() - at;
    }
  }
  std::printf("CPU per exchange (ms, %d exchanges each, interleaved)\n", n);
  std::printf("  %-48s %8.2f\n", "fresh: bundle parsed + full handshake", fresh / n);
  std::printf("  %-48s %8.2f  (%.2fx of fresh)\n", "newconn: store kept, new connection",
              newconn / n, newconn / fresh);
  std::printf("  %-48s %8.2f  (%.2fx of fresh)\n", "reused: connection used again", reused / n,
              reused / fresh);

  auto page = std::make_shared<Transport>();
  Client probe{.Transport = page, .Timeout = std::chrono::seconds(10)};
  failures += !probe.Head(url("page", "/health"));
  std::vector<std::thread> threads;
  std::vector<int> ok(30, 0);
  for (int i = 0; i < 30; ++i)
    threads.emplace_back([&, i] { ok[i] = fetch(*page, url("page", "/health")); });
  for (auto& t : threads) t.join();
  for (int v : ok) failures += !v;
  std::printf("page: probe + 30 concurrent requests opened %llu connection(s)\n",
              static_cast<unsigned long long>(page->ConnectionsOpened()));
  if (failures) std::printf("FAILED exchanges: %d\n", failures);
  return failures ? 1 : 0;
}
