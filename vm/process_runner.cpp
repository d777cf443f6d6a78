#include "vm/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "lib/log_line.h"
#include "lib/proc.h"

extern char** environ;

namespace {

std::atomic<int> current_group{0};

struct NO_LIMIT : RUN_LIMIT {
  double deadline() override { return HUGE_VAL; }
};

// Reads what the pipe holds now; false at end of file or on an error.
bool drain(int fd, std::string& output, size_t& dropped) {
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t keep = output.size() < process_output_limit
                        ? std::min(static_cast<size_t>(n), process_output_limit - output.size())
                        : 0;
      output.append(buf, keep);
      dropped += static_cast<size_t>(n) - keep;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && errno == EAGAIN;
    }
  }
}

// Waits in the kernel for output, the pipe's end or the program's end (when
// the kernel gives a descriptor for it), at most a tenth of a second; the
// deadline itself is judged by monotonic_seconds, so the program's clock decides
// when a run is over. Without such a descriptor, once the pipe has ended,
// short pauses that grow for a program that lingers.
void wait_for_change(int fd, int exit_fd, int& pause_ms) {
  pollfd p[2];
  nfds_t n = 0;
  if (fd >= 0) p[n++] = {fd, POLLIN, 0};
  if (exit_fd >= 0) p[n++] = {exit_fd, POLLIN, 0};
  poll(p, n, n ? 100 : pause_ms);
  if (n == 0) pause_ms = std::min(pause_ms * 2, 100);
}

}  // namespace

int running_process_group() { return current_group.load(std::memory_order_relaxed); }

int PROCESS_RUNNER::run(const std::vector<std::string>& argv, std::string& output,
                        int& exit_status) {
  NO_LIMIT none;
  return run_limited(argv, output, exit_status, none);
}

int PROCESS_RUNNER::run_limited(const std::vector<std::string>& argv, std::string& output,
                                int& exit_status, RUN_LIMIT& limit) {
  output.clear();
  exit_status = 0;
  if (argv.empty()) return EINVAL;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The tool starts with no signal blocked and the usual dispositions, not
  // with what this program set up for its own timer and pipes.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGALRM, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);

  if (err != 0) {
    close(fds[0]);
    if (err == ENOENT || err == EACCES || err == ENOEXEC || err == ENOTDIR) {
      // What a shell would have said, so that callers see the same output.
      output = argv[0] + (err == ENOENT ? std::string(": not found\n")
                                        : ": " + std::string(strerror(err)) + "\n");
      exit_status = err == ENOENT ? 127 : 126;
      return 0;
    }
    return err;
  }
  current_group.store(pid, std::memory_order_relaxed);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  int exit_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

  // Until the program has ended and its output is read; what a process it
  // left behind writes later is not its answer.
  int fd = fds[0];
  size_t dropped = 0;
  int status = 0;
  bool ended = false, timed_out = false;
  int pause_ms = 1;
  for (;;) {
    if (fd >= 0 && !drain(fd, output, dropped)) {
      close(fd);
      fd = -1;
    }
    if (!ended) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      ended = w == pid || (w < 0 && errno != EINTR);
    }
    if (ended) {
      if (fd >= 0) drain(fd, output, dropped);
      break;
    }
    if (monotonic_seconds() > limit.deadline()) {
      timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);  // should it have left its group
      // A killed program ends at once, unless the kernel holds it in an
      // uninterruptible wait; then it is left behind rather than waited for.
      double give_up = real_monotonic_seconds() + 5;
      while (waitpid(pid, &status, WNOHANG) == 0 && real_monotonic_seconds() < give_up) {
        wait_for_change(-1, exit_fd, pause_ms);
      }
      break;
    }
    wait_for_change(fd, exit_fd, pause_ms);
  }
  if (exit_fd >= 0) close(exit_fd);
  current_group.store(0, std::memory_order_relaxed);
  if (fd >= 0) close(fd);
  if (dropped) {
    log_line("WARNING: '%s' printed %zu bytes more than the %zu kept; they were dropped.", argv[0].c_str(),
             dropped, process_output_limit);
  }
  if (timed_out) return run_timed_out;
  exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return 0;
}
