// A direct-action application: it only works, and leaves suspend, resume,
// quit, abort and a lost client to the runtime. Run in a slot directory that
// holds the init data and "quirn_mmap_file"; its runtime clock runs `speed`
// times the real pace, so that the client's 30 s of silence pass quickly.
//
//   vmc_direct_action_app plain|stdio|malloc|stdio-callback speed
//
// plain:          arithmetic only;
// stdio:          numbered lines into the buffered file "out.txt";
// malloc:         blocks of many sizes allocated and freed; the timer
//                 callback frees blocks this thread allocated, which takes
//                 the lock of this thread's arena;
// stdio-callback: as stdio, and the timer callback writes lines there too.
//
// The file "view" (mapped shared, made by the caller, if there) shows its progress
// (work done since start, counted after each step) and whether the runtime
// holds the job suspended, for the caller to watch.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/diagnostics.h"
#include "lib/proc.h"
#include "runtime/app_runtime.h"
#include "runtime/timer.h"
#include "runtime/testprog/direct_action_view.h"

namespace {

struct SCALED_CLOCK : CLOCK {
  double speed = 1;
  double now() override { return real_now_seconds() * speed; }
  void sleep(double seconds) override { real_sleep_seconds(seconds / speed); }
};

DIRECT_ACTION_VIEW* view = nullptr;
FILE* out = nullptr;
std::atomic<void*> handed_over{nullptr};

void write_line_callback() { fprintf(out, "timer callback\n"); }
void free_block_callback() { free(handed_over.exchange(nullptr)); }

// Copies the runtime's suspended flag into the view, on a thread of its own
// that SIGALRM never interrupts.
void watch_suspended() {
  for (;;) {
    view->suspended = quirn_status().suspended.load();
    real_sleep_seconds(0.001);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s plain|stdio|malloc|stdio-callback speed\n", argv[0]);
    return 2;
  }
  const char* work = argv[1];
  static SCALED_CLOCK clock;
  clock.speed = atof(argv[2]);
  // Without a view (run by hand under slotrun, say) it shows nobody.
  static DIRECT_ACTION_VIEW unseen;
  view = &unseen;
  int fd = open("view", O_RDWR);
  if (fd >= 0) {
    void* p = mmap(nullptr, sizeof(DIRECT_ACTION_VIEW), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return 4;
    view = static_cast<DIRECT_ACTION_VIEW*>(p);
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
  if (quirn_runtime_init(options) || quirn_standalone_mode()) return 7;
  if (strcmp(work, "stdio-callback") == 0) quirn_set_timer_callback(write_line_callback);
  if (strcmp(work, "malloc") == 0) quirn_set_timer_callback(free_block_callback);
  {
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &old);
    std::thread(watch_suspended).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  if (strcmp(work, "plain") == 0) {
    volatile unsigned long sum = 0;
    for (unsigned long n = 1;; n++) {
      for (int i = 0; i < 1000; i++) sum = sum + n * i;
      view->progress = n;
    }
  }
  if (strcmp(work, "malloc") == 0) {
    // A pool of live blocks of many sizes, one replaced at a time, keeps the
    // allocator's bins fragmented and its lock held most of the time.
    static void* pool[4096] = {};
    unsigned long seed = 1;
    for (unsigned long n = 1;; n++) {
      seed = seed * 6364136223846793005UL + 1442695040888963407UL;
      void*& slot = pool[(seed >> 33) % 4096];
      free(slot);
      slot = malloc(1100 + (seed >> 20) % 30000);
      if (!slot) return 8;
      if (n % 64 == 0) {
        void* block = malloc(2000);
        if (!block) return 8;
        free(handed_over.exchange(block));
      }
      view->progress = n;
    }
  }
  for (unsigned long n = 1;; n++) {
    fprintf(out, "line %lu\n", n);
    view->progress = n;
  }
}
