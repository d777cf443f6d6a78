// VirtualBox as the supervisor's HYPERVISOR: each operation carried out by
// the VM object (VBOX_BASE, driven through VBoxManage by
// vboxmanage::VBOX_VM), its int results turned into causes, its log checks
// gathered into one observation.
#ifndef VMC_VM_VBOX_VBOX_HYPERVISOR_H
#define VMC_VM_VBOX_VBOX_HYPERVISOR_H

#include <cstdint>
#include <memory>
#include <string>

#include "vm/hypervisor.h"
#include "vm/vbox_base.h"

class VBOX_HYPERVISOR : public HYPERVISOR {
 public:
  // Drives vm, which it owns, or one that outlives it.
  explicit VBOX_HYPERVISOR(std::unique_ptr<VBOX_BASE> vm);
  explicit VBOX_HYPERVISOR(VBOX_BASE& vm) : vm_(&vm) {}

  std::string name() const override { return "VirtualBox"; }
  HV_RESULT find(std::string& display) override;
  bool refused(std::string& log_text, std::string& reason) override;
  bool host_ready(std::string& message) override;
  void prepare(HV_SETUP& setup) override;
  std::string vm_name_of(const APP_INIT_DATA& aid, bool standalone) const override;
  HV_RESULT start(bool restore) override;
  bool start_began_vm() override;
  VM_OBSERVATION observe(bool log_state) override;
  VM_STATE state() const override { return vm_->state(); }
  void idle(double s) override;
  HV_RESULT pause() override;
  HV_RESULT resume() override;
  HV_RESULT checkpoint(double elapsed_time) override;
  HV_RESULT save_and_stop() override;
  HV_RESULT power_off() override;
  HV_RESULT remove() override;
  HV_RESULT remove_left() override;
  int pid() const override { return vm_->reportable_vm_pid(); }
  double cpu_time() override { return vm_->get_vm_cpu_time(); }
  unsigned long exit_code() override;
  bool network_bytes(double& sent, double& received) override;
  HV_RESULT set_network_access(bool enabled) override;
  void set_throttles(int cpu_percent, int network_kib_per_s) override;
  void set_low_priority(bool low) override;
  void write_floppy(const std::string& data) override { vm_->write_floppy(data); }
  int remote_desktop_port() const override { return vm_->rd_host_port; }
  int web_port() const override { return vm_->job.pf_host_port; }
  void dump_diagnostics(HV_DIAGNOSTICS what) override;
  bool answering() const override { return !vm_->stopped_answering(); }
  bool cut_by_request() const override { return vm_->cut_by_request(); }
  void job_finished() override;

  VBOX_BASE& vm() { return *vm_; }

 private:
  std::unique_ptr<VBOX_BASE> owned_;
  VBOX_BASE* vm_;
  bool paused_by_us_ = false;
  // The log's facts, found again only when the log's tail has changed.
  struct LOG_FACTS {
    int64_t position = -1;
    std::string log_tail;
    bool host_out_of_memory = false;
    bool guest_out_of_memory = false;
    bool acceleration_disabled = false;
    bool acceleration_unsupported = false;
    bool acceleration_in_use = false;
  } facts_;
};

#endif
