// Fetch round trips from a page in the shell's web view: through the shell's own origin to
// the asset handler, against the same page fetching from another loopback server in the same
// run. Both speak https with one identity made for the run (the web view trusts it for
// 127.0.0.1, and a page of https may fetch nothing plainer), so the two differ only in who
// answers. Rounds alternate between the two so that both see the same machine; the ratio of
// the medians is what to compare between runs, not the absolute times.
//
// Needs a display: tests/e2e/run-under-x.sh build/bin/shell_fetch_bench [rounds]

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/http/body.h"
#include "platform/http/loopback_identity.h"
#include "platform/http/server.h"
#include "platform/http/status.h"
#include "platform/shell/shell.h"

namespace {

using namespace vestrel;
using nlohmann::json;

// Each round times `count` sequential fetches of each target and keeps the mean; the
// browser's clock is coarse, a batch is not.
constexpr const char* kPage = R"html(<!doctype html><meta charset="utf-8"><title>bench</title>
<script>
const LOOPBACK = 'LOOPBACK_URL', ROUNDS = ROUND_COUNT, COUNT = 200;
async function batch(url, count) {
  const t0 = performance.now();
  for (let i = 0; i < count; i++) await (await fetch(url)).arrayBuffer();
  return (performance.now() - t0) / count;
}
const median = a => a.slice().sort((x, y) => x - y)[a.length >> 1];
(async () => {
  const out = {};
  try {
    for (const size of [16, 65536]) {
      const scheme = '/ping?size=' + size, http = LOOPBACK + '?size=' + size;
      await batch(scheme, 50); await batch(http, 50);  // warm up both
      const s = [], h = [];
      for (let r = 0; r < ROUNDS; r++) { s.push(await batch(scheme, COUNT)); h.push(await batch(http, COUNT)); }
      out[size] = {scheme: median(s), http: median(h)};
    }
  } catch (e) { out.error = String(e); }
  await fetch('/result', {method: 'POST', body: JSON.stringify(out)});
})();
</script>)html";

void answer(http::ResponseWriter& w, http::Request& r) {
  size_t size =
      std::strtoul(http::ParseQuery(r.Target.RawQuery).values.Get("size").c_str(), nullptr, 10);
  http::WriteAnswer(w, 200, "application/octet-stream", std::string(size, 'x'),
                    http::Keeping::NoStore, {{"Access-Control-Allow-Origin", "*"}});
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  auto identity = http::MakeLoopbackIdentity();
  if (!identity) {
    std::fprintf(stderr, "identity: %s\n", identity.error().Message().c_str());
    return 1;
  }
  http::ServerOptions tls;
  tls.Tls = *identity;
  http::Server loopback([](http::ResponseWriter& w, http::Request& r) { answer(w, r); }, tls);
  auto port = loopback.Listen("127.0.0.1", 0);
  if (!port || !loopback.Start()) {
    std::fprintf(stderr, "loopback server: %s\n",
                 port ? "start failed" : port.error().Message().c_str());
    return 1;
  }
  std::string page = kPage;
  page.replace(page.find("LOOPBACK_URL"), 12,
               "https://127.0.0.1:" + std::to_string(*port) + "/ping");
  page.replace(page.find("ROUND_COUNT"), 11, std::to_string(rounds));

  json result;
  shell::Options o;
  o.Title = "shell fetch bench";
  o.OriginIdentity = *identity;
  o.AssetHandler = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.Target.Path == "/") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write(page);
    } else if (r.Target.Path == "/ping") {
      answer(w, r);
    } else if (r.Target.Path == "/result") {
      result = json::parse(http::ReadAll(*r.Body).value_or("{}"), nullptr, false);
      ::kill(::getpid(), SIGTERM);  // ends the window
    }
  };
  auto ran = shell::Run(std::move(o));
  loopback.Shutdown(std::chrono::seconds(1));
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().Message().c_str());
    return 1;
  }
  if (!result.is_object() || result.contains("error")) {
    std::fprintf(stderr, "the page failed: %s\n", result.dump().c_str());
    return 1;
  }
  std::printf("fetch round trip, median of %d rounds of 200 (ms per fetch)\n", rounds);
  std::printf("%-10s %12s %14s %8s\n", "body", "shell origin", "loopback https", "ratio");
  for (const char* size : {"16", "65536"}) {
    double s = result[size]["scheme"], h = result[size]["http"];
    std::printf("%-10s %12.3f %14.3f %8.2f\n", size, s, h, s / h);
  }
  return 0;
}
