/*
 * Answers VM control from the client's status, or through a replacement while one is installed,
 * and keeps process-wide the times quit and abort were first seen. watch_requests feeds those
 * times, and they stay until forget_client_requests clears them.
 */
#include "vm/vm_runtime.h"

#include "lib/proc.h"
#include "lib/stop_signals.h"
#include "runtime/app_runtime.h"
#include "runtime/timer.h"

namespace {

class CLIENT_RUNTIME : public VM_RUNTIME {
 public:
  void init_data(APP_INIT_DATA& copy) override { quirn_copy_init_data(copy); }
  bool stop_requested() override { return stop_requested_by(quirn_status()); }
  bool abort_requested() override { return quirn_status().abort_request; }
  void watch_requests() override {
    const QUIRN_STATUS& s = quirn_status();
    note_client_request(CLIENT_REQUEST::quit, s.quit_request);
    note_client_request(CLIENT_REQUEST::abort, s.abort_request);
  }
  int report_status(int other_pid, double cpu_time, double checkpoint_cpu_time,
                    double fraction_done, double bytes_sent, double bytes_received) override {
    return quirn_report_status(other_pid, cpu_time, checkpoint_cpu_time, fraction_done, bytes_sent,
                               bytes_received);
  }
};

VM_RUNTIME* installed = nullptr;

// Indexed by CLIENT_REQUEST (quit 0, abort 1); a further enumerator needs a larger array and a
// wider reset.
double seen_at[2] = {0, 0};

}  // namespace

bool stop_requested_by(const QUIRN_STATUS& s) {
  return s.no_heartbeat || s.quit_request || stop_signal_received() != 0;
}

void note_client_request(CLIENT_REQUEST request, bool present) {
  double& at = seen_at[static_cast<int>(request)];
  // Only the first sight counts: seen at 100 and again at 101, it stays 100.
  if (present && at == 0) at = now_seconds();
}

double client_request_seen_at(CLIENT_REQUEST request) { return seen_at[static_cast<int>(request)]; }

void forget_client_requests() { seen_at[0] = seen_at[1] = 0; }

// Only the pointer is kept, so uninstall a replacement before destroying it.
void set_vm_runtime(VM_RUNTIME* runtime) { installed = runtime; }

VM_RUNTIME& vm_runtime() {
  static CLIENT_RUNTIME client;
  return installed ? *installed : client;
}
