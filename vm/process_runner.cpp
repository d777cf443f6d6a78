#include "vm/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// The candidates for argv0, in the order a shell tries them: argv0 itself
// when it names a path, else each PATH entry (an empty one is the working
// directory) followed by it.
std::vector<std::string> program_candidates(const std::string& argv0) {
  if (argv0.find('/') != std::string::npos) return {argv0};
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t end = dirs.find(':', at);
    std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
    out.push_back((dir.empty() ? "." : dir) + "/" + argv0);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

std::string tool_record;  // empty: no record kept

// The record of the tool now running: "PID START_TIME", or no file.
void note_running_tool(pid_t pid) {
  if (tool_record.empty()) return;
  if (pid == 0) {
    unlink(tool_record.c_str());
    return;
  }
  char text[64];
  int n = snprintf(text, sizeof text, "%d %lld\n", static_cast<int>(pid), process_start_time(pid));
  int fd = open(tool_record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  ssize_t w = write(fd, text, static_cast<size_t>(n));
  (void)w;
  close(fd);
}

// The child between fork and exec: only calls that are safe after a fork in
// a threaded program. The tool leads a group of its own, starts with no
// signal blocked and the usual dispositions (not what this program set up
// for its timer and pipes), and dies with this program: the kernel kills it
// when its parent ends, also when that happened before it could ask. (The
// parent the kernel watches is the thread that forked: the supervisor's,
// which lives as long as the program.)
[[noreturn]] void start_tool(pid_t parent, int out_fd, int error_fd, int go_fd, const char* const* paths,
                             char* const* args) {
  sigset_t none;
  sigemptyset(&none);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGALRM, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP}) {
    sigaction(sig, &defaults, nullptr);
  }
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setpgid(0, 0);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  // The record names the tool before it can do anything.
  if (go_fd >= 0) {
    char go = 0;
    ssize_t got;
    do {
      got = read(go_fd, &go, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) _exit(127);
  }
  dup2(out_fd, 1);
  dup2(out_fd, 2);
  int err = ENOENT;
  bool denied = false;
  for (const char* const* p = paths; *p; ++p) {
    execve(*p, args, environ);
    if (errno == EACCES) denied = true;
    else if (errno != ENOENT && errno != ENOTDIR) {
      err = errno;
      break;
    }
  }
  if (err == ENOENT && denied) err = EACCES;
  ssize_t w = write(error_fd, &err, sizeof err);
  (void)w;
  _exit(127);
}

// The child's errno when it could not run the program; 0 once the program
// runs (the pipe closes on exec). A child that failed is reaped here.
int exec_error(int error_fd, pid_t pid) {
  int child_errno = 0;
  ssize_t got;
  do {
    got = read(error_fd, &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof child_errno)) return 0;
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return child_errno;
}

// Forks and runs argv with its output on a pipe: 0 with the tool's pid and
// the pipe's read end, or the errno of what failed (no descriptor left open).
int start_program(const std::vector<std::string>& argv, pid_t& pid, int& out_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Where a shell would look for the program; found in the child, which
  // must not allocate after the fork.
  std::vector<std::string> candidates = program_candidates(argv[0]);
  std::vector<const char*> paths;
  for (const std::string& c : candidates) paths.push_back(c.c_str());
  paths.push_back(nullptr);
  int errors[2];
  if (pipe2(errors, O_CLOEXEC) != 0) {
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    return err;
  }
  // With a record kept, the tool waits for it to be written (a byte on go).
  int go[2] = {-1, -1};
  if (!tool_record.empty() && pipe2(go, O_CLOEXEC) != 0) {
    int err = errno;
    for (int fd : {fds[0], fds[1], errors[0], errors[1]}) close(fd);
    return err;
  }
  pid_t parent = getpid();
  pid = fork();
  if (pid == 0) start_tool(parent, fds[1], errors[1], go[0], paths.data(), args.data());
  int err = pid < 0 ? errno : 0;
  close(fds[1]);
  close(errors[1]);
  if (go[0] >= 0) close(go[0]);
  if (pid > 0) note_running_tool(pid);
  if (go[1] >= 0) {
    ssize_t w = write(go[1], "g", 1);
    (void)w;
    close(go[1]);
  }
  if (pid > 0) err = exec_error(errors[0], pid);
  close(errors[0]);
  if (err != 0) {
    if (pid > 0) note_running_tool(0);
    close(fds[0]);
    return err;
  }
  out_fd = fds[0];
  return 0;
}

// A program that could not be run answers what a shell would have said, so
// that callers see the same output; other errors are the run's result.
int answer_of_failed_start(const std::string& argv0, int err, std::string& output, int& exit_status) {
  if (err != ENOENT && err != EACCES && err != ENOEXEC && err != ENOTDIR) return err;
  output = argv0 + (err == ENOENT ? std::string(": not found\n")
                                  : ": " + std::string(strerror(err)) + "\n");
  exit_status = err == ENOENT ? 127 : 126;
  return 0;
}

// A killed program ends at once, unless the kernel holds it in an
// uninterruptible wait; then it is left behind rather than waited for.
void kill_at_limit(pid_t pid, int exit_fd, int& status, int& pause_ms) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);  // should it have left its group
  double give_up = real_monotonic_seconds() + 5;
  while (waitpid(pid, &status, WNOHANG) == 0 && real_monotonic_seconds() < give_up) {
    wait_for_change(-1, exit_fd, pause_ms);
  }
}

// Until the program has ended and its output is read; what a process it
// left behind writes later is not its answer. True when it ran past the
// limit and was killed. fd is -1 once the pipe has ended.
bool read_until_end(pid_t pid, int& fd, int exit_fd, RUN_LIMIT& limit, std::string& output, size_t& dropped,
                    int& status) {
  bool ended = false;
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
      return false;
    }
    if (monotonic_seconds() > limit.deadline()) {
      kill_at_limit(pid, exit_fd, status, pause_ms);
      return true;
    }
    wait_for_change(fd, exit_fd, pause_ms);
  }
}

}  // namespace

int running_process_group() { return current_group.load(std::memory_order_relaxed); }

int take_over_tool_record(const char* path) {
  tool_record = path;
  char text[64] = "";
  if (FILE* f = fopen(path, "re")) {
    size_t n = fread(text, 1, sizeof text - 1, f);
    text[n] = 0;
    fclose(f);
  }
  int pid = 0;
  long long started = -1;
  int result = 0;
  if (sscanf(text, "%d %lld", &pid, &started) == 2 && pid > 0 && started >= 0) {
    PROCESS_HANDLE tool;
    hold_process(tool, pid, started);
    if (!process_ended(tool) && tool.start_time == started) {
      log_line("NOTE: A VBoxManage of an earlier run still runs (PID = '%d'); it is stopped before this start.",
               pid);
      // What it started too, in its group, while the group is surely its.
      kill(-pid, SIGKILL);
      signal_process(tool, SIGKILL);
      double deadline = monotonic_seconds() + predecessor_tool_wait;
      while (!process_ended(tool) && monotonic_seconds() < deadline) sleep_watching(tool, 0.1);
      if (!process_ended(tool)) {
        log_line("ERROR: The VBoxManage of an earlier run (PID = '%d') did not end within %d seconds.", pid,
                 static_cast<int>(predecessor_tool_wait));
        result = -182;
      }
    }
  }
  if (result == 0) unlink(path);
  return result;
}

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
  pid_t pid = -1;
  int fd = -1;
  int err = start_program(argv, pid, fd);
  if (err != 0) return answer_of_failed_start(argv[0], err, output, exit_status);
  current_group.store(pid, std::memory_order_relaxed);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  int exit_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  size_t dropped = 0;
  int status = 0;
  bool timed_out = read_until_end(pid, fd, exit_fd, limit, output, dropped, status);
  if (exit_fd >= 0) close(exit_fd);
  current_group.store(0, std::memory_order_relaxed);
  note_running_tool(0);
  if (fd >= 0) close(fd);
  if (dropped) {
    log_line("WARNING: '%s' printed %zu bytes more than the %zu kept; they were dropped.", argv[0].c_str(),
             dropped, process_output_limit);
  }
  if (timed_out) return run_timed_out;
  exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return 0;
}
