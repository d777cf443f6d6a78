/*
 * Carries out the supervisor's operations by calling the VM object and turning its int results
 * into HV_RESULT through hv_result. prepare copies the setup into the VM object and so comes
 * before start, which runs with those names and limits. observe polls the VM's log and gathers
 * state and log facts into one answer. Two things are remembered between calls: whether this
 * object paused the VM, and what the last scanned log text said.
 */
#include "vm/vbox/vbox_hypervisor.h"

#include <utility>

#include "lib/log_line.h"
#include "vm/vbox/choices.h"
#include "vm/vbox/monitoring.h"

// owned_ is declared before vm_ and so is initialized first; vm_ must take its pointer from
// owned_, as the parameter is null after the move.
VBOX_HYPERVISOR::VBOX_HYPERVISOR(std::unique_ptr<VBOX_BASE> vm) : owned_(std::move(vm)), vm_(owned_.get()) {}

HV_RESULT VBOX_HYPERVISOR::find(std::string& display) {
  HV_RESULT r = hv_result(vm_->initialize());
  display = vm_->virtualbox_version_display;
  return r;
}

bool VBOX_HYPERVISOR::refused(std::string& log_text, std::string& reason) {
  return version_refused(*vm_, log_text, reason);
}

bool VBOX_HYPERVISOR::host_ready(std::string& message) {
  bool ready = vm_->is_system_ready(message);
  if (!ready && !vm_->stopped_answering()) log_line("ERROR: VBoxManage list hostinfo failed");
  return ready;
}

void VBOX_HYPERVISOR::prepare(HV_SETUP& setup) {
  VBOX_BASE& vm = *vm_;
  vm.job = setup.job;
  // Zero means no override: a job of 512 MB stays at 512, while a setup value of 2048 replaces it.
  if (setup.memory_mb != 0) vm.job.memory_size_mb = setup.memory_mb;
  vm.raise_time_limits(setup.tool_time_limit);
  vm.register_only = setup.register_only;
  vm.headless = setup.headless;
  choose_vm_names(vm, setup.aid, setup.standalone, setup.vm_image_number);
  // nthreads may be lowered here for the caller too: 40 threads become 32 when the processor limit
  // applies.
  vm.vm_cpu_count = choose_cpu_count(setup.aid.ncpus, setup.nthreads);
  vm.rd_host_port = setup.remote_desktop_port;
}

std::string VBOX_HYPERVISOR::vm_name_of(const APP_INIT_DATA& aid, bool standalone) const {
  return vm_master_name_of(aid, standalone);
}

HV_RESULT VBOX_HYPERVISOR::start(bool restore) {
  paused_by_us_ = false;
  // Words left from an earlier start would otherwise give this one a wrong cause.
  vm_->start_error.clear();
  HV_RESULT r = hv_result(vm_->run(restore));
  // A power-up the host refused is known by the words startvm failed with.
  if (r.cause == HV_CAUSE::other) {
    // Only the catch-all cause is refined; a more exact one from hv_result stands, and text that
    // matches no known refusal leaves it as it was.
    HV_CAUSE refusal = vbox_host_refusal(vm_->start_error);
    if (refusal != HV_CAUSE::none) r.cause = refusal;
  }
  return r;
}

// With VirtualBox no longer answering, only the VM's log can tell whether
// its process runs.
bool VBOX_HYPERVISOR::start_began_vm() {
  VBOX_BASE& vm = *vm_;
  if (vm.stopped_answering()) return vm.find_started_vm_process() == 0;
  bool start_ran = vm.vm_process_started_after != 0;
  // The process search is made only when the state is not online and a start has set its time.
  return vm.state().online() || (start_ran && vm.find_started_vm_process() == 0);
}

VM_OBSERVATION VBOX_HYPERVISOR::observe(bool log_state) {
  VBOX_BASE& vm = *vm_;
  VM_OBSERVATION o;
  int r = vm.poll(log_state);
  o.looked = r == 0;
  o.code = r;
  o.state = vm.state();
  // Dropped as soon as the VM is seen in another condition, so that a later pause made by someone
  // else is not taken for ours.
  if (o.state.condition != VM_CONDITION::paused) paused_by_us_ = false;
  o.paused_by_us = paused_by_us_;
  o.network_off = vm.network_suspended;
  // The five scans are repeated only when the log text differs from the last one scanned. The
  // position starts at -1, so the first look scans even an empty log.
  if (facts_.position < 0 || facts_.log_tail != vm.vm_log) {
    facts_.position = 0;
    facts_.log_tail = vm.vm_log;
    facts_.host_out_of_memory = vm.log_reports_host_out_of_memory();
    facts_.guest_out_of_memory = vm.log_reports_out_of_memory_exit();
    facts_.acceleration_disabled = vm.log_reports_vm_extensions_disabled();
    facts_.acceleration_unsupported = vm.log_reports_vm_extensions_unsupported();
    facts_.acceleration_in_use = vm.log_reports_vm_extensions_in_use();
  }
  o.host_out_of_memory = facts_.host_out_of_memory;
  o.guest_out_of_memory = facts_.guest_out_of_memory;
  o.acceleration_disabled = facts_.acceleration_disabled;
  o.acceleration_unsupported = facts_.acceleration_unsupported;
  o.acceleration_in_use = facts_.acceleration_in_use;
  return o;
}

void VBOX_HYPERVISOR::idle(double s) { sleep_watching_vm(*vm_, s); }

HV_RESULT VBOX_HYPERVISOR::pause() {
  HV_RESULT r = hv_result(vm_->pause());
  if (!r.failed()) paused_by_us_ = true;
  return r;
}

HV_RESULT VBOX_HYPERVISOR::resume() {
  HV_RESULT r = hv_result(vm_->resume());
  if (!r.failed()) paused_by_us_ = false;
  return r;
}

HV_RESULT VBOX_HYPERVISOR::checkpoint(double elapsed_time) { return hv_result(vm_->create_snapshot(elapsed_time)); }
HV_RESULT VBOX_HYPERVISOR::save_and_stop() { return hv_result(vm_->stop()); }
HV_RESULT VBOX_HYPERVISOR::power_off() { return hv_result(vm_->poweroff()); }

HV_RESULT VBOX_HYPERVISOR::remove() {
  vm_->cleanup();
  return HV_RESULT();
}

HV_RESULT VBOX_HYPERVISOR::remove_left() { return hv_result(vm_->remove_left_vm()); }

unsigned long VBOX_HYPERVISOR::exit_code() {
  unsigned long code = 0;
  vm_->get_vm_exit_code(code);
  return code;
}

// The two counts are read independently: if only the received count fails, sent is still updated,
// received keeps its old value and the result is false.
bool VBOX_HYPERVISOR::network_bytes(double& sent, double& received) {
  double bytes = 0;
  bool read = true;
  if (vm_->get_network_bytes_sent(bytes) == 0)
    sent = bytes;
  else
    read = false;
  bytes = 0;
  if (vm_->get_network_bytes_received(bytes) == 0)
    received = bytes;
  else
    read = false;
  return read;
}

HV_RESULT VBOX_HYPERVISOR::set_network_access(bool enabled) { return hv_result(vm_->set_network_access(enabled)); }

void VBOX_HYPERVISOR::set_throttles(int cpu_percent, int network_kib_per_s) {
  vm_->set_cpu_usage(cpu_percent);
  // A negative limit leaves the network setting alone, while 0 is passed on.
  if (network_kib_per_s >= 0) vm_->set_network_usage(network_kib_per_s);
}

void VBOX_HYPERVISOR::set_low_priority(bool low) {
  if (low)
    vm_->lower_vm_process_priority();
  else
    vm_->reset_vm_process_priority();
}

void VBOX_HYPERVISOR::dump_diagnostics(HV_DIAGNOSTICS what) {
  switch (what) {
    case HV_DIAGNOSTICS::exit_code:
      vm_->dump_hypervisor_logs(false);
      break;
    case HV_DIAGNOSTICS::service:
      vm_->dump_service_log();
      break;
    case HV_DIAGNOSTICS::full:
      vm_->dump_hypervisor_logs(true);
      break;
    case HV_DIAGNOSTICS::screen:
      vm_->capture_screenshot();
      break;
  }
}

void VBOX_HYPERVISOR::job_finished() { forget_unfinished_vm(); }
