#include "lib/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/fake_clock.h"
#include "lib/testing/temp_dir.h"

namespace {

// Time in whole microseconds; sleep(3) may be cut short to model a signal.
struct SCRIPTED_SLEEP : SLEEP_CALLS {
  long long t_us = 100000000;
  std::vector<unsigned> interrupt_after;  // seconds slept by successive sleep() calls
  std::vector<std::string> calls;

  double monotonic() override { return t_us / 1e6; }
  void sleep_whole(unsigned s) override {
    calls.push_back("sleep " + std::to_string(s));
    unsigned slept = s;
    if (!interrupt_after.empty()) {
      slept = interrupt_after.front();
      interrupt_after.erase(interrupt_after.begin());
    }
    t_us += 1000000LL * slept;
  }
  void sleep_micro(unsigned us) override {
    calls.push_back("usleep " + std::to_string(us));
    t_us += us ? us : 1;  // even usleep(0) takes a little time
  }
};

unsigned usleep_arg(const std::string& call) { return static_cast<unsigned>(std::stoul(call.substr(7))); }

TEST(SleepSeconds, WholeSecondsThenTheFraction) {
  SCRIPTED_SLEEP s;
  long long start = s.t_us;
  sleep_seconds_with(2.5, s);
  ASSERT_GE(s.calls.size(), 2u);
  EXPECT_EQ(s.calls[0], "sleep 2");
  ASSERT_EQ(s.calls[1].rfind("usleep ", 0), 0u);
  EXPECT_NEAR(usleep_arg(s.calls[1]), 490000, 2);
  EXPECT_LE(s.calls.size(), 4u);  // at most rounding crumbs after that
  EXPECT_NEAR((s.t_us - start) / 1e6, 2.49, 1e-5);
}

TEST(SleepSeconds, InterruptedSleepResumesForWhatIsLeft) {
  SCRIPTED_SLEEP s;
  s.interrupt_after = {1, 0};  // the first sleep(3) ends after 1 s, the next at once
  long long start = s.t_us;
  sleep_seconds_with(3.5, s);
  ASSERT_GE(s.calls.size(), 4u);
  EXPECT_EQ(s.calls[0], "sleep 3");
  EXPECT_EQ(s.calls[1], "sleep 2");
  EXPECT_EQ(s.calls[2], "sleep 2");
  EXPECT_NEAR(usleep_arg(s.calls[3]), 490000, 2);
  EXPECT_NEAR((s.t_us - start) / 1e6, 3.49, 1e-5);
}

TEST(SleepSeconds, ShortAndEmptyRequestsMakeOneUsleep) {
  struct {
    double s;
    const char* call;
  } cases[] = {
      {0, "usleep 0"},
      {0.5, "usleep 500000"},
      {0.005, "usleep 5000"},
      // A negative or NaN request must not wrap to a huge microsecond count.
      {-0.5, "usleep 0"},
      {-3, "usleep 0"},
      {std::nan(""), "usleep 0"},
  };
  for (const auto& c : cases) {
    SCRIPTED_SLEEP s;
    sleep_seconds_with(c.s, s);
    ASSERT_EQ(s.calls.size(), 1u) << c.s;
    EXPECT_EQ(s.calls[0], c.call) << c.s;
  }
}

TEST(Clock, FakeClockReplacesTheRealOne) {
  double before = real_now_seconds();
  {
    SCOPED_FAKE_CLOCK fake(1000.0);
    EXPECT_EQ(now_seconds(), 1000.0);
    sleep_seconds(600);
    EXPECT_EQ(now_seconds(), 1600.0);
    EXPECT_EQ(fake.clock.sleeps(), std::vector<double>{600});
    // Another thread sees the same clock.
    double seen = 0;
    std::thread([&] { seen = now_seconds(); }).join();
    EXPECT_EQ(seen, 1600.0);
  }
  double after = now_seconds();
  EXPECT_GE(after, before);
  EXPECT_LT(after - before, 3600);
}

TEST(Clock, SettingTheWallClockLeavesDurationsAlone) {
  SCOPED_FAKE_CLOCK fake(1000.0);
  double start = monotonic_seconds();
  fake.clock.step_wall(-300);
  EXPECT_EQ(now_seconds(), 700.0);
  EXPECT_EQ(monotonic_seconds(), start);
  sleep_seconds(5);
  EXPECT_EQ(monotonic_seconds() - start, 5);
  EXPECT_EQ(now_seconds(), 705.0);
  fake.clock.step_wall(3600);
  EXPECT_EQ(monotonic_seconds() - start, 5);
}

// One stat record; fields after the command name are numbered as the kernel
// numbers them (state is field 3).
std::string stat_line(int pid, const std::string& name, int ppid, long utime, long stime, int fields = 52) {
  std::string s = std::to_string(pid) + " (" + name + ") S";
  for (int f = 4; f <= fields; ++f) {
    long v = f == 4 ? ppid : f == 14 ? utime : f == 15 ? stime : f == 18 ? -100 : f == 25 ? -1 : f;
    s += " " + (f == 25 ? std::string("18446744073709551615") : std::to_string(v));
  }
  return s + "\n";
}

TEST(ParseProcStatLine, NamesMayHoldParenthesesAndBlanks) {
  struct {
    std::string name;
  } cases[] = {{"bash"}, {"a) b"}, {"x (y) z))"}, {") 2 3 4 5"}, {""}, {"two\nlines"}, {"(("}};
  for (const auto& c : cases) {
    PROCESS_ENTRY e;
    ASSERT_TRUE(parse_proc_stat_line(stat_line(4242, c.name, 17, 250, 125).c_str(), e)) << c.name;
    EXPECT_EQ(e.pid, 4242) << c.name;
    EXPECT_EQ(e.parent_pid, 17) << c.name;
    EXPECT_DOUBLE_EQ(e.user_time, 2.5) << c.name;
    EXPECT_DOUBLE_EQ(e.system_time, 1.25) << c.name;
    EXPECT_EQ(e.threads, 20) << c.name;     // field 20
    EXPECT_EQ(e.start_time, 22) << c.name;  // field 22
    EXPECT_TRUE(e.children.empty());
    EXPECT_FALSE(e.visited);
  }
}

TEST(ParseProcStatLine, RejectsShortOrMalformedLines) {
  std::string good = stat_line(5, "ok", 1, 1, 1);
  const std::string cases[] = {
      stat_line(5, "short", 1, 1, 1, 38),  // 38 fields
      "",
      "5",
      "5 (noclose S 1 2 3",
      "x (name) S 1 2 3",
      good.substr(0, good.find(") ") + 2),         // nothing after the name
      good.substr(0, good.find(" 20 ")) + " 2x" + good.substr(good.find(" 20 ") + 3),  // a non-number
  };
  for (const auto& line : cases) {
    PROCESS_ENTRY e;
    EXPECT_FALSE(parse_proc_stat_line(line.c_str(), e)) << line;
  }
  PROCESS_ENTRY e;
  EXPECT_TRUE(parse_proc_stat_line(stat_line(5, "ok", 1, 1, 1, 39).c_str(), e));
}

// A small /proc of its own in a temp dir:
//   1 -> 10 -> 11 -> 12;  10 -> 13;  1 -> 20;  10 -> 30 (short stat line)
class ProcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    add(1, 0, 100, 100);
    add(10, 1, 200, 50);
    add(11, 10, 300, 0);
    add(12, 11, 1, 2);
    add(13, 10, 40, 60);
    add(20, 1, 7, 3);
    add(30, 10, 5000, 5000, 20);
    mkdir(root_.file("40").c_str(), 0755);  // no stat file
    add_raw("self", stat_line(99, "self", 1, 1, 1));
    add_raw("net", "");
  }

  void add(int pid, int ppid, long ut, long st, int fields = 52) {
    add_raw(std::to_string(pid), stat_line(pid, "p " + std::to_string(pid) + ")", ppid, ut, st, fields));
  }
  void add_raw(const std::string& dir, const std::string& line) {
    std::string d = root_.file(dir);
    mkdir(d.c_str(), 0755);
    write_file(d + "/stat", line);
  }
  void add_children(int pid, int tid, const std::string& list) {
    std::string d = root_.file(std::to_string(pid) + "/task");
    mkdir(d.c_str(), 0755);
    d += "/" + std::to_string(tid);
    mkdir(d.c_str(), 0755);
    write_file(d + "/children", list.empty() ? "" : list + " ");
  }
  PROCESS_TABLE table() {
    PROCESS_TABLE t;
    EXPECT_EQ(procinfo_setup(t, root_.path().c_str()), 0);
    return t;
  }
  SCOPED_TEMP_DIR root_{"vmc_proc_"};
};

TEST_F(ProcFixture, TableHoldsParsableProcessesWithLinkedChildren) {
  PROCESS_TABLE t = table();
  std::vector<int> pids;
  for (const auto& [pid, e] : t) pids.push_back(pid);
  EXPECT_EQ(pids, (std::vector<int>{1, 10, 11, 12, 13, 20}));
  EXPECT_EQ(t[1].children, (std::vector<int>{10, 20}));
  EXPECT_EQ(t[10].children, (std::vector<int>{11, 13}));
  EXPECT_EQ(t[11].children, (std::vector<int>{12}));
  EXPECT_TRUE(t[12].children.empty());
  EXPECT_DOUBLE_EQ(t[10].user_time, 2.0);
  EXPECT_DOUBLE_EQ(t[10].system_time, 0.5);
}

TEST_F(ProcFixture, TreeCpuTime) {
  struct {
    int pid;
    double seconds;
  } cases[] = {
      {12, 0.03}, {11, 3.03}, {10, 2.5 + 3.03 + 1.0}, {1, 2.0 + 6.53 + 0.1}, {30, 0}, {777, 0},
  };
  for (const auto& c : cases) {
    PROCESS_TABLE t = table();
    EXPECT_NEAR(process_tree_cpu_time(t, c.pid), c.seconds, 1e-9) << c.pid;
    // No children lists here: the walk falls back to the full scan.
    EXPECT_NEAR(process_tree_cpu_time(c.pid, root_.path().c_str()), c.seconds, 1e-9) << c.pid;
  }
  // The same tree through the kernel's children lists: 13 was forked by the
  // second thread (15) of 10, and 30's unparsable stat drops it as above.
  add_children(1, 1, "10 20");
  add_children(10, 10, "11 30");
  add_children(10, 15, "13");
  add_children(11, 11, "12");
  add_children(12, 12, "");
  add_children(13, 13, "");
  add_children(20, 20, "");
  add_children(30, 30, "");
  for (const auto& c : cases) {
    EXPECT_NEAR(process_tree_cpu_time(c.pid, root_.path().c_str()), c.seconds, 1e-9) << c.pid;
  }
  // Children lists are used, not the parents the stat lines name.
  add_children(12, 12, "20");
  EXPECT_NEAR(process_tree_cpu_time(11, root_.path().c_str()), 3.03 + 0.1, 1e-9);
}

TEST_F(ProcFixture, LoopingChildrenListsEndTheWalk) {
  add(50, 51, 100, 0);
  add(51, 50, 100, 0);
  add_children(50, 50, "51");
  add_children(51, 51, "50");
  EXPECT_NEAR(process_tree_cpu_time(50, root_.path().c_str()), 2.0, 1e-9);
}

TEST_F(ProcFixture, DescendantsDepthFirst) {
  struct {
    int pid;
    std::vector<int> list;
  } cases[] = {
      {1, {10, 11, 12, 13, 20}}, {10, {11, 12, 13}}, {11, {12}}, {12, {}}, {777, {}},
  };
  for (const auto& c : cases) {
    PROCESS_TABLE t = table();
    std::vector<int> list = {-1};
    list_descendants(t, c.pid, list);
    EXPECT_EQ(list, c.list) << c.pid;
  }
}

TEST_F(ProcFixture, ParentLoopEndsTheWalk) {
  // 50 and 51 name each other as parent: no walk may run forever.
  add(50, 51, 100, 0);
  add(51, 50, 100, 0);
  PROCESS_TABLE t = table();
  EXPECT_NEAR(process_tree_cpu_time(t, 50), 2.0, 1e-9);
  t = table();
  std::vector<int> list;
  list_descendants(t, 50, list);
  EXPECT_EQ(list, (std::vector<int>{51, 50}));
}

TEST(ProcinfoSetup, MissingRootGivesAnEmptyTable) {
  PROCESS_TABLE t;
  t[5] = PROCESS_ENTRY{};
  testing::internal::CaptureStderr();
  EXPECT_EQ(procinfo_setup(t, "/nonexistent/vmc_proc"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(t.empty());
  EXPECT_NE(err.find("procinfo_setup(): can't open"), std::string::npos) << err;
}

// Forks a process that waits for its stdin pipe to close; with grandchild it
// first forks one more such process and reports its pid.
struct WAITING_CHILD {
  int pid = -1;
  int grandchild = -1;
  int to_child = -1;

  // With own_session, its group is orphaned, as a daemon's children's are.
  explicit WAITING_CHILD(bool grandchild_too, bool own_session = false) {
    int hold[2], report[2];
    if (pipe(hold) != 0 || pipe(report) != 0) return;
    pid = fork();
    if (pid == 0) {
      if (own_session)
        setsid();
      else
        setpgid(0, 0);
      close(hold[1]);
      close(report[0]);
      int g = grandchild_too ? fork() : -1;
      if (g == 0) {
        close(report[1]);
        char c;
        while (read(hold[0], &c, 1) > 0) {
        }
        _exit(0);
      }
      if (write(report[1], &g, sizeof g) != sizeof g) _exit(1);
      char c;
      while (read(hold[0], &c, 1) > 0) {
      }
      if (g > 0) waitpid(g, nullptr, 0);
      _exit(0);
    }
    close(hold[0]);
    close(report[1]);
    to_child = hold[1];
    if (read(report[0], &grandchild, sizeof grandchild) != sizeof grandchild) grandchild = -1;
    close(report[0]);
  }
  // Ends both and returns the child's wait status.
  int finish() {
    if (to_child >= 0) close(to_child);
    to_child = -1;
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~WAITING_CHILD() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      if (grandchild > 0) kill(grandchild, SIGKILL);
    }
    finish();
  }
};

// Polls cond for up to 20 s of real time.
template <class F>
bool eventually(F cond) {
  double deadline = real_now_seconds() + 20;
  while (!cond()) {
    if (real_now_seconds() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

char proc_state(int pid) {
  char path[64], buf[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  const char* p = strrchr(buf, ')');
  return p && p[1] ? p[2] : 0;
}

TEST(RealProcesses, DescendantsOfAForkedChain) {
  WAITING_CHILD c(true);
  ASSERT_GT(c.pid, 0);
  ASSERT_GT(c.grandchild, 0);
  std::vector<int> list;
  EXPECT_TRUE(eventually([&] {
    list_descendants(getpid(), list);
    return list == std::vector<int>{c.pid, c.grandchild};
  })) << "got " << list.size() << " descendants";
  list_descendants(c.grandchild, list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(c.finish(), 0);
}

// Also in an orphaned process group, where the kernel drops a SIGTSTP.
TEST(RealProcesses, SuspendResumeAndTerminateDescendants) {
  for (bool orphaned : {false, true}) {
    SCOPED_TRACE(orphaned ? "orphaned process group" : "a group in this session");
    WAITING_CHILD c(false, orphaned);
    ASSERT_GT(c.pid, 0);
    signal_descendants(false);
    EXPECT_TRUE(eventually([&] { return proc_state(c.pid) == 'T'; }));
    signal_descendants(true);
    EXPECT_TRUE(eventually([&] { return proc_state(c.pid) != 'T'; }));
    terminate_descendants();
    int status = 0;
    ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
    c.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  }
}

TEST(RealProcesses, OwnTreeCpuTimeCountsWorkDone) {
  volatile double sink = 0;
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < 1000000; ++i) sink = sink + std::sqrt(i);
    return process_tree_cpu_time(getpid()) >= 0.02;
  }));
  EXPECT_EQ(process_tree_cpu_time(0x7ffffff0), 0);
}

// Runs until this thread has used s seconds of CPU.
void burn_cpu(double s) {
  volatile double sink = 0;
  for (;;) {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    if (t.tv_sec + t.tv_nsec / 1e9 >= s) return;
    for (int i = 0; i < 10000; ++i) sink = sink + std::sqrt(i);
  }
}

// A child that forks one grandchild from its main thread and another from a
// second thread; each of the three burns some CPU, reports its pid and waits
// for its stdin pipe to close.
struct BUSY_TREE {
  int pids[3] = {-1, -1, -1};
  int to_child = -1;
  int child = -1;

  struct THREAD_ARGS {
    int hold, report;
    int grandchild;
  };
  static void serve(int hold, int report) {
    burn_cpu(0.03);
    int me = getpid();
    if (write(report, &me, sizeof me) != sizeof me) _exit(1);
    char c;
    while (read(hold, &c, 1) > 0) {
    }
  }
  static void* second_thread(void* arg) {
    auto* a = static_cast<THREAD_ARGS*>(arg);
    a->grandchild = fork();
    if (a->grandchild == 0) {
      serve(a->hold, a->report);
      _exit(0);
    }
    char c;  // stays alive, so the grandchild stays its child
    while (read(a->hold, &c, 1) > 0) {
    }
    return nullptr;
  }

  BUSY_TREE() {
    int hold[2], report[2];
    if (pipe(hold) != 0 || pipe(report) != 0) return;
    child = fork();
    if (child == 0) {
      close(hold[1]);
      close(report[0]);
      int g = fork();
      if (g == 0) {
        serve(hold[0], report[1]);
        _exit(0);
      }
      THREAD_ARGS a{hold[0], report[1], -1};
      pthread_t t;
      if (pthread_create(&t, nullptr, second_thread, &a) != 0) _exit(1);
      serve(hold[0], report[1]);
      pthread_join(t, nullptr);
      waitpid(g, nullptr, 0);
      if (a.grandchild > 0) waitpid(a.grandchild, nullptr, 0);
      _exit(0);
    }
    close(hold[0]);
    close(report[1]);
    to_child = hold[1];
    for (int& p : pids) {
      if (read(report[0], &p, sizeof p) != sizeof p) p = -1;
    }
    close(report[0]);
  }
  ~BUSY_TREE() {
    if (to_child >= 0) close(to_child);
    if (child > 0) waitpid(child, nullptr, 0);
  }
};

TEST(RealProcesses, ChildrenListsGiveTheFullScansSum) {
  BUSY_TREE tree;
  ASSERT_GT(tree.child, 0);
  for (int p : tree.pids) ASSERT_GT(p, 0);
  // Readings rise while the tree still runs its last instructions: compare
  // when two full scans around the walk agree.
  double full = -1, walk = -2;
  EXPECT_TRUE(eventually([&] {
    PROCESS_TABLE t;
    procinfo_setup(t);
    full = process_tree_cpu_time(t, tree.child);
    walk = process_tree_cpu_time(tree.child);
    procinfo_setup(t);
    return process_tree_cpu_time(t, tree.child) == full;
  }));
  EXPECT_NEAR(walk, full, 1e-9);
  EXPECT_GE(walk, 0.05);  // all three processes counted
  EXPECT_EQ(process_tree_cpu_time(0x7ffffff0), 0);
}

TEST(RealProcesses, ExistsAndKill) {
  EXPECT_TRUE(process_exists(getpid()));
  EXPECT_TRUE(process_exists(1));  // someone else's: EPERM still means it exists

  WAITING_CHILD c(false);
  ASSERT_GT(c.pid, 0);
  int pid = c.pid;
  EXPECT_TRUE(process_exists(pid));
  EXPECT_EQ(kill_process(pid), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  c.pid = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Reaped: the pid names no process now.
  EXPECT_FALSE(process_exists(pid));
  EXPECT_EQ(kill_process(pid), 0);
}

// A process held by its handle: seen alive while it runs, ended for good once
// it has ended, whatever then has its pid; nothing is signalled, counted or
// reniced after that.
TEST(ProcessHandle, FollowsOneProcessAndNoOther) {
  WAITING_CHILD c(false);
  ASSERT_GT(c.pid, 0);
  PROCESS_HANDLE h;
  hold_process(h, c.pid, 0);
  EXPECT_EQ(h.pid, c.pid);
  EXPECT_EQ(h.start_time, process_start_time(c.pid));
  EXPECT_GE(h.start_time, 0);
  EXPECT_FALSE(process_ended(h));
  EXPECT_EQ(signal_process(h, 0), 0);
  EXPECT_EQ(set_process_priority(h, 0), 0);
  EXPECT_EQ(process_tree_cpu_time(c.pid, "/proc", h.start_time), process_tree_cpu_time(c.pid));
  EXPECT_EQ(process_tree_cpu_time(c.pid, "/proc", h.start_time + 1), 0);  // another start: another process

  int pid = c.pid;
  c.finish();  // ended and reaped: the pid is free for anyone
  EXPECT_TRUE(process_ended(h));
  EXPECT_EQ(signal_process(h, SIGKILL), 0);
  EXPECT_EQ(set_process_priority(h, 10), 0);
  EXPECT_EQ(process_tree_cpu_time(h), 0);
  EXPECT_EQ(h.pid, pid);
}

TEST(ProcessHandle, ProcessesThatCannotBeTheOneMeant) {
  PROCESS_HANDLE none;
  EXPECT_TRUE(process_ended(none));
  hold_process(none, 0, 0);
  EXPECT_TRUE(process_ended(none));
  EXPECT_EQ(signal_process(none, SIGKILL), 0);  // never pid 0's process group

  PROCESS_HANDLE gone;
  hold_process(gone, 0x7ffffff0, 0);
  EXPECT_TRUE(process_ended(gone));

  // The pid's process started before the moment after which the one meant
  // started: it is another.
  PROCESS_HANDLE older;
  hold_process(older, getpid(), boot_clock_ticks() + 1);
  EXPECT_TRUE(process_ended(older));
  EXPECT_EQ(process_tree_cpu_time(older), 0);

  PROCESS_HANDLE self;
  hold_process(self, getpid(), process_start_time(getpid()));
  EXPECT_FALSE(process_ended(self));
}

// The arguments are the held process's own, and none once it has ended.
TEST(ProcessHandle, ArgumentsOfTheProcessItself) {
  PROCESS_HANDLE self;
  hold_process(self, getpid(), process_start_time(getpid()));
  std::vector<std::string> args;
  ASSERT_TRUE(process_arguments(self, args));
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("proc_test"), std::string::npos) << args[0];

  WAITING_CHILD c(false);
  ASSERT_GT(c.pid, 0);
  PROCESS_HANDLE child;
  hold_process(child, c.pid, 0);
  c.finish();
  EXPECT_FALSE(process_arguments(child, args));
  EXPECT_TRUE(args.empty());
}

TEST(ProcessHandle, SleepWatchingSeesTheEndOrTheProcessAlive) {
  {
    WAITING_CHILD c(false);
    PROCESS_HANDLE h;
    hold_process(h, c.pid, 0);
    sleep_watching(h, 0.02);
    EXPECT_FALSE(h.ended);
    EXPECT_TRUE(h.seen_alive);
    EXPECT_FALSE(process_ended(h));  // taken from the sleep
    EXPECT_FALSE(h.seen_alive);
    EXPECT_FALSE(process_ended(h));  // asked of the kernel
  }
  {
    // The process has ended when the sleep begins: the first wait sees it,
    // and the rest of the sleep still lasts (no loop on a readable pidfd).
    WAITING_CHILD c(false);
    PROCESS_HANDLE h;
    hold_process(h, c.pid, 0);
    kill(c.pid, SIGKILL);
    c.finish();
    double start = real_now_seconds();
    sleep_watching(h, 0.05);
    EXPECT_GE(real_now_seconds() - start, 0.039);
    EXPECT_TRUE(h.ended);
    EXPECT_FALSE(h.seen_alive);
  }
  {
    // With a clock installed the sleep is the clock's.
    FAKE_CLOCK clock;
    set_clock(&clock);
    PROCESS_HANDLE h;
    hold_process(h, getpid(), 0);
    double before = now_seconds();
    sleep_watching(h, 40);
    EXPECT_DOUBLE_EQ(now_seconds() - before, 40);
    EXPECT_FALSE(h.seen_alive);
    set_clock(nullptr);
  }
}

// The other descriptor wakes the sleep once, then the sleep goes on without
// it; quiet only when the whole sleep watched it and it stayed unreadable.
TEST(ProcessHandle, SleepWatchingAlsoWatchesADescriptor) {
  struct CASE {
    const char* name;
    bool readable, process_ended, clock_installed;
    bool quiet;
  } cases[] = {
      {"nothing to read", false, false, false, true},
      {"readable from the start", true, false, false, false},
      {"process ended", false, true, false, false},
      {"clock installed", false, false, true, false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    if (c.readable) {
      ASSERT_EQ(write(fds[1], "x", 1), 1);
    }
    WAITING_CHILD child(false);
    PROCESS_HANDLE h;
    hold_process(h, child.pid, 0);
    if (c.process_ended) {
      kill(child.pid, SIGKILL);
      child.finish();
    }
    FAKE_CLOCK clock;
    if (c.clock_installed) set_clock(&clock);
    ALSO_WATCHED also{fds[0], !c.quiet};
    double start = real_monotonic_seconds();
    sleep_watching(h, 0.05, &also);
    double slept = real_monotonic_seconds() - start;
    set_clock(nullptr);
    EXPECT_EQ(also.quiet, c.quiet);
    // A readable descriptor ends no sleep early.
    if (!c.clock_installed) {
      EXPECT_GE(slept, 0.039);
    }
    close(fds[0]);
    close(fds[1]);
  }
}

// One handle through many sleeps: each sleep sees what happened since the
// last, a descriptor closed and another opened under its number included.
TEST(ProcessHandle, SleepWatchingSeesEachChangeOverManySleeps) {
  WAITING_CHILD child(false);
  PROCESS_HANDLE h;
  hold_process(h, child.pid, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int number = fds[0];
  char byte;
  // A pipe opened anew under the number the watched one had.
  auto reopen = [&]() {
    close(fds[0]);
    close(fds[1]);
    int again[2];
    ASSERT_EQ(pipe(again), 0);
    ASSERT_EQ(dup2(again[0], number), number);
    if (again[0] != number) close(again[0]);
    fds[1] = again[1];
  };
  struct STEP {
    const char* name;
    int change;  // 0 none, 1 a byte written, 2 the byte read, 3 reopened with a byte in it
    bool quiet;
  } steps[] = {
      {"nothing new", 0, true},
      {"nothing new again", 0, true},
      {"a byte written", 1, false},
      {"still readable", 0, false},
      {"read out", 2, true},
      {"another pipe under the number", 3, false},
      {"its byte read out", 2, true},
  };
  for (const STEP& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.change == 1 || s.change == 3) {
      if (s.change == 3) reopen();
      ASSERT_EQ(write(fds[1], "x", 1), 1);
    }
    if (s.change == 2) {
      ASSERT_EQ(read(number, &byte, 1), 1);
    }
    ALSO_WATCHED also{number, !s.quiet};
    sleep_watching(h, 0.02, &also);
    EXPECT_EQ(also.quiet, s.quiet);
    EXPECT_FALSE(h.ended);
  }
  kill(child.pid, SIGKILL);
  child.finish();
  ALSO_WATCHED also{number, true};
  sleep_watching(h, 0.02, &also);
  EXPECT_TRUE(h.ended);
  EXPECT_FALSE(also.quiet);
  close(fds[0]);
  close(fds[1]);
}

TEST(RealProcesses, KillOfPidZeroIsRefused) {
  // kill(0, SIGKILL) would hit the caller's whole process group. Try it in a
  // child that leads a group of its own, so a fault kills only the child.
  int pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    _exit(kill_process(0) == -164 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
