#include "runtime/runtime_port.h"

#include "lib/proc.h"
#include "lib/stop_signals.h"
#include "runtime/app_runtime.h"
#include "runtime/trickle.h"

namespace {

class QUIRN_RUNTIME_PORT : public RUNTIME_PORT {
 public:
  QUIRN_STATUS& status() override { return quirn_status(); }
  bool standalone_mode() override { return quirn_standalone_mode(); }
  void copy_init_data(APP_INIT_DATA& copy) override { quirn_copy_init_data(copy); }
  int reread_init_data(APP_INIT_DATA& copy) override {
    int r = quirn_read_init_data_file();
    quirn_copy_init_data(copy);
    return r;
  }
  int report_status(int other_pid, double cpu_time, double checkpoint_cpu_time, double fraction_done,
                    double bytes_sent, double bytes_received) override {
    return quirn_report_status(other_pid, cpu_time, checkpoint_cpu_time, fraction_done, bytes_sent,
                               bytes_received);
  }
  int write_graphics_status(double cpu_time, double elapsed_time, double fraction_done) override {
    return quirn_write_graphics_status(cpu_time, elapsed_time, fraction_done);
  }
  bool checkpoint_due() override { return quirn_checkpoint_due(); }
  int checkpoint_done() override { return quirn_checkpoint_done(); }
  int send_trickle_up(const char* variety, const char* text) override {
    return quirn_send_trickle_up(variety, text);
  }
  int upload_file(const char* name) override { return quirn_upload_file(name); }
  bool upload_file_status(const char* name, int& status) override {
    return quirn_upload_file_status_received(name, status);
  }
  void set_web_graphics_url(const char* url) override { quirn_set_web_graphics_url(url); }
  void set_remote_desktop_addr(const char* addr) override { quirn_set_remote_desktop_addr(addr); }
};

double seen_at[2] = {0, 0};

}  // namespace

bool stop_requested_by(const QUIRN_STATUS& s) {
  return s.no_heartbeat || s.quit_request || stop_signal_received() != 0;
}

void RUNTIME_PORT::watch_requests() {
  const QUIRN_STATUS& s = status();
  note_client_request(CLIENT_REQUEST::quit, s.quit_request);
  note_client_request(CLIENT_REQUEST::abort, s.abort_request);
}

RUNTIME_PORT& quirn_runtime_port() {
  static QUIRN_RUNTIME_PORT port;
  return port;
}

void note_client_request(CLIENT_REQUEST request, bool present) {
  double& at = seen_at[static_cast<int>(request)];
  if (present && at == 0) at = now_seconds();
}

double client_request_seen_at(CLIENT_REQUEST request) { return seen_at[static_cast<int>(request)]; }

void forget_client_requests() { seen_at[0] = seen_at[1] = 0; }
