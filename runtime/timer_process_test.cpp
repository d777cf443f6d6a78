// The runtime's timer thread for real, each run in a child process of its
// own watched from outside, so that a run that never ends is a failure, not
// a hang: direct action against an application thread that keeps calling
// the functions that take the runtime mutex while the client suspends and
// resumes the job over and over (the worker tick parks the application
// thread on every suspension; the job must come back on every resume); and
// quirn_exit while a tick is under way.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "lib/diagnostics.h"
#include "lib/proc.h"
#include "runtime/app_runtime.h"
#include "runtime/init_data.h"
#include "runtime/runtime_test_support.h"
#include "runtime/shmem.h"
#include "runtime/trickle.h"

namespace {

// Fifty times the real pace: the timer ticks every 2 ms and a parked thread
// looks again every 20 ms. Only gettimeofday and usleep, so the worker tick
// may sleep through it inside its signal handler.
struct FAST_CLOCK : CLOCK {
  static constexpr double kSpeed = 50;
  double now() override { return real_now_seconds() * kSpeed; }
  void sleep(double seconds) override { real_sleep_seconds(seconds / kSpeed); }
};

// Polls cond every millisecond of real time for up to seconds.
template <typename F>
bool wait_for(F&& cond, double seconds) {
  double until = real_now_seconds() + seconds;
  while (!cond()) {
    if (real_now_seconds() > until) return false;
    real_sleep_seconds(0.001);
  }
  return true;
}

const int kCycles = 150;
const double kStepSeconds = 30;  // far beyond a step's real pace, even under TSan

// The child's whole run; its exit status is 0 when every cycle came back.
[[noreturn]] void run_suspend_resume_cycles() {
  static FAST_CLOCK clock;
  if (quirn_diagnostics_init(0)) _exit(10);
  void* p = nullptr;
  if (create_shmem_mmap(MMAP_FILE_NAME, SHARED_SEGMENT_SIZE, &p)) _exit(11);
  auto* seg = static_cast<SHARED_SEGMENT*>(p);
  clear_shared_segment(seg);
  APP_INIT_DATA aid;
  aid.shm_key = -1;
  FILE* f = fopen(INIT_DATA_FILE, "w");
  if (!f) _exit(12);
  write_init_data_file(f, aid);
  fclose(f);
  set_clock(&clock);
  RUNTIME_OPTIONS options{};
  options.handle_process_control = 1;
  options.direct_process_action = 1;
  if (quirn_runtime_init(options) || quirn_standalone_mode()) _exit(13);
  // With direct action the interval timer raises the worker tick.
  struct itimerval timer;
  if (getitimer(ITIMER_REAL, &timer) || timer.it_interval.tv_sec != 0 || timer.it_interval.tv_usec != 100000)
    _exit(14);
  // Status entries make the lookup hold the mutex a while.
  for (int i = 0; i < 200; i++) runtime_state().upload_status_list.emplace_back("f" + std::to_string(i), 0);

  std::atomic<bool> stop{false};
  std::atomic<long> progress{0};
  // Created before this thread blocks SIGALRM: the application thread is the
  // only one the worker tick interrupts.
  std::thread app([&] {
    while (!stop.load()) {
      quirn_report_status(0, 1, 0.5, 0.5, 0, 0);
      quirn_upload_file_status("absent");
      quirn_set_web_graphics_url("http://localhost:1");
      progress++;
    }
  });
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);

  const QUIRN_STATUS& st = quirn_status();
  char msg[MSG_CHANNEL_SIZE];
  for (int cycle = 1; cycle <= kCycles; cycle++) {
    const char* failed = nullptr;
    if (!wait_for([&] { return seg->control_request.send("<suspend/>"); }, kStepSeconds)) {
      failed = "suspend not taken off the channel";
    } else if (!wait_for([&] { return st.suspended == 1; }, kStepSeconds)) {
      failed = "not suspended";
    } else {
      // The worker tick on the application thread, wherever it is now.
      pthread_kill(app.native_handle(), SIGALRM);
      if (!wait_for([&] { return seg->control_request.send("<resume/>"); }, kStepSeconds)) {
        failed = "resume not taken off the channel (timer thread blocked)";
      } else if (!wait_for([&] { return st.suspended == 0; }, kStepSeconds)) {
        failed = "still suspended after the resume";
      } else {
        long before = progress.load();
        if (!wait_for([&] { return progress.load() > before; }, kStepSeconds)) {
          failed = "the application thread did not run again";
        }
      }
    }
    seg->app_status.receive(msg);
    seg->viewer_address.receive(msg);
    if (failed) {
      fprintf(stderr, "cycle %d of %d: %s\n", cycle, kCycles, failed);
      _exit(1);
    }
  }
  stop = true;
  app.join();
  // Quiet the runtime; no static destructors while the timer thread runs.
  runtime_state().timer_stopped = true;
  struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  _exit(0);
}

// The exit status of run in a child process in a fresh working directory,
// or -1 when it did not end within 300 s (it is killed then).
int run_in_child(void (*run)(int), int fd) {
  SCOPED_TEMP_DIR cwd("vmc_timer_", SCOPED_TEMP_DIR::ENTER);
  if (!cwd.ok()) return -1;
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    run(fd);
    _exit(99);
  }
  int status = 0;
  if (!wait_for([&] { return waitpid(child, &status, WNOHANG) == child; }, 300)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(DirectAction, ApplicationThreadComesBackFromEverySuspension) {
  EXPECT_EQ(run_in_child([](int) { run_suspend_resume_cycles(); }, -1), 0)
      << "see the cycle reported on standard error";
}

// quirn_exit while the timer thread is inside the application's callback:
// the static destructors must not run before the callback has returned.
std::atomic<bool> in_callback{false}, exiting{false}, destroyed{false}, reported{false};
int verdict_fd = -1;

struct STATIC_WITNESS {
  ~STATIC_WITNESS() {
    destroyed = true;
    // Lets a callback that is still running see it and say so.
    if (exiting) wait_for([] { return reported.load(); }, 5);
  }
} witness;

void slow_timer_callback() {
  in_callback = true;
  if (!wait_for([] { return exiting.load(); }, 30)) return;
  bool gone = wait_for([] { return destroyed.load(); }, 1);
  const char* verdict = gone ? "destroyed" : "alive";
  if (write(verdict_fd, verdict, strlen(verdict)) < 0) _exit(20);
  reported = true;
}

void exit_during_callback(int fd) {
  verdict_fd = fd;
  if (quirn_diagnostics_init(0)) _exit(10);
  RUNTIME_OPTIONS options{};  // no init data: standalone
  if (quirn_runtime_init(options)) _exit(11);
  quirn_set_timer_callback(slow_timer_callback);
  if (!wait_for([] { return in_callback.load(); }, 30)) _exit(12);
  exiting = true;
  quirn_exit(7);
}

TEST(TimerThread, ExitWaitsForTheTickUnderWay) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int status = run_in_child(exit_during_callback, fds[1]);
  close(fds[1]);
  char verdict[32] = "";
  ssize_t n = read(fds[0], verdict, sizeof verdict - 1);
  close(fds[0]);
  if (n > 0) verdict[n] = 0;
  EXPECT_EQ(status, 7);
  EXPECT_STREQ(verdict, "alive") << "the static destructors ran while the callback still ran";
}

}  // namespace
