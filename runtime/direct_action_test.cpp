// The endings of a direct-action application while the runtime holds it
// suspended: a quit, an abort and a lost client each end it, with 0, 194 and
// 0, whatever the application was doing when the worker tick stopped it:
// plain work, writing to a stream, allocating memory, or with a timer
// callback that writes to a stream. Each case is the application in a
// process of its own, this test playing the client over its shared segment
// and watching it with a deadline on every step, so that a run that never
// ends is a failure, not a hang. Before the ending each case is suspended,
// resumed and suspended again: the resume must come through too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/fs.h"
#include "lib/proc.h"
#include "runtime/app_runtime.h"
#include "runtime/client_slot_test_support.h"
#include "lib/testing/temp_dir.h"
#include "runtime/init_data.h"
#include "runtime/message_channel.h"
#include "runtime/shmem.h"
#include "runtime/testprog/direct_action_view.h"

namespace {

// The application's runtime clock runs this many times the real pace: the
// client's 30 s of silence take 6 s.
const char* const kSpeed = "5";
// Far beyond what a step takes, even under ThreadSanitizer on two cores.
const double kStepSeconds = 60;
// Progress unchanged this long (real seconds) counts as stopped.
const double kStoppedSeconds = 0.3;

enum ENDING { QUIT, ABORT, LOST_CLIENT };

struct CASE {
  const char* work;
  ENDING ending;
  int exit_status;
};

const char* ending_name(ENDING e) { return e == QUIT ? "quit" : e == ABORT ? "abort" : "lost client"; }

// One application run, driven step by step.
struct RUN {
  CASE c;
  SCOPED_TEMP_DIR dir{"vmc_direct_"};
  SHARED_SEGMENT* seg = nullptr;
  DIRECT_ACTION_VIEW* view = nullptr;
  pid_t pid = -1;
  bool heartbeats = true;
  bool exited = false;
  int status = -1;
  std::string failure;

  explicit RUN(const CASE& c) : c(c) {}

  // The slot: segment, init data, view; then the application in it.
  bool start() {
    void* v = nullptr;
    // Only the lost-client cases depend on heartbeats.
    if (!make_client_slot(dir, c.ending == LOST_CLIENT, sizeof(DIRECT_ACTION_VIEW), &seg, &v)) return false;
    view = static_cast<DIRECT_ACTION_VIEW*>(v);
    int err = open(dir.file("app_stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid = fork();
    if (pid == 0) {
      if (chdir(dir.path().c_str()) != 0 || dup2(err, STDERR_FILENO) < 0) _exit(126);
      execl(VMC_DIRECT_ACTION_APP, VMC_DIRECT_ACTION_APP, c.work, kSpeed, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err);
    return pid > 0;
  }

  // Polls cond every millisecond for up to kStepSeconds, sending the
  // client's heartbeats meanwhile; false (with the failure noted) when the
  // time is up or the application ended first.
  template <typename F>
  bool until(F&& cond, const char* what) {
    double deadline = real_now_seconds() + kStepSeconds;
    while (!cond()) {
      if (heartbeats) seg->heartbeat.send("<heartbeat/>");
      if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
      if (exited || real_now_seconds() > deadline) {
        failure = std::string(exited ? "ended before: " : "timed out: ") + what;
        return false;
      }
      real_sleep_seconds(0.001);
    }
    return true;
  }

  bool control(const char* msg, const char* what) {
    return until([&] { return seg->control_request.send(msg); }, what);
  }

  // The application thread stands still: its progress stays put a while.
  bool stopped(const char* what) {
    unsigned long last = view->progress;
    double since = real_now_seconds();
    return until(
        [&] {
          unsigned long now = view->progress;
          if (now != last) {
            last = now;
            since = real_now_seconds();
          }
          return real_now_seconds() - since >= kStoppedSeconds;
        },
        what);
  }

  bool suspend() {
    return control("<suspend/>", "suspend taken") && until([&] { return view->suspended == 1; }, "suspended") &&
           stopped("application stopped");
  }

  void drive() {
    if (!until([&] { return view->progress > 0; }, "application at work") || !suspend()) return;
    unsigned long at = view->progress;
    if (!control("<resume/>", "resume taken") || !until([&] { return view->suspended == 0; }, "resumed") ||
        !until([&] { return view->progress > at; }, "application at work again") || !suspend())
      return;
    if (c.ending == QUIT && !control("<quit/>", "quit taken")) return;
    if (c.ending == ABORT && !control("<abort/>", "abort taken")) return;
    if (c.ending == LOST_CLIENT) heartbeats = false;
    double deadline = real_now_seconds() + kStepSeconds;
    while (!exited && waitpid(pid, &status, WNOHANG) != pid) {
      if (heartbeats) seg->heartbeat.send("<heartbeat/>");
      if (real_now_seconds() > deadline) {
        failure = "timed out: the end";
        return;
      }
      real_sleep_seconds(0.001);
    }
    exited = true;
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

TEST(DirectAction, QuitAbortAndALostClientEndASuspendedApplication) {
  const CASE cases[] = {
      {"plain", QUIT, 0},          {"plain", ABORT, 194},          {"plain", LOST_CLIENT, 0},
      {"stdio", QUIT, 0},          {"stdio", ABORT, 194},          {"stdio", LOST_CLIENT, 0},
      {"malloc", QUIT, 0},         {"malloc", ABORT, 194},         {"malloc", LOST_CLIENT, 0},
      {"stdio-callback", QUIT, 0}, {"stdio-callback", ABORT, 194}, {"stdio-callback", LOST_CLIENT, 0},
  };
  // All started before any thread runs here, then driven side by side.
  std::vector<std::unique_ptr<RUN>> runs;
  for (const CASE& c : cases) {
    runs.push_back(std::make_unique<RUN>(c));
    ASSERT_TRUE(runs.back()->start()) << c.work << ", " << ending_name(c.ending);
  }
  std::vector<std::thread> drivers;
  for (auto& r : runs) drivers.emplace_back([&r] { r->drive(); });
  for (std::thread& t : drivers) t.join();

  for (auto& r : runs) {
    r->stop();
    const CASE& c = r->c;
    SCOPED_TRACE(std::string(c.work) + ", " + ending_name(c.ending));
    std::string err = r->app_stderr();
    EXPECT_EQ(r->failure, "") << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    if (!r->failure.empty()) continue;
    ASSERT_TRUE(WIFEXITED(r->status)) << "status " << r->status << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(r->status), c.exit_status) << err;
    EXPECT_FALSE(path_exists(r->dir.file(LOCKFILE_NAME).c_str())) << "the slot lock is left";
    if (c.ending == LOST_CLIENT) {
      EXPECT_NE(err.find("No heartbeat from client for 30 sec - exiting"), std::string::npos) << err;
    }
    if (std::string(c.work).rfind("stdio", 0) == 0) {
      // Every line the application wrote before the end is in the file.
      std::string line = "line " + std::to_string(r->view->progress.load()) + "\n";
      std::string out = read_file(r->dir.file("out.txt")).value_or("");
      EXPECT_NE(out.find(line), std::string::npos) << "buffered output lost: no " << line;
    }
  }
}

}  // namespace
