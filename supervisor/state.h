// The supervisor's run state: built by start-up from the command line and the
// checkpoint file, then carried by the supervision loop. Times are seconds.
#ifndef VMC_SUPERVISOR_STATE_H
#define VMC_SUPERVISOR_STATE_H

#include <cstdint>

// What the client wants of the VM, as the runtime's flags said it at the
// start of the iteration; what the VM is, the VM object's state says.
struct WANT {
  bool stop = false;   // quit, or the client is gone
  bool lost = false;   // ... gone, without a quit
  bool signal = false; // ... a stop signal to vmcarrier, without a quit
  bool abort = false;
  bool pause = false;  // suspended; otherwise running
};

struct SUPERVISOR_STATE {
  double elapsed_time = 0;       // wall-clock run time, suspended time excluded
  double current_cpu_time = 0;
  double starting_cpu_time = 0;  // used before this run
  double last_checkpoint_elapsed_time = 0;
  double last_checkpoint_cpu_time = 0;
  double checkpoint_interval = 0;
  double checkpoint_offset = 0;  // delays the first automatic snapshot only
  double fraction_done = 0;
  double trickle_period = 0;
  double last_trickle_time = 0;  // elapsed_time of the last trickle-up status event
  double nthreads = 0;
  double memory_size_override = 0;
  int vm_image_number = 0;
  double last_heartbeat_elapsed_time = 0;
  int64_t last_heartbeat_mtime = 0;
  bool first_heartbeat_check = true;
  int poll_failures = 0;
  int iteration = 0;
  double last_status_report_time = 0;
  double bytes_sent = 0;
  double bytes_received = 0;
  double network_poll_countdown = 600;
  bool report_network_bytes = false;
  unsigned int temporary_exit_delay = 86400;
  double suspend_unmet_since = 0;  // monotonic time of a suspend not yet carried out; 0 for none
  WANT want;
};

#endif
