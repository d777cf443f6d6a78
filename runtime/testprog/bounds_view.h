// What the bounds test application shows its caller, and what the caller
// asks of it, through a file both map shared.
#ifndef VMC_RUNTIME_TESTPROG_BOUNDS_VIEW_H
#define VMC_RUNTIME_TESTPROG_BOUNDS_VIEW_H

#include <atomic>

struct BOUNDS_VIEW {
  std::atomic<unsigned long> progress;  // steps of work done, counted after each
  std::atomic<int> suspended;           // the runtime's suspended flag
  std::atomic<int> finish;              // set by the caller: call quirn_finish(3)
  std::atomic<int> child_pid;           // the child the application started, if any
  std::atomic<int> section;             // 1 inside its critical section, 2 after it
};

// Blocks written into "checkpoint.dat" inside the critical section.
const int kSectionBlocks = 400;
const int kSectionBlockSize = 4096;

#endif
