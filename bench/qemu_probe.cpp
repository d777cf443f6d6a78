// The figures of real QEMU with the test guest under TCG (and KVM where it
// boots): the time to the guest's job, QMP round trips, pause and resume,
// checkpoints and their restore in a new process, quit, and QEMU's own CPU
// time idle and under polling. Prints one line per figure.
//
//   qemu_probe SOURCE_DIR [CACHE]   CACHE as for guest/qemu/build-guest
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/proc.h"
#include "vm/qemu/qmp.h"
#include "vm/qemu/test_guest.h"

namespace {

double now() { return real_monotonic_seconds(); }

// Checks more often than the tests do: the probe times what it waits for.
bool poll_finely(double timeout, const std::function<bool()>& cond) {
  double deadline = now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (now() > deadline) return false;
    real_sleep_seconds(0.011);  // 1 ms: the sleep ends 10 ms early
  }
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

long long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct VM {
  int pid = -1;
  QMP_SOCKET socket;
  QMP_CLIENT qmp{socket};
  double started = 0;
  ~VM() { kill_child(pid); }
};

struct PROBE {
  TEST_GUEST guest;
  std::string dir;
  QEMU_VM_CONFIG config;

  // Removes the last case's folder (its overlays reach a GiB).
  void clean() {
    if (dir.empty()) return;
    PROCESS_RUNNER runner;
    std::string out;
    int status;
    runner.run({"rm", "-rf", dir}, out, status);
  }
  ~PROBE() { clean(); }

  bool prepare(const std::string& name, const std::string& job) {
    clean();
    dir = "/tmp/vmc_qemu_probe_" + name;
    clean();
    mkdir(dir.c_str(), 0755);
    std::string error = make_job_disk(dir, job, "");
    if (!error.empty()) {
      fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    config = test_guest_vm(guest, dir);
    return true;
  }
  bool start(VM& vm, const QEMU_VM_CONFIG& c) {
    std::vector<std::string> argv;
    if (qemu_command_line(c, argv) != 0) return false;
    vm.started = now();
    vm.pid = start_child(argv, dir + "/qemu.log");
    return qmp_socket_connect(vm.socket, c.qmp_socket, 30) == 0 && vm.qmp.handshake(30) == 0;
  }
  void quit(VM& vm, const char* what) {
    std::string error;
    double t = now();
    qmp_simple_command(vm.qmp, "quit", 30, error);
    int status;
    wait_child(vm.pid, 60, status);
    printf("%-44s %8.3f s\n", what, now() - t);
    vm.pid = -1;
  }
};

void stats(const char* what, std::vector<double> v, const char* unit, double scale) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  printf("%-44s min %.3f  median %.3f  mean %.3f  max %.3f %s (%zu)\n", what, v.front() * scale,
         v[v.size() / 2] * scale, sum / v.size() * scale, v.back() * scale, unit, v.size());
}

// Checkpoints the running VM (QEMU pauses it for the time of the save);
// while the guest has the folder mounted QEMU refuses at once, and the next
// try comes 0.1 s later.
int savevm(QMP_CLIENT& qmp, const std::string& tag, int& refusals, double& seconds) {
  std::string out, error;
  for (refusals = 0; refusals < 100; refusals++) {
    double a = now();
    int r = qmp_monitor_command(qmp, "savevm " + tag, 60, out, error);
    seconds = now() - a;
    if (r == 0) return 0;
    if (error.find("Migration is disabled") == std::string::npos) {
      fprintf(stderr, "savevm: %s\n", error.c_str());
      return r;
    }
    qmp.read_events(0.1);
  }
  fprintf(stderr, "savevm: refused %d times\n", refusals);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    fprintf(stderr, "usage: qemu_probe SOURCE_DIR [CACHE]\n");
    return 2;
  }
  std::string source = argv[1];
  std::string cache = argc > 2 ? argv[2] : source + "/build/qemu-guest";
  std::string missing = test_guest_missing();
  if (!missing.empty()) {
    fprintf(stderr, "qemu_probe: %s\n", missing.c_str());
    return 2;
  }
  PROBE p;
  std::string output;
  double t = now();
  if (build_test_guest(source, cache, p.guest, output) != 0) {
    fprintf(stderr, "%s", output.c_str());
    return 1;
  }
  printf("%-44s %8.3f s\n", "test guest built (or found built)", now() - t);

  // The time to the job and the QMP figures, on an idle guest.
  {
    if (!p.prepare("idle", "vmc-shared write started 1\nwhile :; do sleep 1; done\n")) return 1;
    VM vm;
    if (!p.start(vm, p.config)) return 1;
    printf("%-44s %8.3f s\n", "QEMU start to QMP ready", now() - vm.started);
    poll_finely(60, [&] { return exists(p.dir + "/shared/started"); });
    printf("%-44s %8.3f s\n", "QEMU start to the job's first file (TCG)", now() - vm.started);

    bool running;
    std::string status, error;
    std::vector<double> rtt;
    for (int i = 0; i < 2000; i++) {
      double a = now();
      qmp_query_status(vm.qmp, running, status, 10);
      rtt.push_back(now() - a);
    }
    stats("query-status round trip", rtt, "ms", 1000);

    std::vector<double> stops, conts;
    for (int i = 0; i < 50; i++) {
      double a = now();
      qmp_simple_command(vm.qmp, "stop", 10, error);
      double b = now();
      qmp_simple_command(vm.qmp, "cont", 10, error);
      stops.push_back(b - a);
      conts.push_back(now() - b);
    }
    stats("stop", stops, "ms", 1000);
    stats("cont", conts, "ms", 1000);
    QMP_EVENT e;
    while (vm.qmp.take_event(e)) {
    }

    // QEMU's own CPU: idle, then at a poll a second, then the cost of each
    // poll from a run of many.
    double window = 20;
    double c0 = child_cpu_seconds(vm.pid);
    vm.qmp.read_events(window);  // events only: nothing asked
    double c1 = child_cpu_seconds(vm.pid);
    printf("%-44s %8.2f CPU-s per hour\n", "QEMU idle guest, events only", (c1 - c0) / window * 3600);
    double end = now() + window;
    while (now() < end) {
      qmp_query_status(vm.qmp, running, status, 10);
      vm.qmp.read_events(1);
    }
    double c2 = child_cpu_seconds(vm.pid);
    printf("%-44s %8.2f CPU-s per hour\n", "QEMU idle guest, query-status once a second",
           (c2 - c1) / window * 3600);
    int n = 20000;
    for (int i = 0; i < n; i++) qmp_query_status(vm.qmp, running, status, 10);
    double c3 = child_cpu_seconds(vm.pid);
    printf("%-44s %8.1f us of QEMU CPU per poll (%.2f CPU-s per hour at 1/s)\n", "query-status cost",
           (c3 - c2) / n * 1e6, (c3 - c2) / n * 3600);

    // The disk of a running VM is held.
    std::vector<std::string> info;
    qemu_img_info_argv("qemu-img", p.config.overlay, info);
    PROCESS_RUNNER runner;
    int st;
    runner.run(info, output, st);
    printf("%-44s %s\n", "qemu-img info of the running VM's overlay",
           qemu_image_state(output, st) == QEMU_IMAGE_STATE::HELD ? "held" : "NOT held");
    p.quit(vm, "quit (reply to process end)");
  }

  // Checkpoints of a small job and of jobs with much memory in use: inside
  // the disk (savevm, restored with -loadvm) and into a file (migration, as
  // on a quit, restored with -incoming), each restored in a new process.
  struct CASE {
    int memory_mb, fill_mb;
    const char* name;
  } cases[] = {{256, 0, "256 MB, small job"}, {256, 160, "256 MB, 160 MB in use"}, {1024, 800, "1 GB, 800 MB in use"}};
  for (const CASE& k : cases) {
    std::string job = "vmc-shared write started 1\n";
    // Pages of text, not zeros, which a checkpoint would leave out, in a
    // memory file system of their size (the initramfs's own holds half the RAM).
    if (k.fill_mb)
      job += "mkdir /fill && mount -t tmpfs -o size=" + std::to_string(k.fill_mb + 8) +
             "m fill /fill && yes 0123456789abcdef | head -c " + std::to_string(k.fill_mb * 1048576LL) +
             " > /fill/data\n";
    job += "i=0\nwhile :; do i=$((i+1)); vmc-shared write step $i; sleep 0.5; done\n";
    if (!p.prepare("ckpt", job)) return 1;
    p.config.memory_mb = k.memory_mb;
    VM vm;
    if (!p.start(vm, p.config)) {
      fprintf(stderr, "QEMU did not start: see %s/qemu.log\n", p.dir.c_str());
      return 1;
    }
    poll_finely(300, [&] { return exists(p.dir + "/shared/step"); });
    std::string error;
    long long before = file_size(p.config.overlay);
    int refusals;
    double saved;
    if (savevm(vm.qmp, "ckpt", refusals, saved) != 0) return 1;
    printf("%-44s %8.3f s, %.1f MiB, %d refused first\n", (std::string("savevm, ") + k.name).c_str(),
           saved, (file_size(p.config.overlay) - before) / 1048576.0, refusals);
    double a;
    std::string state = p.dir + "/state";
    int fd = open(state.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    a = now();
    int r = qmp_save_state_to_fd(vm.qmp, fd, 120, error);
    close(fd);
    if (r != 0) {
      fprintf(stderr, "migration: %s\n", error.c_str());
      return 1;
    }
    printf("%-44s %8.3f s, %.1f MiB\n", (std::string("state into a file, ") + k.name).c_str(), now() - a,
           file_size(state) / 1048576.0);
    p.quit(vm, (std::string("quit after it, ") + k.name).c_str());

    bool running = false;
    std::string status;
    {
      VM again;
      QEMU_VM_CONFIG c = p.config;
      c.loadvm = "ckpt";
      if (!p.start(again, c)) return 1;
      printf("%-44s %8.3f s to QMP\n", (std::string("restore with -loadvm, ") + k.name).c_str(),
             now() - again.started);
      p.quit(again, (std::string("quit, ") + k.name).c_str());
    }
    {
      fd = open(state.c_str(), O_RDONLY | O_CLOEXEC);
      VM again;
      QEMU_VM_CONFIG c = p.config;
      c.incoming_fd = 3;
      std::vector<std::string> args;
      qemu_command_line(c, args);
      again.started = now();
      again.pid = start_child(args, p.dir + "/qemu.log", fd);
      close(fd);
      if (qmp_socket_connect(again.socket, c.qmp_socket, 30) != 0 || again.qmp.handshake(30) != 0) return 1;
      poll_finely(120, [&] { return qmp_query_status(again.qmp, running, status, 10) == 0 && status != "inmigrate"; });
      printf("%-44s %8.3f s to %s\n", (std::string("restore with -incoming, ") + k.name).c_str(),
             now() - again.started, status.c_str());
      p.quit(again, (std::string("quit, ") + k.name).c_str());
    }
  }

  // KVM: does the guest reach its job within 20 s?
  if (access("/dev/kvm", R_OK | W_OK) == 0) {
    if (!p.prepare("kvm", "vmc-shared write started 1\nwhile :; do sleep 1; done\n")) return 1;
    QEMU_VM_CONFIG c = p.config;
    c.accel = QEMU_ACCEL::KVM;
    VM vm;
    if (!p.start(vm, c)) {
      printf("%-44s QEMU did not start with KVM\n", "KVM");
    } else if (poll_finely(20, [&] { return exists(p.dir + "/shared/started"); })) {
      printf("%-44s %8.3f s\n", "QEMU start to the job's first file (KVM)", now() - vm.started);
    } else {
      printf("%-44s not within 20 s (the guest does not boot under this KVM)\n", "KVM");
    }
  } else {
    printf("%-44s no /dev/kvm\n", "KVM");
  }
  return 0;
}
