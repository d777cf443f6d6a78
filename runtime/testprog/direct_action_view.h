// What the direct-action test application shows its caller through a file
// both map shared.
#ifndef VMC_RUNTIME_TESTPROG_DIRECT_ACTION_VIEW_H
#define VMC_RUNTIME_TESTPROG_DIRECT_ACTION_VIEW_H

#include <atomic>

struct DIRECT_ACTION_VIEW {
  std::atomic<unsigned long> progress;  // steps of work done, counted after each
  std::atomic<int> suspended;           // the runtime's suspended flag
};

#endif
