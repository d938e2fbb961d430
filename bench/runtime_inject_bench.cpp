// Script injection into a large page against a plain copy of the same page: the edit
// should cost about one copy of the body more than the plain copy (ratio near 2), not more.

#include <benchmark/benchmark.h>

#include <string>

#include "apps/desktop/runtime_inject.h"

namespace {

std::string page(size_t size) {
  std::string head = "<!doctype html><html><head><title>big</title></head><body>";
  std::string body(size - head.size() - 14, 'x');
  return head + body + "</body></html>";
}

void BM_PlainCopy(benchmark::State& state) {
  const std::string src = page(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string copy = src;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Inject(benchmark::State& state) {
  const std::string src = page(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string body = src;  // stands for the recorder's buffer: one copy, as in BM_PlainCopy
    std::string out = vestrel::desktop::injectScriptBeforeHeadClose(
        std::move(body), vestrel::desktop::runtimeScriptTags);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_PlainCopy)->Arg(10 << 20);
BENCHMARK(BM_Inject)->Arg(10 << 20);
BENCHMARK_MAIN();
