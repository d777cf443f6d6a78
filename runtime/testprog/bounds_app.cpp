// A direct-action application for the bounds of suspend and ending: each
// work spends its time where a runtime could lose hold of it (inside the C
// library, in several threads, on a blocked stream, in a critical section,
// with the worker tick disabled, with a stopped child), and leaves suspend,
// resume, quit, abort and a lost client to the runtime. Run in a slot
// directory that holds the init data and "quirn_mmap_file"; its runtime
// clock runs `speed` times the real pace.
//
//   vmc_bounds_app WORK speed [s][d]
//
// s: the timer sends the status messages; d: manage descendants.
// The file "view" (made by the caller) shows its progress and takes the
// caller's requests; see bounds_view.h.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/diagnostics.h"
#include "lib/fs.h"
#include "lib/proc.h"
#include "runtime/app_runtime.h"
#include "runtime/testprog/bounds_view.h"
#include "runtime/timer.h"

namespace {

struct SCALED_CLOCK : CLOCK {
  double speed = 1;
  double now() override { return real_now_seconds() * speed; }
  void sleep(double seconds) override { real_sleep_seconds(seconds / speed); }
};

BOUNDS_VIEW* view = nullptr;
FILE* out = nullptr;
const char* work = "";

bool is(const char* name) { return strcmp(work, name) == 0; }

double real_time() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Plain arithmetic for about `seconds` of real time.
void spin(double seconds) {
  volatile unsigned long sum = 0;
  double until = real_time() + seconds;
  while (real_time() < until) {
    for (int i = 0; i < 100000; i++) sum = sum + i;
  }
}

void block_alarm(int how) {
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(how, &alarm, nullptr);
}

// Copies the runtime's suspended flag into the view, on a thread of its own
// that no signal reaches (except SIGALRM where the work wants a thread that
// takes the ticks and never comes to a safe point).
void watch_suspended() {
  for (;;) {
    view->suspended = quirn_status().suspended.load();
    real_sleep_seconds(0.002);
  }
}

void start_watcher(bool takes_alarm) {
  sigset_t all, old;
  sigfillset(&all);
  if (takes_alarm) sigdelset(&all, SIGALRM);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread(watch_suspended).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Most of each step inside one long call of the C library.
const size_t kBig = 32 << 20;

[[noreturn]] void copy_memory() {
  char* a = static_cast<char*>(malloc(kBig));
  char* b = static_cast<char*>(malloc(kBig));
  if (!a || !b) exit(8);
  memset(a, 1, kBig);
  for (unsigned long n = 1;; n++) {
    memcpy(b, a, kBig);
    view->progress = n;
    if (view->finish.load()) quirn_finish(3);
  }
}

[[noreturn]] void measure_strings() {
  char* a = static_cast<char*>(malloc(kBig + 1));
  if (!a) exit(8);
  memset(a, 'x', kBig);
  a[kBig] = 0;
  for (unsigned long n = 1;; n++) {
    if (strlen(a) != kBig) exit(9);
    view->progress = n;
  }
}

[[noreturn]] void ping_pong() {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;
  std::thread other([&] {
    for (;;) {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return turn == 1; });
      turn = 0;
      cv.notify_all();
    }
  });
  other.detach();
  for (unsigned long n = 1;; n++) {
    std::unique_lock<std::mutex> l(m);
    turn = 1;
    cv.notify_all();
    cv.wait(l, [&] { return turn == 0; });
    view->progress = n;
  }
}

[[noreturn]] void spinning_threads() {
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([] {
      volatile unsigned long sum = 0;
      for (;;) {
        for (int i = 0; i < 1000000; i++) sum = sum + i;
        view->progress++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  exit(10);
}

void write_line_callback() { fprintf(out, "timer callback\n"); }

[[noreturn]] void write_lines(FILE* f) {
  for (unsigned long n = 1;; n++) {
    fprintf(f, "line %lu\n", n);
    view->progress = n;
  }
}

// One thread blocked writing to a stream nobody reads, holding its lock;
// the main thread at work.
[[noreturn]] void blocked_writer_thread() {
  std::thread([] { write_lines(stdout); }).detach();
  for (unsigned long n = 1;; n++) {
    volatile unsigned long sum = 0;
    for (int i = 0; i < 1000; i++) sum = sum + n * i;
  }
}

[[noreturn]] void allocate() {
  static void* pool[1024] = {};
  unsigned long seed = 1;
  for (unsigned long n = 1;; n++) {
    seed = seed * 6364136223846793005UL + 1442695040888963407UL;
    void*& slot = pool[(seed >> 33) % 1024];
    free(slot);
    slot = malloc(16 + (seed >> 20) % 30000);
    if (!slot) exit(8);
    view->progress = n;
  }
}

[[noreturn]] void plain() {
  volatile unsigned long sum = 0;
  for (unsigned long n = 1;; n++) {
    for (int i = 0; i < 1000; i++) sum = sum + n * i;
    view->progress = n;
  }
}

void own_alarm_handler(int) {}

// Waits, unreachable by the worker tick, until the quit is taken, then
// writes its checkpoint in place inside a critical section.
[[noreturn]] void checkpoint_after_quit() {
  block_alarm(SIG_BLOCK);
  view->progress = 1;
  while (!quirn_status().quit_request.load()) {
  }
  quirn_begin_critical_section();
  view->section = 1;
  block_alarm(SIG_UNBLOCK);
  int fd = open("checkpoint.dat", O_WRONLY | O_CREAT, 0644);
  if (fd < 0) exit(5);
  char block[kSectionBlockSize];
  memset(block, 'c', sizeof block);
  for (int i = 0; i < kSectionBlocks; i++) {
    if (pwrite(fd, block, sizeof block, off_t(i) * kSectionBlockSize) != ssize_t(sizeof block)) exit(5);
    spin(0.0025);
  }
  close(fd);
  view->section = 2;
  quirn_end_critical_section();
  exit(11);
}

// Waits, unreachable by the worker tick, until the quit is taken, then
// finishes: the quit came first, but the finish has begun before any end.
[[noreturn]] void finish_after_quit() {
  block_alarm(SIG_BLOCK);
  view->progress = 1;
  while (!quirn_status().quit_request.load()) {
  }
  quirn_finish(3);
}

[[noreturn]] void start_child() {
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  if (child < 0) exit(12);
  view->child_pid = child;
  plain();
}

// Whole-file writes of a large file, one after another, the named way.
[[noreturn]] void rewrite_big_file() {
  set_unnamed_temp_files(false);
  std::string text(6 << 20, 'b');
  for (unsigned long n = 1;; n++) {
    if (write_file_whole("big.dat", text, false)) exit(13);
    view->progress = n;
  }
}

void spin_at_exit() { spin(0.5); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s WORK speed [s][d]\n", argv[0]);
    return 2;
  }
  work = argv[1];
  const char* flags = argc > 3 ? argv[3] : "";
  // Never destroyed: the timer thread sleeps on it while exit() runs.
  SCALED_CLOCK& clock = *new SCALED_CLOCK;
  clock.speed = atof(argv[2]);
  static BOUNDS_VIEW unseen;
  view = &unseen;
  int fd = open("view", O_RDWR);
  if (fd >= 0) {
    void* p = mmap(nullptr, sizeof(BOUNDS_VIEW), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return 4;
    view = static_cast<BOUNDS_VIEW*>(p);
  }
  out = fopen("out.txt", "w");
  if (!out) return 5;
  if (quirn_diagnostics_init(0)) return 6;
  set_clock(&clock);

  RUNTIME_OPTIONS options{};
  options.main_program = 1;
  options.check_heartbeat = 1;
  options.handle_process_control = 1;
  options.direct_process_action = 1;
  options.send_status_msgs = strchr(flags, 's') != nullptr;
  options.manage_descendants = strchr(flags, 'd') != nullptr;
  if (quirn_runtime_init(options) || quirn_standalone_mode()) return 7;
  start_watcher(is("finish-after-quit"));

  if (is("memcpy")) copy_memory();
  if (is("finish-suspended")) {
    atexit(spin_at_exit);
    copy_memory();
  }
  if (is("strlen")) measure_strings();
  if (is("printf")) {
    // Long lines: most of the time inside printf.
    static char text[1 << 20];
    memset(text, 'p', sizeof text - 1);
    for (unsigned long n = 1;; n++) {
      printf("%s %lu %e\n", text, n, n * 0.5);
      view->progress = n;
    }
  }
  if (is("futex")) ping_pong();
  if (is("stdio")) write_lines(out);
  if (is("stdio-callback")) {
    quirn_set_timer_callback(write_line_callback);
    write_lines(out);
  }
  if (is("pipe")) {
    static char buffer[1 << 16];
    setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    write_lines(stdout);
  }
  if (is("threads")) spinning_threads();
  if (is("pipe-thread")) {
    static char buffer[1 << 16];
    setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    blocked_writer_thread();
  }
  if (is("malloc")) allocate();
  if (is("alarm-blocked")) {
    block_alarm(SIG_BLOCK);
    plain();
  }
  if (is("alarm-handler")) {
    signal(SIGALRM, own_alarm_handler);
    plain();
  }
  if (is("alarm-call")) {
    alarm(3600);
    plain();
  }
  if (is("section")) checkpoint_after_quit();
  if (is("finish-after-quit")) finish_after_quit();
  if (is("child")) start_child();
  if (is("big-writes")) rewrite_big_file();
  if (is("plain")) plain();
  fprintf(stderr, "unknown work %s\n", work);
  return 2;
}
