// The few calls VM control makes into the client runtime (init data, the
// stop flags and the status message), behind an interface so that tests
// answer for the runtime. VM control never ends the process: the supervisor
// does (supervisor/ending.h). vm_runtime() is the real runtime unless a
// replacement is installed.
#ifndef VMC_VM_VM_RUNTIME_H
#define VMC_VM_VM_RUNTIME_H

#include "runtime/init_data.h"
#include "runtime/timer.h"

// The client is gone or has asked the job to quit, or a signal told vmcarrier
// to stop: the one reading of a stop that VM control and the supervisor share.
bool stop_requested_by(const QUIRN_STATUS& status);

class VM_RUNTIME {
 public:
  virtual ~VM_RUNTIME() = default;
  // A copy of the process-wide init data.
  virtual void init_data(APP_INIT_DATA& copy) = 0;
  // The client is gone (no heartbeat) or has asked the job to quit, or a
  // signal told vmcarrier to stop.
  virtual bool stop_requested() = 0;
  // The client's abort.
  virtual bool abort_requested() { return false; }
  // Any request to end: the above, or the client's abort.
  virtual bool end_requested() { return stop_requested() || abort_requested(); }
  // Notes the client's quit and abort when first seen (client_request_seen_at);
  // called while a command runs, so that a request that waits behind one is
  // known by when it came.
  virtual void watch_requests() {}
  virtual int report_status(int other_pid, double cpu_time, double checkpoint_cpu_time,
                            double fraction_done, double bytes_sent, double bytes_received) = 0;
};

// When this process first saw the client's quit or abort (now_seconds; 0
// while not seen). The loop looks every second and a running command every
// fraction of one, so it is close to when the request came.
enum class CLIENT_REQUEST { quit, abort };
void note_client_request(CLIENT_REQUEST request, bool present);
double client_request_seen_at(CLIENT_REQUEST request);
// As before any was seen.
void forget_client_requests();

// Replaces the runtime VM control uses; null restores the real one. The
// caller keeps ownership.
void set_vm_runtime(VM_RUNTIME* runtime);
VM_RUNTIME& vm_runtime();

#endif
