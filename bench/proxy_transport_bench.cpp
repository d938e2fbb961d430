// CPU per forwarded 1 KB answer on the proxy's request thread, with the transport's
// pooled handles and connections against a transport started fresh for every request
// (new handle, new connection). Both run side by side in one process and the ratio is
// printed at the end, so the figure does not depend on how fast this machine is.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "platform/http/reverse_proxy.h"
#include "platform/http/transport.h"
#include "tests/support/recorder.h"
#include "tests/support/scripted_backend.h"

namespace {

using vestrel::http::ParseRequestURI;
using vestrel::http::ParseURL;
using vestrel::http::Request;
using vestrel::http::ReverseProxy;
using vestrel::http::RewriteToTarget;
using vestrel::http::Transport;

const std::string kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1024\r\n\r\n" +
    std::string(1024, 'x');

vestrel::testing::ScriptedBackend& backend() {
  static vestrel::testing::ScriptedBackend b(
      [](vestrel::testing::ScriptedBackend::Exchange& x) { x.Send(kAnswer); });
  return b;
}

// One request as a browser would send it through the local origin.
void forward(const ReverseProxy& proxy, benchmark::State& state) {
  Request in;
  in.Method = "GET";
  in.Target = *ParseRequestURI("/app/page?x=1");
  in.RemoteAddr = "127.0.0.1:50000";
  in.Header.Add("Accept", "text/html");
  in.Header.Add("Accept-Encoding", "gzip, br");
  in.Header.Add("User-Agent", "bench");
  in.Header.Add("Connection", "keep-alive");
  vestrel::testing::Recorder w;
  proxy.ServeHTTP(w, in);
  if (w.status != 200 || w.body.size() != 1024) state.SkipWithError("bad answer");
}

ReverseProxy proxyWith(std::shared_ptr<Transport> transport) {
  ReverseProxy p;
  p.Rewrite = [t = *ParseURL(backend().URL())](Request& out) { RewriteToTarget(t, out); };
  p.Transport = std::move(transport);
  return p;
}

void BM_ForwardPooled(benchmark::State& state) {
  ReverseProxy proxy = proxyWith(std::make_shared<Transport>());
  for (auto _ : state) forward(proxy, state);
}
BENCHMARK(BM_ForwardPooled)->MinTime(1.0);

void BM_ForwardFreshTransport(benchmark::State& state) {
  for (auto _ : state) {
    ReverseProxy proxy = proxyWith(std::make_shared<Transport>());
    forward(proxy, state);
  }
}
BENCHMARK(BM_ForwardFreshTransport)->MinTime(1.0);

// Keeps each benchmark's CPU time per iteration for the ratio printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) cpuPerIteration[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> cpuPerIteration;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& cpu = reporter.cpuPerIteration;
  auto pooled = cpu.find("BM_ForwardPooled/min_time:1.000");
  auto fresh = cpu.find("BM_ForwardFreshTransport/min_time:1.000");
  if (pooled != cpu.end() && fresh != cpu.end() && pooled->second > 0) {
    std::printf("fresh transport / pooled transport, CPU per forwarded 1 KB answer: %.2fx\n",
                fresh->second / pooled->second);
  }
  backend().Stop();
  benchmark::Shutdown();
}
