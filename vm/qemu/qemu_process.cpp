/*
 * Starts a program in a session of its own, reports a failed exec to the caller as an errno, and
 * collects its exit later. start_qemu_process prepares the argument and path arrays and
 * high-numbered descriptor copies, then forks, and exec_qemu does the child's part. A
 * close-on-exec pipe joins the two: end of file means that the exec worked, an int on it is the
 * errno. The pid file functions write and read the text by which a later run can know the process
 * again.
 */
#include "vm/qemu/qemu_process.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace {

// Where a shell would look for the program.
std::vector<std::string> program_paths(const std::string& argv0) {
  if (argv0.find('/') != std::string::npos) return {argv0};
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    // An empty entry stands for the current folder: "/usr/bin::/bin" with x gives /usr/bin/x, ./x
    // and /bin/x, in that order.
    size_t end = dirs.find(':', at);
    std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
    out.push_back((dir.empty() ? "." : dir) + "/" + argv0);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// A copy of fd at 10 or above, close-on-exec, so that the child's dup2s onto
// 0 to 3 never overwrite one of the others.
int high_copy(int fd) { return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 10); }

// Between fork and exec: only calls that are safe after a fork in a threaded
// program. QEMU starts with no signal blocked and the usual dispositions.
[[noreturn]] void exec_qemu(int null_fd, int log_fd, int incoming_fd, int error_fd, const char* const* paths,
                            char* const* args) {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGALRM, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2}) {
    sigaction(sig, &defaults, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setsid();
  // The copies that dup2 makes don't have close-on-exec set, so 0 to 3 stay open in QEMU while
  // their high originals go at the exec.
  dup2(null_fd, 0);
  dup2(log_fd, 1);
  dup2(log_fd, 2);
  unsigned first_closed = 3;
  if (incoming_fd >= 0) {
    dup2(incoming_fd, 3);
    first_closed = 4;
  }
  // Marks the descriptors instead of closing them, as error_fd must stay usable until an exec
  // succeeds.
  syscall(SYS_close_range, first_closed, ~0U, CLOSE_RANGE_CLOEXEC);
  int err = ENOENT;
  // execve returns only on failure. A path that isn't there leads to the next one; another error,
  // such as EACCES, ends the search and is the one reported.
  for (const char* const* p = paths; *p; ++p) {
    execve(*p, args, environ);
    if (errno != ENOENT && errno != ENOTDIR) {
      err = errno;
      break;
    }
  }
  ssize_t w = write(error_fd, &err, sizeof err);
  (void)w;
  _exit(127);
}

}  // namespace

int start_qemu_process(const std::vector<std::string>& argv, const std::string& log_path, int incoming_fd,
                       int& pid) {
  pid = 0;
  if (argv.empty()) return EINVAL;
  // These arrays only point into argv and candidates, which outlive the fork. They are built
  // before it because the child must not allocate memory.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> candidates = program_paths(argv[0]);
  std::vector<const char*> paths;
  for (const std::string& c : candidates) paths.push_back(c.c_str());
  paths.push_back(nullptr);

  int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (log < 0) return errno;
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int errors[2];
  if (null < 0 || pipe2(errors, O_CLOEXEC) != 0) {
    int err = errno;
    close(log);
    if (null >= 0) close(null);
    return err;
  }
  int fds[4] = {high_copy(null), high_copy(log), high_copy(incoming_fd), high_copy(errors[1])};
  for (int fd : {null, log, errors[1]}) close(fd);
  int err = 0;
  if (fds[0] < 0 || fds[1] < 0 || fds[3] < 0 || (incoming_fd >= 0 && fds[2] < 0)) {
    err = EMFILE;
  } else {
    pid = fork();
    if (pid == 0) exec_qemu(fds[0], fds[1], fds[2], fds[3], paths.data(), args.data());
    if (pid < 0) err = errno;
  }
  // The parent's copy of the pipe's write end must be closed before the read below, or the read
  // would never see the end of file.
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  if (pid > 0) {
    // The pipe closes at the exec; an errno on it is the exec's failure.
    int child_errno = 0;
    ssize_t got;
    do {
      got = read(errors[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    // The child is exiting after a failed exec, so it is waited for here, and the caller gets pid
    // 0 with nothing left to collect.
    if (got == ssize_t(sizeof child_errno)) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid = 0;
      err = child_errno;
    }
  } else {
    pid = 0;
  }
  close(errors[0]);
  return err;
}

// wait_status is meaningful only on true. A successful call uses the exit up, so a second call for
// the same pid gives false.
bool collect_qemu_exit(int pid, int& wait_status) {
  if (pid <= 0) return false;
  int r;
  do {
    r = waitpid(pid, &wait_status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid;
}

std::string qemu_pid_file_text(int pid, long long start_time) {
  char text[64];
  snprintf(text, sizeof text, "%d %lld\n", pid, start_time);
  return text;
}

// "4321 987654\n" gives 4321 and 987654; the line end may be missing. pid and start_time are set
// only after all tests have passed, so a bad text leaves them as they were.
bool parse_qemu_pid_file(const std::string& text, int& pid, long long& start_time) {
  char* end = nullptr;
  long p = strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != ' ' || p <= 0 || p > 0x3fffffff) return false;
  const char* rest = end + 1;
  long long t = strtoll(rest, &end, 10);
  if (end == rest || t < 0 || (*end != '\n' && *end != '\0')) return false;
  pid = int(p);
  start_time = t;
  return true;
}
