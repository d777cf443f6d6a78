/*
 * Plays the VM and the client runtime from values a test sets beforehand, and records what was
 * asked of them. VM operations log a name in calls, which called() and count() search, so a test
 * can check what ran and how often. The VM's condition lives in state_, which changes through
 * be(): by pause, resume, save_and_stop and power_off, by a look in observe(), or by a test
 * directly. The runtime half keeps status reports, trickles and uploads in lists of its own and
 * answers with preset codes.
 */
#include "supervisor/testing/fake_vm.h"

#include <algorithm>
#include <cerrno>

#include "lib/proc.h"

// Code 0 keeps the default cause; fake_locked maps to session_locked and any other nonzero code,
// such as -182, to other. A test that needs a different cause has to build the HV_RESULT itself.
HV_RESULT fake_result(int code) {
  HV_RESULT r;
  r.code = code;
  if (code != 0) r.cause = code == fake_locked ? HV_CAUSE::session_locked : HV_CAUSE::other;
  return r;
}

bool FAKE_VM::called(const std::string& op) const { return count(op) > 0; }
int FAKE_VM::count(const std::string& op) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), op));
}
// Only a test says that the VM ran; a look that finds it running does not.
void FAKE_VM::be(VM_CONDITION c, bool passed_running) {
  VM_STATE next = next_vm_state(state_, c, passed_running);
  // Replaces whatever next_vm_state() put there. Once a call has passed true, the flag stays set
  // through later calls.
  next.ran_since_start = state_.ran_since_start || passed_running;
  state_ = next;
}

HV_RESULT FAKE_VM::find(std::string& shown) {
  calls.push_back("find");
  shown = display;
  return fake_result(find_result);
}
bool FAKE_VM::refused(std::string& log_text, std::string& reason) {
  if (!refuse) return false;
  log_text = "The hypervisor's version is refused.";
  reason = "Refused version.";
  return true;
}
bool FAKE_VM::host_ready(std::string&) {
  calls.push_back("host_ready");
  return system_ready;
}
void FAKE_VM::prepare(HV_SETUP& s) {
  calls.push_back("prepare");
  setup = s;
  prepared = true;
  // The ports stay as the checkpoint gave them.
  web_host_port = s.job.pf_host_port;
  rd_host_port = s.remote_desktop_port;
}
std::string FAKE_VM::vm_name_of(const APP_INIT_DATA& aid, bool standalone) const {
  return standalone ? "fake_standalone" : std::string("fake_") + aid.result_name;
}
HV_RESULT FAKE_VM::start(bool restore) {
  calls.push_back("start");
  run_restore = restore;
  // A failed start leaves vm_pid alone, and even a successful one leaves state_ as it was: the VM
  // comes online through a later observe() or be().
  if (!start_result.failed()) vm_pid = 4242;
  return start_result;
}
bool FAKE_VM::start_began_vm() {
  calls.push_back("start_began_vm");
  // A state already online answers first and leaves vm_pid untouched; otherwise a nonzero
  // started_vm_pid, say 4343, is adopted as vm_pid.
  if (state_.online()) return true;
  if (started_vm_pid == 0) return false;
  vm_pid = started_vm_pid;
  return true;
}
VM_OBSERVATION FAKE_VM::observe(bool) {
  calls.push_back("observe");
  int r = 0;
  if (!poll_results.empty()) {
    r = poll_results.front();
    poll_results.pop_front();
  }
  // A failed look keeps the previous state. On a good one online_after_poll == false wins over a
  // suspension and gives off.
  if (r == 0) be(!online_after_poll ? VM_CONDITION::off : suspended() ? VM_CONDITION::paused : VM_CONDITION::running);
  // Runs after the default state is set, so a be() in the hook overrides it, and before the
  // observation is filled, so the caller sees the result. This look is already counted:
  // count("observe") is 1 on the first. The hook runs on failed looks too.
  if (on_poll) on_poll(*this);
  VM_OBSERVATION o;
  o.looked = r == 0;
  o.code = r;
  o.state = state_;
  o.paused_by_us = suspended();
  o.network_off = network_suspended;
  o.host_out_of_memory = host_oom;
  o.guest_out_of_memory = guest_oom;
  o.acceleration_disabled = ext_disabled;
  o.acceleration_unsupported = ext_unsupported;
  o.acceleration_in_use = ext_in_use;
  return o;
}
void FAKE_VM::idle(double s) { sleep_seconds(s); }
HV_RESULT FAKE_VM::pause() {
  calls.push_back("pause");
  // The attempt is logged either way, but the state moves only on success.
  if (pause_result == 0) be(VM_CONDITION::paused);
  return fake_result(pause_result);
}
HV_RESULT FAKE_VM::resume() {
  calls.push_back("resume");
  if (resume_result == 0) be(VM_CONDITION::running);
  return fake_result(resume_result);
}
HV_RESULT FAKE_VM::checkpoint(double elapsed_time) {
  calls.push_back("checkpoint");
  snapshot_times.push_back(elapsed_time);
  // Grows before on_snapshot runs, and also when snapshot_result is a failure.
  cpu_seconds += cpu_time_of_snapshot;
  if (on_snapshot) on_snapshot(*this);
  return fake_result(snapshot_result);
}
HV_RESULT FAKE_VM::save_and_stop() {
  calls.push_back("save_and_stop");
  be(VM_CONDITION::off);
  return HV_RESULT();
}
HV_RESULT FAKE_VM::power_off() {
  calls.push_back("power_off");
  be(VM_CONDITION::off);
  return HV_RESULT();
}
HV_RESULT FAKE_VM::remove() {
  calls.push_back("remove");
  return HV_RESULT();
}
HV_RESULT FAKE_VM::remove_left() {
  calls.push_back("remove_left");
  return fake_result(remove_left_result);
}
double FAKE_VM::cpu_time() {
  calls.push_back("cpu_time");
  return cpu_seconds;
}
unsigned long FAKE_VM::exit_code() {
  calls.push_back("exit_code");
  return vm_exit_code;
}
bool FAKE_VM::network_bytes(double& sent, double& received) {
  calls.push_back("network_bytes");
  // Each counter is written on its own result, so sent may be updated although the function
  // returns false.
  if (bytes_sent_result == 0) sent = bytes_sent;
  if (bytes_received_result == 0) received = bytes_received;
  return bytes_sent_result == 0 && bytes_received_result == 0;
}
HV_RESULT FAKE_VM::set_network_access(bool enabled) {
  calls.push_back(enabled ? "network_on" : "network_off");
  network_suspended = !enabled;
  return HV_RESULT();
}
void FAKE_VM::set_throttles(int cpu_percent, int network_kib_per_s) {
  calls.push_back("set_throttles");
  cpu_usage_calls.push_back(cpu_percent);
  // A negative rate is left out of the list, while the CPU percentage is recorded on each call.
  if (network_kib_per_s >= 0) network_usage_calls.push_back(network_kib_per_s);
}
void FAKE_VM::set_low_priority(bool low) { calls.push_back(low ? "low_priority" : "normal_priority"); }
void FAKE_VM::write_floppy(const std::string& data) {
  calls.push_back("write_floppy");
  floppy_writes.push_back(data);
}
void FAKE_VM::dump_diagnostics(HV_DIAGNOSTICS what) {
  switch (what) {
    case HV_DIAGNOSTICS::exit_code:
      calls.push_back("dump_exit_code");
      break;
    case HV_DIAGNOSTICS::service:
      calls.push_back("dump_service");
      break;
    case HV_DIAGNOSTICS::full:
      calls.push_back("dump_full");
      break;
    case HV_DIAGNOSTICS::screen:
      calls.push_back("dump_screen");
      break;
  }
}

int FAKE_RUNTIME::reread_init_data(APP_INIT_DATA& copy) {
  ++rereads;
  copy = init_data;
  return 0;
}
int FAKE_RUNTIME::report_status(int other_pid, double cpu_time, double checkpoint_cpu_time,
                                double fraction_done, double bytes_sent, double bytes_received) {
  statuses.push_back({other_pid, cpu_time, checkpoint_cpu_time, fraction_done, bytes_sent, bytes_received});
  // Queued results are used up first, one per report; after that report_result answers. The report
  // is recorded even when the answer is a failure.
  if (!report_results.empty()) {
    int r = report_results.front();
    report_results.pop_front();
    return r;
  }
  return report_result;
}
int FAKE_RUNTIME::send_trickle_up(const char* variety, const char* text) {
  trickles.emplace_back(variety, text);
  // Set after the list insertion, whose allocation could otherwise change errno before the caller
  // reads it.
  if (trickle_result) errno = trickle_errno;
  return trickle_result;
}
int FAKE_RUNTIME::upload_file(const char* name) {
  uploads.push_back(name);
  return upload_result;
}
