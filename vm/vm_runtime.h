// The few calls VM control makes into the client runtime (init data, the
// stop flags, the status message and the two ends of the process), behind an
// interface so that tests answer for the runtime and observe the ends
// without the process exiting. vm_runtime() is the real runtime unless a
// replacement is installed.
#ifndef VMC_VM_VM_RUNTIME_H
#define VMC_VM_VM_RUNTIME_H

#include <string>

#include "runtime/init_data.h"

class VM_RUNTIME {
 public:
  virtual ~VM_RUNTIME() = default;
  // A copy of the process-wide init data.
  virtual void init_data(APP_INIT_DATA& copy) = 0;
  // The client is gone (no heartbeat) or has asked the job to quit.
  virtual bool stop_requested() = 0;
  // Any request to end: the above, or the client's abort.
  virtual bool end_requested() { return stop_requested(); }
  virtual int report_status(int other_pid, double cpu_time, double checkpoint_cpu_time,
                            double fraction_done, double bytes_sent, double bytes_received) = 0;
  // The real runtime does not return from these two.
  virtual void finish(int status) = 0;
  virtual void temporary_exit(int delay, const std::string& reason) = 0;
};

// Replaces the runtime VM control uses; null restores the real one. The
// caller keeps ownership.
void set_vm_runtime(VM_RUNTIME* runtime);
VM_RUNTIME& vm_runtime();

#endif
