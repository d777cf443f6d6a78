// For the tests and benchmarks that run real QEMU: the test guest (kernel
// and initramfs built by guest/qemu/build-guest from Debian's packages), job
// disks (a tar archive of a job script, which the guest's init unpacks and
// runs), and QEMU as a child process that dies with its parent.
#ifndef VMC_VM_QEMU_TEST_GUEST_H
#define VMC_VM_QEMU_TEST_GUEST_H

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "lib/proc.h"
#include "lib/text.h"
#include "vm/process_runner.h"
#include "vm/qemu/qemu_command_line.h"

struct TEST_GUEST {
  std::string kernel;  // uncompressed: boots in about half the time
  std::string initrd;
};

// True when name runs from PATH (or is a path to a program).
inline bool program_found(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Why the test guest can't run here, or "" when it can.
inline std::string test_guest_missing() {
  for (const char* p : {"qemu-system-x86_64", "qemu-img", "cpio", "tar"}) {
    if (!program_found(p)) return std::string(p) + " is not installed (scripts/install-deps installs it as root)";
  }
  if (access("/bin/busybox", X_OK) != 0) return "busybox-static is not installed (scripts/install-deps)";
  return "";
}

// Builds (or finds built) the guest in cache. 0; 2 when the kernel package
// can't be downloaded; 1 for other failures; output holds what the builder said.
inline int build_test_guest(const std::string& source_dir, const std::string& cache, TEST_GUEST& guest,
                            std::string& output) {
  PROCESS_RUNNER runner;
  int status = 0;
  if (runner.run({source_dir + "/guest/qemu/build-guest", cache}, output, status) != 0) return 1;
  if (status != 0) return status == 2 ? 2 : 1;
  // The guest's folder is the last line.
  std::string dir = output;
  trim_whitespace(dir);
  size_t nl = dir.rfind('\n');
  if (nl != std::string::npos) dir = dir.substr(nl + 1);
  guest.kernel = dir + "/vmlinux";
  guest.initrd = dir + "/initramfs.cpio";
  return access(guest.kernel.c_str(), R_OK) == 0 && access(guest.initrd.c_str(), R_OK) == 0 ? 0 : 1;
}

inline bool write_text_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  return close(fd) == 0 && ok;
}

// A job disk at dir/job.tar holding the job script (and job.env when env is
// not empty), and the VM's overlay over it at dir/overlay.qcow2. "" or what
// went wrong.
inline std::string make_job_disk(const std::string& dir, const std::string& job, const std::string& env) {
  std::string content = dir + "/job-content";
  mkdir(content.c_str(), 0755);
  if (!write_text_file(content + "/job", job, 0755)) return "cannot write the job";
  if (!env.empty() && !write_text_file(content + "/job.env", env)) return "cannot write job.env";
  PROCESS_RUNNER runner;
  std::string output;
  int status = 0;
  if (runner.run({"tar", "-cf", dir + "/job.tar", "-C", content, "."}, output, status) != 0 || status != 0)
    return "tar: " + output;
  std::vector<std::string> argv;
  qemu_img_create_argv("qemu-img", dir + "/job.tar", "raw", dir + "/overlay.qcow2", argv);
  if (runner.run(argv, output, status) != 0 || status != 0) return "qemu-img: " + output;
  return "";
}

// A VM of the test guest on dir's overlay, under TCG, with its console in
// dir/console.log, its QMP socket at dir/qmp and dir/shared as its folder.
inline QEMU_VM_CONFIG test_guest_vm(const TEST_GUEST& guest, const std::string& dir) {
  QEMU_VM_CONFIG c;
  c.name = "vmc-test-guest";
  c.memory_mb = 256;
  c.overlay = dir + "/overlay.qcow2";
  c.shared_folder = dir + "/shared";
  c.accel = QEMU_ACCEL::TCG;
  c.qmp_socket = dir + "/qmp";
  c.console_log = dir + "/console.log";
  c.kernel = guest.kernel;
  c.initrd = guest.initrd;
  c.kernel_append = "console=ttyS0 quiet";
  mkdir(c.shared_folder.c_str(), 0755);
  return c;
}

// Starts argv with its output in log; the child is killed when this process
// ends. With pass_fd 0 or above, the child has that file as its descriptor
// 3 (for -incoming fd:3). The pid, or -1.
inline int start_child(const std::vector<std::string>& argv, const std::string& log, int pass_fd = -1) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int parent = getpid();
  int pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  if (pass_fd >= 0 && pass_fd < 3) pass_fd = fcntl(pass_fd, F_DUPFD_CLOEXEC, 3);
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
  }
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) dup2(null, 0);
  if (pass_fd == 3) {
    fcntl(3, F_SETFD, 0);
  } else if (pass_fd > 3) {
    dup2(pass_fd, 3);
  }
  execvp(args[0], args.data());
  _exit(127);
}

// Waits at most timeout seconds for the child to end. True with its wait
// status; false when it still runs.
inline bool wait_child(int pid, double timeout, int& status) {
  double deadline = real_monotonic_seconds() + timeout;
  for (;;) {
    int r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0) return false;
    if (real_monotonic_seconds() > deadline) return false;
    real_sleep_seconds(0.02);
  }
}

// Checks cond every 20 ms until it holds or timeout seconds have passed.
inline bool poll_until(double timeout, const std::function<bool()>& cond) {
  double deadline = real_monotonic_seconds() + timeout;
  for (;;) {
    if (cond()) return true;
    if (real_monotonic_seconds() > deadline) return false;
    real_sleep_seconds(0.02);
  }
}

// Ends the child for good (SIGKILL) and collects it.
inline void kill_child(int pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
}

// QEMU's CPU seconds (user and system) from /proc.
inline double child_cpu_seconds(int pid) { return process_tree_cpu_time(pid); }

#endif
