// The cost of one VBoxManage-sized run through the process runner: start,
// wait for the end (in the kernel, the limit checked each tenth of a
// second), collect the output. Programs from the base system stand in
// for the tool.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vm/process_runner.h"

namespace {

void run(benchmark::State& state, const std::vector<std::string>& argv) {
  PROCESS_RUNNER runner;
  std::string output;
  int status = 0;
  for (auto _ : state) {
    if (runner.run(argv, output, status) != 0 || status != 0) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output.size()));
}

// A command that answers at once, without output.
void BM_RunTrue(benchmark::State& state) { run(state, {"true"}); }
// An answer of showvminfo's size (a few kilobytes).
void BM_RunSmallAnswer(benchmark::State& state) { run(state, {"head", "-c", "4096", "/dev/zero"}); }
// A tool that prints past the bound: all of it read, 512 KiB kept.
void BM_RunRunawayOutput(benchmark::State& state) { run(state, {"head", "-c", "8388608", "/dev/zero"}); }

BENCHMARK(BM_RunTrue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunSmallAnswer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunRunawayOutput)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
