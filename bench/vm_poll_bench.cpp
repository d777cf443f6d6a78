// The VM poll runs every second for the whole life of a job: it must read
// only what VBox.log gained since the last poll, whatever the log's size.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/proc.h"
#include "vm/vbox/vbox_vm.h"

namespace {

struct POLL_SLOT {
  std::string dir;
  std::string old_cwd = std::filesystem::current_path();
  vboxmanage::VBOX_VM vm{quirn_runtime_port()};

  explicit POLL_SLOT(size_t log_bytes) {
    char tmpl[] = "/tmp/vmc_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::current_path(dir);
    vm.vm_master_name = "quirn_bench";
    std::filesystem::create_directories("quirn_bench/Logs");
    std::ofstream log("quirn_bench/Logs/VBox.log");
    log << "00:00:00.000001 Console: Machine state changed to 'Running'\n";
    std::string line = "00:00:01.000000 PIT: mode=2 count=0x10000 (65536) - 18.20 Hz (ch=0)\n";
    for (size_t n = 0; n < log_bytes; n += line.size()) log << line;
  }
  ~POLL_SLOT() {
    std::filesystem::current_path(old_cwd);
    std::filesystem::remove_all(dir);
  }
};

// A poll that finds nothing new, after a log of the given size was read.
void BM_PollQuiet(benchmark::State& state) {
  POLL_SLOT slot(static_cast<size_t>(state.range(0)));
  slot.vm.poll(false);
  for (auto _ : state) benchmark::DoNotOptimize(slot.vm.poll(false));
}
BENCHMARK(BM_PollQuiet)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);

// A poll that finds one new line, as in a running job.
void BM_PollOneNewLine(benchmark::State& state) {
  POLL_SLOT slot(static_cast<size_t>(state.range(0)));
  slot.vm.poll(false);
  FILE* log = fopen("quirn_bench/Logs/VBox.log", "a");
  for (auto _ : state) {
    fputs("00:00:02.000000 PIT: mode=2 count=0x48d3 (18643) - 64.00 Hz (ch=0)\n", log);
    fflush(log);
    benchmark::DoNotOptimize(slot.vm.poll(false));
  }
  fclose(log);
}
BENCHMARK(BM_PollOneNewLine)->Arg(1 << 10)->Arg(16 << 20);

// The poll of the loop's second after its wait (of 0 s, not timed): the
// poll also looks whether the VM process still runs. Arg 0: after a plain
// sleep, the poll asks the kernel and stats the log; arg 1: after a wait
// that watched the VM process and the log's folder, the poll needs no call
// of its own.
void BM_WaitThenPoll(benchmark::State& state) {
  POLL_SLOT slot(1 << 10);
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  slot.vm.vm_pid = child;
  slot.vm.vm_pid_valid = true;
  slot.vm.poll(false);
  for (auto _ : state) {
    state.PauseTiming();
    if (state.range(0)) {
      sleep_watching_vm(slot.vm, 0);
    } else {
      sleep_seconds(0);
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(slot.vm.poll(false));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}
BENCHMARK(BM_WaitThenPoll)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
