// The bounds of direct action, whatever the application does: a suspend
// stops all of its work within a second (in memcpy, strlen, printf, a
// futex, stdio, several threads, a static link, an allocator of its own);
// every end ends the process (a stream nobody reads, a thread blocked on
// one while another exits, no worker tick at all) and the CPU time is
// reported meanwhile; a finish that has begun completes; a critical
// section is never cut; stopped children do not outlive the end; and a
// write cut by a kill leaves nothing that the next start does not clean.
// Each row is the application in a process of its own, this test playing
// the client over its shared segment with a deadline on every step, so
// that a hang is a failure, not a hang.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/fs.h"
#include "lib/proc.h"
#include "lib/testing/temp_dir.h"
#include "runtime/app_runtime.h"
#include "runtime/client_slot_test_support.h"
#include "runtime/init_data.h"
#include "runtime/message_channel.h"
#include "runtime/shmem.h"
#include "runtime/testprog/bounds_view.h"

namespace {

// Far beyond what a step takes, even under ThreadSanitizer on two cores.
const double kStepSeconds = 60;
// A suspended application uses less than this share of one CPU over a
// window of kStillSeconds (the runtime's own ticks and the test
// application's watcher thread cost far less); one working thread uses all.
const double kStillShare = 0.3;
const double kStillSeconds = 0.5;
// How long a suspend may take to stop all the work: the whole second it is
// given, and the start of a measuring window.
const double kStopSeconds = 1.5;

enum SCENARIO {
  SUSPEND_STOPS,         // suspend, the work stops, resume, it goes on; then quit
  END_AND_CPU,           // the CPU time reported, then the ending
  FINISH_WHEN_RESUMED,   // suspend, ask for the finish, resume: the finish completes
  QUIT_BLOCKED_WRITER,   // quit while the application is blocked writing
  QUIT_BEFORE_SECTION,   // quit, then the application writes its checkpoint in a section
  END_STOPPED_CHILD,     // suspend (the child stops too), then the ending
  QUIT_BEFORE_FINISH,    // quit, then the application finishes: the finish completes
  KILLED_MID_WRITE,      // killed while it writes a large file; the next start cleans
};

enum ENDING { BY_QUIT, BY_ABORT, BY_LOST_CLIENT };

enum BUILD { AS_ANY, OWN_ALLOCATOR, STATIC };

struct ROW {
  const char* name;
  const char* work;
  SCENARIO scenario;
  ENDING ending;
  BUILD build = AS_ANY;
  const char* flags = "";
  const char* speed = "5";
};

const char* program(BUILD b) {
  switch (b) {
    case AS_ANY:
      return VMC_BOUNDS_APP;
#ifdef VMC_BOUNDS_APP_OWN_ALLOCATOR
    case OWN_ALLOCATOR:
      return VMC_BOUNDS_APP_OWN_ALLOCATOR;
    case STATIC:
      return VMC_BOUNDS_APP_STATIC;
#endif
    default:
      return nullptr;
  }
}

int ending_status(ENDING e) { return e == BY_ABORT ? 194 : 0; }

// User plus system CPU seconds of pid so far, or -1.
double cpu_seconds(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  unsigned long utime = 0, stime = 0;
  // Fields 14 and 15, counted after the command name (field 2).
  if (sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
             &stime) != 2)
    return -1;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The state letter of pid ('T' stopped), or 0 when there is none.
char process_state(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The names in dir beginning with '.' and ending in ".tmp".
std::vector<std::string> temporary_names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 5 && n[0] == '.' && n.compare(n.size() - 4, 4, ".tmp") == 0) names.push_back(n);
  }
  closedir(d);
  return names;
}

// One application run, driven step by step.
struct RUN {
  ROW row;
  SCOPED_TEMP_DIR dir{"vmc_bounds_"};
  SHARED_SEGMENT* seg = nullptr;
  BOUNDS_VIEW* view = nullptr;
  pid_t pid = -1;
  int pipe_read_end = -1;
  bool heartbeats = true;
  bool exited = false;
  int status = -1;
  double reported_cpu = 0;
  std::string failure;

  explicit RUN(const ROW& r) : row(r) {}
  ~RUN() {
    if (pipe_read_end >= 0) close(pipe_read_end);
  }

  bool prepare() {
    void* v = nullptr;
    if (!make_client_slot(dir, row.ending == BY_LOST_CLIENT, sizeof(BOUNDS_VIEW), &seg, &v)) return false;
    view = static_cast<BOUNDS_VIEW*>(v);
    return true;
  }

  // The application in the slot, its standard output a pipe nobody reads
  // when the row writes there, else /dev/null.
  bool start(const char* work) {
    memset(static_cast<void*>(view), 0, sizeof(BOUNDS_VIEW));
    exited = false;
    int err = open(dir.file("app_stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int out = -1;
    if (row.scenario == QUIT_BLOCKED_WRITER) {
      int fds[2];
      if (pipe(fds) != 0) return false;
      pipe_read_end = fds[0];
      out = fds[1];
    } else {
      out = open("/dev/null", O_WRONLY);
    }
    const char* prog = program(row.build);
    pid = fork();
    if (pid == 0) {
      if (chdir(dir.path().c_str()) != 0 || dup2(err, STDERR_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0)
        _exit(126);
      if (pipe_read_end >= 0) close(pipe_read_end);
      execl(prog, prog, work, row.speed, row.flags, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err);
    close(out);
    return pid > 0;
  }

  // Polls cond every millisecond for up to seconds, playing the client
  // meanwhile (heartbeats, taking the status messages); false (with the
  // failure noted) when the time is up or the application ended first.
  template <typename F>
  bool until(F&& cond, const char* what, double seconds = kStepSeconds) {
    double deadline = real_monotonic_seconds() + seconds;
    while (!cond()) {
      play_client();
      if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
      if (exited || real_monotonic_seconds() > deadline) {
        failure = std::string(exited ? "ended before: " : "timed out: ") + what;
        return false;
      }
      real_sleep_seconds(0.001);
    }
    return true;
  }

  void play_client() {
    if (heartbeats) seg->heartbeat.send("<heartbeat/>");
    char msg[MSG_CHANNEL_SIZE];
    if (seg->app_status.receive(msg)) {
      const char* p = strstr(msg, "<current_cpu_time>");
      if (p) reported_cpu = atof(p + strlen("<current_cpu_time>"));
    }
  }

  bool control(const char* msg, const char* what) {
    return until([&] { return seg->control_request.send(msg); }, what);
  }

  // The process uses (almost) no CPU over a whole window, within the time
  // a suspend is given.
  bool still(const char* what) {
    double since = real_monotonic_seconds();
    double cpu = cpu_seconds(pid);
    return until(
        [&] {
          double now = real_monotonic_seconds();
          double c = cpu_seconds(pid);
          if (c - cpu > kStillShare * kStillSeconds) {
            since = now;
            cpu = c;
          }
          return now - since >= kStillSeconds;
        },
        what, kStopSeconds + kStillSeconds);
  }

  bool suspend() {
    return control("<suspend/>", "suspend taken") && until([&] { return view->suspended == 1; }, "suspended") &&
           still("the work stopped");
  }

  bool resume() {
    unsigned long at = view->progress;
    return control("<resume/>", "resume taken") && until([&] { return view->suspended == 0; }, "resumed") &&
           until([&] { return view->progress > at; }, "at work again");
  }

  // Sends the row's ending and waits for the process to end.
  bool end() {
    if (row.ending == BY_QUIT && !control("<quit/>", "quit taken")) return false;
    if (row.ending == BY_ABORT && !control("<abort/>", "abort taken")) return false;
    if (row.ending == BY_LOST_CLIENT) heartbeats = false;
    return ended();
  }

  bool ended() {
    double deadline = real_monotonic_seconds() + kStepSeconds;
    while (!exited && waitpid(pid, &status, WNOHANG) != pid) {
      play_client();
      if (real_monotonic_seconds() > deadline) {
        failure = "timed out: the end";
        return false;
      }
      real_sleep_seconds(0.001);
    }
    exited = true;
    return true;
  }

  bool at_work() { return until([&] { return view->progress > 0; }, "at work"); }

  void drive() {
    switch (row.scenario) {
      case SUSPEND_STOPS:
        if (at_work() && suspend() && resume() && suspend()) end();
        return;
      case END_AND_CPU:
        if (at_work() && until([&] { return reported_cpu > 0; }, "CPU time reported", 10)) end();
        return;
      case FINISH_WHEN_RESUMED:
        if (!at_work() || !control("<suspend/>", "suspend taken") ||
            !until([&] { return view->suspended == 1; }, "suspended"))
          return;
        view->finish = 1;
        if (!still("the work stopped") || !control("<resume/>", "resume taken")) return;
        ended();
        return;
      case QUIT_BLOCKED_WRITER: {
        if (!at_work()) return;
        // The pipe is full once the progress stands.
        unsigned long last = view->progress;
        double since = real_monotonic_seconds();
        if (!until(
                [&] {
                  if (view->progress != last) {
                    last = view->progress;
                    since = real_monotonic_seconds();
                  }
                  return real_monotonic_seconds() - since > 0.3;
                },
                "blocked writing"))
          return;
        end();
        return;
      }
      case QUIT_BEFORE_SECTION:
      case QUIT_BEFORE_FINISH:
        if (at_work()) end();
        return;
      case END_STOPPED_CHILD: {
        if (!at_work() || !until([&] { return view->child_pid > 0; }, "child started")) return;
        pid_t child = view->child_pid;
        if (!suspend() || !until([&] { return process_state(child) == 'T'; }, "child stopped") || !end()) return;
        // Orphans come to this process (a subreaper): the child must end.
        int child_status = 0;
        double deadline = real_monotonic_seconds() + kStepSeconds;
        while (waitpid(child, &child_status, WNOHANG) != child) {
          if (real_monotonic_seconds() > deadline) {
            failure = std::string("child left behind, state ") + process_state(child);
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return;
          }
          real_sleep_seconds(0.001);
        }
        return;
      }
      case KILLED_MID_WRITE: {
        if (!until([&] { return !temporary_names(dir.path()).empty(); }, "writing")) return;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        if (temporary_names(dir.path()).empty()) {
          failure = "the kill cut no write";
          return;
        }
        if (!start("plain") || !at_work()) return;
        end();
        return;
      }
    }
  }

  void stop() {
    if (!exited && pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      exited = true;
    }
  }

  std::string app_stderr() const { return read_file(dir.file("app_stderr.txt")).value_or(""); }
};

TEST(DirectActionBounds, EverySuspendStopsTheWorkAndEveryEndEndsTheProcess) {
  const ROW rows[] = {
      {"suspend in memcpy", "memcpy", SUSPEND_STOPS, BY_QUIT},
      {"suspend in strlen", "strlen", SUSPEND_STOPS, BY_QUIT},
      {"suspend in printf", "printf", SUSPEND_STOPS, BY_QUIT},
      {"suspend in a futex ping-pong", "futex", SUSPEND_STOPS, BY_QUIT},
      {"suspend while writing a stream", "stdio", SUSPEND_STOPS, BY_ABORT},
      {"suspend with threads, main in pthread_join", "threads", SUSPEND_STOPS, BY_QUIT},
      {"suspend, linked statically, callback writing", "stdio-callback", SUSPEND_STOPS, BY_QUIT, STATIC},
      {"suspend, own allocator, descendants managed", "malloc", SUSPEND_STOPS, BY_QUIT, OWN_ALLOCATOR, "d"},
      {"finish asked while suspended, atexit work", "finish-suspended", FINISH_WHEN_RESUMED, BY_QUIT},
      {"quit while blocked on a pipe nobody reads", "pipe", QUIT_BLOCKED_WRITER, BY_QUIT},
      {"quit, one thread blocked on a pipe, one at work", "pipe-thread", QUIT_BLOCKED_WRITER, BY_QUIT},
      {"quit, SIGALRM blocked", "alarm-blocked", END_AND_CPU, BY_QUIT, AS_ANY, "s"},
      {"abort, SIGALRM handler of its own", "alarm-handler", END_AND_CPU, BY_ABORT, AS_ANY, "s"},
      {"lost client, alarm() called", "alarm-call", END_AND_CPU, BY_LOST_CLIENT, AS_ANY, "s"},
      // On the real clock: the section begins well within the 2 s that
      // a quit gives a thread to come to a safe point, even on a busy host.
      {"quit just before a critical section", "section", QUIT_BEFORE_SECTION, BY_QUIT, AS_ANY, "", "1"},
      {"quit while suspended, stopped child", "child", END_STOPPED_CHILD, BY_QUIT, AS_ANY, "d"},
      {"abort while suspended, stopped child", "child", END_STOPPED_CHILD, BY_ABORT, AS_ANY, "d"},
      // On the real clock, so that the quit's end would come before the
      // finish's 2 s are over.
      {"quit just before the finish", "finish-after-quit", QUIT_BEFORE_FINISH, BY_QUIT, AS_ANY, "", "1"},
      {"killed mid-write, then started again", "big-writes", KILLED_MID_WRITE, BY_QUIT},
  };
  // Orphaned grandchildren come here, so that a row can see its child end.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::vector<std::unique_ptr<RUN>> runs;
  for (const ROW& r : rows) {
    if (!program(r.build)) continue;  // not in a sanitizer's build
    runs.push_back(std::make_unique<RUN>(r));
    RUN& run = *runs.back();
    ASSERT_TRUE(run.prepare()) << r.name;
    // A stale temporary file of an earlier writer's fixed name, made by
    // someone else: never this program's to remove.
    if (r.scenario == KILLED_MID_WRITE) write_file(run.dir.file("big.dat.tmp"), "not ours");
    ASSERT_TRUE(run.start(r.work)) << r.name;
  }
  std::vector<std::thread> drivers;
  for (auto& r : runs) drivers.emplace_back([&r] { r->drive(); });
  for (std::thread& t : drivers) t.join();

  for (auto& r : runs) {
    r->stop();
    const ROW& row = r->row;
    SCOPED_TRACE(row.name);
    std::string err = r->app_stderr();
    EXPECT_EQ(r->failure, "") << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    if (!r->failure.empty()) continue;
    ASSERT_TRUE(WIFEXITED(r->status)) << "status " << r->status << "\n" << err;
    bool finishes = row.scenario == FINISH_WHEN_RESUMED || row.scenario == QUIT_BEFORE_FINISH;
    EXPECT_EQ(WEXITSTATUS(r->status), finishes ? 3 : ending_status(row.ending)) << err;
    EXPECT_EQ(read_file(r->dir.file(FINISH_CALLED_FILE)).value_or("<none>"), finishes ? "3\n" : "<none>");
    EXPECT_FALSE(path_exists(r->dir.file(LOCKFILE_NAME).c_str())) << "the slot lock is left";
    if (row.scenario == QUIT_BEFORE_SECTION) {
      double size = 0;
      EXPECT_EQ(get_file_size(r->dir.file("checkpoint.dat").c_str(), size), 0);
      EXPECT_EQ(size, double(kSectionBlocks) * kSectionBlockSize) << "the checkpoint was cut";
      EXPECT_EQ(r->view->section.load(), 2);
    }
    if (row.scenario == KILLED_MID_WRITE) {
      EXPECT_EQ(temporary_names(r->dir.path()), std::vector<std::string>{}) << "left behind";
      EXPECT_EQ(read_file(r->dir.file("big.dat.tmp")).value_or("<none>"), "not ours");
    }
  }
}

}  // namespace
