#include "supervisor/testing/fake_vm.h"

#include <algorithm>

#include "lib/status_codes.h"

FAKE_VM::FAKE_VM() {}

bool FAKE_VM::called(const std::string& op) const { return count(op) > 0; }
int FAKE_VM::count(const std::string& op) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), op));
}
// Only a test says that the VM ran; a poll that finds it running does not.
void FAKE_VM::be(VM_CONDITION c, bool passed_running) {
  VM_STATE next = next_vm_state(state(), c, passed_running);
  next.ran_since_start = state().ran_since_start || passed_running;
  set_state(next);
}

int FAKE_VM::initialize() {
  calls.push_back("initialize");
  return initialize_result;
}
int FAKE_VM::create_vm() { return calls.push_back("create_vm"), 0; }
int FAKE_VM::register_vm() { return calls.push_back("register_vm"), 0; }
int FAKE_VM::deregister_vm(bool) { return calls.push_back("deregister_vm"), 0; }
int FAKE_VM::deregister_stale_vm() { return calls.push_back("deregister_stale_vm"), 0; }
int FAKE_VM::poll(bool) {
  calls.push_back("poll");
  int r = 0;
  if (!poll_results.empty()) {
    r = poll_results.front();
    poll_results.pop_front();
  }
  if (r == 0) be(!online_after_poll ? VM_CONDITION::off : suspended ? VM_CONDITION::paused : VM_CONDITION::running);
  if (on_poll) on_poll(*this);
  return r;
}
int FAKE_VM::poll_showvminfo(bool) { return calls.push_back("poll_showvminfo"), 0; }
int FAKE_VM::start() { return calls.push_back("start"), 0; }
int FAKE_VM::stop() {
  calls.push_back("stop");
  be(VM_CONDITION::off);
  return 0;
}
int FAKE_VM::poweroff() {
  calls.push_back("poweroff");
  be(VM_CONDITION::off);
  return 0;
}
int FAKE_VM::pause() {
  calls.push_back("pause");
  if (pause_result == 0) be(VM_CONDITION::paused);
  return pause_result;
}
int FAKE_VM::resume() {
  calls.push_back("resume");
  if (resume_result == 0) be(VM_CONDITION::running);
  return resume_result;
}
int FAKE_VM::capture_screenshot() { return calls.push_back("capture_screenshot"), 0; }
int FAKE_VM::create_snapshot(double elapsed_time) {
  calls.push_back("create_snapshot");
  snapshot_times.push_back(elapsed_time);
  cpu_time += cpu_time_of_snapshot;
  if (on_snapshot) on_snapshot(*this);
  return snapshot_result;
}
int FAKE_VM::cleanup_snapshots(bool) { return calls.push_back("cleanup_snapshots"), 0; }
int FAKE_VM::restore_snapshot() { return calls.push_back("restore_snapshot"), 0; }
int FAKE_VM::run(bool do_restore_snapshot) {
  calls.push_back("run");
  run_restore = do_restore_snapshot;
  if (run_result == 0) vm_pid = 4242;
  return run_result;
}
void FAKE_VM::cleanup() { calls.push_back("cleanup"); }
void FAKE_VM::dump_service_log() { calls.push_back("dump_service_log"); }
int FAKE_VM::remove_left_vm() {
  calls.push_back("remove_left_vm");
  return remove_left_result;
}
void FAKE_VM::dump_hypervisor_logs(bool include_logs) {
  calls.push_back("dump_hypervisor_logs");
  dump_calls.push_back(include_logs);
}
void FAKE_VM::periodic_report() { calls.push_back("periodic_report"); }
int FAKE_VM::is_registered() { return calls.push_back("is_registered"), 0; }
bool FAKE_VM::is_system_ready(std::string&) {
  calls.push_back("is_system_ready");
  return system_ready;
}
bool FAKE_VM::is_disk_image_registered() { return false; }
bool FAKE_VM::is_extpack_installed() { return false; }
bool FAKE_VM::log_reports_vm_extensions_disabled() { return ext_disabled; }
bool FAKE_VM::log_reports_vm_extensions_in_use() { return ext_in_use; }
bool FAKE_VM::log_reports_vm_extensions_unsupported() { return ext_unsupported; }
bool FAKE_VM::log_reports_host_out_of_memory() { return host_oom; }
bool FAKE_VM::log_reports_out_of_memory_exit() { return guest_oom; }
int FAKE_VM::get_guest_additions(std::string&) { return 0; }
int FAKE_VM::get_default_network_interface(std::string&) { return 0; }
int FAKE_VM::get_network_bytes_sent(double& b) {
  calls.push_back("get_network_bytes_sent");
  if (bytes_sent_result == 0) b = bytes_sent;
  return bytes_sent_result;
}
int FAKE_VM::get_network_bytes_received(double& b) {
  calls.push_back("get_network_bytes_received");
  if (bytes_received_result == 0) b = bytes_received;
  return bytes_received_result;
}
int FAKE_VM::get_vm_process_id() { return 0; }
int FAKE_VM::find_started_vm_process() {
  calls.push_back("find_started_vm_process");
  if (started_vm_pid == 0) return err_not_found;
  vm_pid = started_vm_pid;
  return 0;
}
int FAKE_VM::get_vm_exit_code(unsigned long& code) {
  calls.push_back("get_vm_exit_code");
  code = exit_code;
  return 0;
}
double FAKE_VM::get_vm_cpu_time() {
  calls.push_back("get_vm_cpu_time");
  return cpu_time;
}
int FAKE_VM::set_network_access(bool enabled) {
  calls.push_back(enabled ? "network_on" : "network_off");
  network_suspended = !enabled;
  return 0;
}
int FAKE_VM::set_cpu_usage(int percent) {
  calls.push_back("set_cpu_usage");
  cpu_usage_calls.push_back(percent);
  return 0;
}
int FAKE_VM::set_network_usage(int kilobytes) {
  calls.push_back("set_network_usage");
  network_usage_calls.push_back(kilobytes);
  return 0;
}
int FAKE_VM::write_floppy(const std::string& data) {
  calls.push_back("write_floppy");
  floppy_writes.push_back(data);
  return 0;
}
int FAKE_VM::lower_vm_process_priority() { return calls.push_back("lower_vm_process_priority"), 0; }
int FAKE_VM::reset_vm_process_priority() { return calls.push_back("reset_vm_process_priority"), 0; }
int FAKE_RUNTIME::reread_init_data(APP_INIT_DATA& copy) {
  ++rereads;
  copy = init_data;
  return 0;
}
int FAKE_RUNTIME::report_status(int other_pid, double cpu_time, double checkpoint_cpu_time,
                                double fraction_done, double bytes_sent, double bytes_received) {
  statuses.push_back({other_pid, cpu_time, checkpoint_cpu_time, fraction_done, bytes_sent, bytes_received});
  if (!report_results.empty()) {
    int r = report_results.front();
    report_results.pop_front();
    return r;
  }
  return report_result;
}
int FAKE_RUNTIME::send_trickle_up(const char* variety, const char* text) {
  trickles.emplace_back(variety, text);
  if (trickle_result) errno = trickle_errno;
  return trickle_result;
}
int FAKE_RUNTIME::upload_file(const char* name) {
  uploads.push_back(name);
  return upload_result;
}
