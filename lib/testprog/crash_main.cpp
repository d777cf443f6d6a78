// A program that crashes on purpose, to check the crash report end to end:
// it initialises diagnostics as the supervisor does, optionally stores a
// crash exit code, and takes a segmentation fault.
//
//   vmc_crash_prog raise|fault|overflow|overflow-thread [exit-code]
//   vmc_crash_prog pipe-write|pipe-fault
//
// "raise" sends itself SIGSEGV; "fault" writes to a page it cannot write;
// "overflow" recurses until the main thread's stack is gone;
// "overflow-thread" does that on a thread with the runtime timer thread's
// 32 KiB stack, which installs its signal stack as that thread does.
// The "pipe-" modes leave standard error where it is (the caller makes it a
// pipe without a reader): "pipe-write" writes to it, takes the SIGPIPE and
// exits with 0; "pipe-fault" then takes a segmentation fault.
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/diagnostics.h"

// Not static, so that the stack trace names it.
int overflow_stack(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth == INT_MAX) return 0;
  return overflow_stack(depth + 1) + pad[0];
}

void* overflow_thread(void*) {
  diagnostics_install_signal_stack();
  overflow_stack(0);
  return nullptr;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s raise|fault|overflow|overflow-thread|pipe-write|pipe-fault [exit-code]\n",
            argv[0]);
    return 2;
  }
  if (strncmp(argv[1], "pipe-", 5) == 0) {
    if (quirn_diagnostics_init(0)) return 3;
    fprintf(stderr, "into a pipe without a reader\n");
    if (strcmp(argv[1], "pipe-fault") == 0) raise(SIGSEGV);
    return 0;
  }
  int rc = quirn_diagnostics_init(diag_default_flags);
  if (rc) {
    fprintf(stderr, "diagnostics init failed: %d\n", rc);
    return 3;
  }
  if (argc > 2) diagnostics_set_crash_exit_code(atoi(argv[2]));
  if (strcmp(argv[1], "overflow") == 0) {
    overflow_stack(0);
  } else if (strcmp(argv[1], "overflow-thread") == 0) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 32768);
    pthread_t thread;
    if (pthread_create(&thread, &attr, overflow_thread, nullptr)) return 6;
    pthread_join(thread, nullptr);
  } else if (strcmp(argv[1], "fault") == 0) {
    long page = sysconf(_SC_PAGESIZE);
    void* p = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 4;
    *static_cast<volatile char*>(p) = 1;
  } else {
    raise(SIGSEGV);
  }
  fprintf(stderr, "still running after SIGSEGV\n");
  return 5;
}
