#include "runtime/own_processes.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/fs.h"
#include "lib/proc.h"
#include "lib/testing/temp_dir.h"

namespace {

// The state letter of pid ('T' stopped), or 0.
char state_of(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

template <typename F>
bool eventually(F&& cond) {
  double until = real_monotonic_seconds() + 30;
  while (!cond()) {
    if (real_monotonic_seconds() > until) return false;
    real_sleep_seconds(0.001);
  }
  return true;
}

std::vector<int> descendants() {
  int pids[64];
  int n = list_own_descendants(pids, 64);
  std::vector<int> list(pids, pids + n);
  std::sort(list.begin(), list.end());
  return list;
}

TEST(OwnProcesses, ThreadsOfThisProcess) {
  std::atomic<int> other{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    other = static_cast<int>(gettid());
    while (!done) real_sleep_seconds(0.001);
  });
  while (!other) std::this_thread::yield();
  int tids[256];
  int n = list_own_threads(tids, 256);
  std::vector<int> list(tids, tids + n);
  EXPECT_NE(std::find(list.begin(), list.end(), static_cast<int>(gettid())), list.end());
  EXPECT_NE(std::find(list.begin(), list.end(), other.load()), list.end());
  EXPECT_EQ(list_own_threads(tids, 1), 1) << "never more than asked for";
  done = true;
  t.join();
}

// A child and its own child, in this process's group or, as a daemon's
// are, in an orphaned one: both found, both stopped, and, stopped, ended
// by SIGTERM followed by SIGCONT.
TEST(OwnProcesses, DescendantsFoundStoppedAndEndedWhateverTheirGroup) {
  for (bool orphaned : {false, true}) {
    SCOPED_TRACE(orphaned ? "orphaned process group" : "this process's group");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
      // A session of its own: no member of the group has a parent in
      // another group of the session, which makes the group orphaned.
      if (orphaned && setsid() < 0) _exit(1);
      pid_t grandchild = fork();
      if (grandchild == 0) {
        for (;;) pause();
      }
      if (write(fds[1], &grandchild, sizeof grandchild) != sizeof grandchild) _exit(1);
      for (;;) pause();
    }
    ASSERT_GT(child, 0);
    pid_t grandchild = 0;
    ASSERT_EQ(read(fds[0], &grandchild, sizeof grandchild), ssize_t(sizeof grandchild));
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(getsid(child) == child, orphaned);
    std::vector<int> both{child, grandchild};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(descendants(), both);

    stop_own_descendants();
    EXPECT_TRUE(eventually([&] { return state_of(child) == 'T' && state_of(grandchild) == 'T'; }));
    signal_own_descendants(SIGCONT);
    EXPECT_TRUE(eventually([&] { return state_of(child) != 'T' && state_of(grandchild) != 'T'; }));
    stop_own_descendants();
    EXPECT_TRUE(eventually([&] { return state_of(child) == 'T' && state_of(grandchild) == 'T'; }));
    signal_own_descendants(SIGTERM, SIGCONT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // The grandchild, the child's until now, ends too (its parent is gone, so
    // only its stat file can tell).
    EXPECT_TRUE(eventually([&] {
      char st = state_of(grandchild);
      return st == 0 || st == 'Z';
    }));
  }
}

// A descendant that handles SIGTSTP gets it, and is not stopped over its
// head.
TEST(OwnProcesses, DescendantThatHandlesTheStopSignalGetsIt) {
  static int handled[2];
  ASSERT_EQ(pipe(handled), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    if (setsid() < 0) _exit(1);
    struct sigaction sa {};
    sa.sa_handler = [](int) {
      char c = 'h';
      if (write(handled[1], &c, 1) != 1) _exit(1);
    };
    sigaction(SIGTSTP, &sa, nullptr);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  ASSERT_GT(child, 0);
  close(handled[1]);
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  stop_own_descendants();
  pollfd pfd{handled[0], POLLIN, 0};
  bool ran = poll(&pfd, 1, 30000) == 1 && read(handled[0], &c, 1) == 1;
  EXPECT_TRUE(ran) << "the handler never ran";
  if (ran) {
    EXPECT_NE(state_of(child), 'T');
  }
  close(handled[0]);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
}

}  // namespace
