// Micro-benchmarks of the work the supervisor repeats or that scales with
// input: the XML reader over a large init data file, the incremental
// VBox.log state scan, MD5 of a large file beside coreutils' md5sum, base64,
// the CPU time of a process tree on a crowded host, and the replacement of a
// small file through a temporary file.
//
//   micro_bench [--smoke] [benchmark flags]
// --smoke runs each benchmark once on small inputs: it proves they work and
// measures nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/init_data_sample.h"
#include "lib/fs.h"
#include "lib/proc.h"
#include "lib/text.h"
#include "runtime/init_data.h"
#include "vm/vbox/vbox_vm.h"

extern char** environ;

namespace {

bool smoke = false;
std::string work_dir;

struct SIZES {
  size_t init_data = 64 * 1024;
  size_t vm_log = 100u << 20;
  size_t log_step = 4096;
  size_t md5_file = 256u << 20;
  int processes = 1000;
};
SIZES sizes;

void die(const char* what) {
  perror(what);
  exit(2);
}

std::string write_temp_file(const char* name, const std::string& text) {
  std::string path = work_dir + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) die(path.c_str());
  return path;
}

// --- XML reader -----------------------------------------------------------

void BM_InitDataRead(benchmark::State& state) {
  std::string text = init_data_sample(sizes.init_data);
  std::string path = write_temp_file("init_data.xml", text);
  APP_INIT_DATA aid;
  for (auto _ : state) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) die("fopen");
    int r = parse_init_data_file(f, aid, stderr_reader_sink());
    fclose(f);
    if (r != 0) {
      state.SkipWithError("the sample does not parse");
      break;
    }
    benchmark::DoNotOptimize(aid.host_info.coprocs.n_rsc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["file_bytes"] = double(text.size());
}

// --- VBox.log state scan --------------------------------------------------

// VBox.log-like lines: time stamps, device chatter, now and then a state
// change, so that the scan does its real work on every line.
std::string vm_log_text(size_t bytes) {
  static const char* const chatter[] = {
      "PIT: mode=2 count=0x4a9 (1193) - 1000.15 Hz (ch=0)",
      "AHCI#0: Port 0 reset",
      "VMMDev: SetVideoModeHint: Got a video mode hint (1024x768x32)@(0x0),(1;0) at 0",
      "NAT: Link up",
      "GIM: KVM: VCPU  0: Enabled system-time struct. at 0x0000000002e4e000 - u32TscScale=0x9a4d5b9f",
      "E1000#0: 8254x-Like(1) Link is up",
      "HDA: Warning: Guest is trying to use an unsupported format",
      "TM: Giving up catch-up attempt at a 60 000 023 ns lag; new total: 60 000 023 ns",
  };
  static const char* const states[] = {"Running", "Paused", "Running", "Saving", "Running"};
  std::string text;
  text.reserve(bytes + 256);
  unsigned n = 0;
  char line[256];
  while (text.size() < bytes) {
    unsigned ms = n * 37;
    int len;
    if (n % 500 == 499) {
      len = snprintf(line, sizeof line, "%02u:%02u:%02u.%06u Console: Machine state changed to '%s'\n",
                     ms / 3600000 % 24, ms / 60000 % 60, ms / 1000 % 60, ms % 1000 * 1000,
                     states[n / 500 % 5]);
    } else {
      len = snprintf(line, sizeof line, "%02u:%02u:%02u.%06u %s\n", ms / 3600000 % 24,
                     ms / 60000 % 60, ms / 1000 % 60, ms % 1000 * 1000, chatter[n % 8]);
    }
    text.append(line, size_t(len));
    n++;
  }
  text.resize(bytes);
  return text;
}

// The log grows by one step between two scans; only the scans are timed.
void BM_VmLogStateScan(benchmark::State& state) {
  std::string text = vm_log_text(sizes.vm_log);
  std::string master = work_dir + "/vm";
  if (mkdir(master.c_str(), 0700) != 0 && errno != EEXIST) die("mkdir");
  if (mkdir((master + "/Logs").c_str(), 0700) != 0 && errno != EEXIST) die("mkdir");
  std::string path = master + "/Logs/VBox.log";
  size_t scanned = 0;
  for (auto _ : state) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("open");
    vboxmanage::VBOX_VM vm(quirn_runtime_port());
    vm.vm_master_name = master;
    double seconds = 0;
    for (size_t at = 0; at < text.size(); at += sizes.log_step) {
      size_t n = std::min(sizes.log_step, text.size() - at);
      if (write(fd, text.data() + at, n) != ssize_t(n)) die("write");
      auto t0 = std::chrono::steady_clock::now();
      std::string s = vm.read_vm_log_state();
      auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(s);
      seconds += std::chrono::duration<double>(t1 - t0).count();
    }
    close(fd);
    if (vm.vm_log_position <= 0) {
      state.SkipWithError("the scan read nothing");
      break;
    }
    scanned += text.size();
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(int64_t(scanned));
  state.counters["log_MB"] = double(text.size() >> 20);
  state.counters["scans"] = double((text.size() + sizes.log_step - 1) / sizes.log_step);
}

// What one incremental scan cannot avoid: read the new 4 KB and search them
// once for each of the two markers. Argument 0 opens, stats and closes the
// log for every scan, as the scan does now; 1 keeps the descriptor open and
// reads whatever is new with one pread. The rates a scan could reach.
void BM_VmLogReadFloor(benchmark::State& state) {
  bool keep_open = state.range(0) == 1;
  std::string text = vm_log_text(sizes.vm_log);
  std::string path = work_dir + "/floor.log";
  std::vector<char> buf(sizes.log_step);
  size_t scanned = 0;
  for (auto _ : state) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("open");
    double seconds = 0;
    off_t position = 0;
    size_t hits = 0;
    int kept = keep_open ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    for (size_t at = 0; at < text.size(); at += sizes.log_step) {
      size_t n = std::min(sizes.log_step, text.size() - at);
      if (write(fd, text.data() + at, n) != ssize_t(n)) die("write");
      auto t0 = std::chrono::steady_clock::now();
      ssize_t got;
      if (keep_open) {
        got = pread(kept, buf.data(), buf.size(), position);
      } else {
        int rd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (rd < 0 || fstat(rd, &st) != 0) die("open");
        got = pread(rd, buf.data(), size_t(st.st_size - position), position);
        close(rd);
      }
      if (got > 0) {
        position += got;
        const char* b = buf.data();
        if (memmem(b, size_t(got), "Console: Machine state changed to '", 35)) hits++;
        if (memmem(b, size_t(got), "Guest Log:", 10)) hits++;
      }
      auto t1 = std::chrono::steady_clock::now();
      seconds += std::chrono::duration<double>(t1 - t0).count();
    }
    close(fd);
    if (kept >= 0) close(kept);
    benchmark::DoNotOptimize(hits);
    scanned += text.size();
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(int64_t(scanned));
}

// --- MD5 against md5sum ---------------------------------------------------

std::string md5_path;

void make_md5_file() {
  if (!md5_path.empty()) return;
  std::string text(sizes.md5_file, '\0');
  std::mt19937_64 rng(12345);
  for (size_t i = 0; i + 8 <= text.size(); i += 8) {
    uint64_t v = rng();
    memcpy(&text[i], &v, 8);
  }
  md5_path = write_temp_file("md5_input.bin", text);
}

// The digest md5sum prints for the file.
std::string run_md5sum(const std::string& path) {
  int pipefd[2];
  if (pipe(pipefd) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  posix_spawn_file_actions_addclose(&actions, pipefd[1]);
  char prog[] = "md5sum";
  std::vector<char> arg(path.begin(), path.end());
  arg.push_back('\0');
  char* argv[] = {prog, arg.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "md5sum", &actions, nullptr, argv, environ) != 0) die("posix_spawnp md5sum");
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  char out[128] = "";
  ssize_t n = read(pipefd[0], out, sizeof out - 1);
  close(pipefd[0]);
  int status;
  waitpid(pid, &status, 0);
  if (n < 32 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return std::string(out, 32);
}

void BM_Md5File(benchmark::State& state) {
  make_md5_file();
  char hex[33];
  double size = 0;
  for (auto _ : state) {
    if (md5_file(md5_path.c_str(), hex, size) != 0) {
      state.SkipWithError("md5_file failed");
      break;
    }
  }
  if (run_md5sum(md5_path) != hex) state.SkipWithError("md5_file and md5sum disagree");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sizes.md5_file));
  state.counters["file_MB"] = double(sizes.md5_file >> 20);
}

void BM_Md5sumCoreutils(benchmark::State& state) {
  make_md5_file();
  for (auto _ : state) {
    if (run_md5sum(md5_path).empty()) {
      state.SkipWithError("md5sum failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sizes.md5_file));
}

// --- base64 ---------------------------------------------------------------

void BM_Base64(benchmark::State& state) {
  std::vector<unsigned char> data(size_t(state.range(0)));
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i * 131 + 7);
  for (auto _ : state) {
    std::string s = base64_encode(data.data(), data.size());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// --- Process tree CPU time ------------------------------------------------

std::vector<pid_t> idle_children;

pid_t start_idle_child(int grandchildren) {
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    for (int i = 0; i < grandchildren; i++) {
      if (fork() == 0) break;  // each grandchild idles too; killed with the group
    }
    for (;;) pause();
  }
  // Its own process group, so that SIGKILL reaches its grandchildren.
  setpgid(pid, pid);
  idle_children.push_back(pid);
  return pid;
}

void stop_idle_children() {
  for (pid_t pid : idle_children) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  for (pid_t pid : idle_children) waitpid(pid, nullptr, 0);
  idle_children.clear();
}

// Until every child (and grandchild) shows in /proc, or 10 s have passed.
void wait_for_children(size_t expected_tree) {
  double deadline = real_now_seconds() + 10;
  for (;;) {
    std::vector<int> list;
    list_descendants(getpid(), list);
    if (list.size() >= expected_tree || real_now_seconds() > deadline) return;
    real_sleep_seconds(0.02);
  }
}

void report_table(benchmark::State& state, int root) {
  PROCESS_TABLE table;
  procinfo_setup(table);
  std::vector<int> tree;
  list_descendants(table, root, tree);
  state.counters["host_processes"] = double(table.size());
  state.counters["tree_processes"] = double(tree.size() + 1);
}

// The tree is the 1000 idle children of this process.
void BM_ProcessTreeCpuTimeLargeTree(benchmark::State& state) {
  for (int i = 0; i < sizes.processes; i++) start_idle_child(0);
  wait_for_children(size_t(sizes.processes));
  int pid = getpid();
  for (auto _ : state) benchmark::DoNotOptimize(process_tree_cpu_time(pid));
  report_table(state, pid);
  stop_idle_children();
}

// The supervisor's case: a small tree (a VM process with two children) on a
// host crowded by 1000 other processes.
void BM_ProcessTreeCpuTimeCrowdedHost(benchmark::State& state) {
  pid_t root = start_idle_child(2);
  for (int i = 0; i < sizes.processes; i++) start_idle_child(0);
  wait_for_children(size_t(sizes.processes) + 3);
  for (auto _ : state) benchmark::DoNotOptimize(process_tree_cpu_time(root));
  report_table(state, root);
  stop_idle_children();
}

void remove_work_dir() {
  stop_idle_children();
  if (work_dir.empty()) return;
  std::string cmd = "rm -rf '" + work_dir + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", work_dir.c_str());
}

// --- Whole-file writes ------------------------------------------------------

// One replacement of a small file the client reads, through the temporary
// file: arg 0 without fsync (the graphics status, every second), arg 1 with
// (finish, trickle, checkpoint).
void BM_WholeFileWrite(benchmark::State& state) {
  std::string path = work_dir + "/whole_file.xml";
  std::string text(480, 'x');
  bool sync = state.range(0) != 0;
  for (auto _ : state) {
    if (write_file_whole(path.c_str(), text, sync) != 0) die("write_file_whole");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; i++) {
    if (strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (smoke) {
    sizes.vm_log = 256 * 1024;
    sizes.md5_file = 1 << 20;
    sizes.processes = 10;
  }
  char tmpl[] = "/tmp/vmc_bench_XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  work_dir = tmpl;
  atexit(remove_work_dir);

  auto reg = [](const char* name, void (*fn)(benchmark::State&)) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name, fn);
    b->Unit(benchmark::kMillisecond);
    if (smoke) b->Iterations(1);
    return b;
  };
  reg("InitDataRead", BM_InitDataRead)->Unit(benchmark::kMicrosecond);
  reg("VmLogStateScan", BM_VmLogStateScan)->UseManualTime();
  reg("VmLogReadFloor", BM_VmLogReadFloor)
      ->UseManualTime()
      ->ArgName("kept_open")
      ->Arg(0)
      ->Arg(1);
  reg("Md5File", BM_Md5File)->UseRealTime();
  reg("Md5sumCoreutils", BM_Md5sumCoreutils)->UseRealTime();
  reg("WholeFileWrite", BM_WholeFileWrite)->ArgName("fsync")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
  reg("Base64", BM_Base64)->Arg(57)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
  reg("ProcessTreeCpuTime/large_tree", BM_ProcessTreeCpuTimeLargeTree)->UseRealTime();
  reg("ProcessTreeCpuTime/small_tree_crowded_host", BM_ProcessTreeCpuTimeCrowdedHost)->UseRealTime();

  int n = int(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
