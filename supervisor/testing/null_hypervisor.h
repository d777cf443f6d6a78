// A hypervisor that does nothing and fails nothing: each look finds the VM
// as it was, every command succeeds at once, the wait sleeps on the clock. A
// test's stand-in overrides only what its case is about.
#ifndef VMC_SUPERVISOR_TESTING_NULL_HYPERVISOR_H
#define VMC_SUPERVISOR_TESTING_NULL_HYPERVISOR_H

#include <string>

#include "lib/proc.h"
#include "vm/hypervisor.h"

class NULL_HYPERVISOR : public HYPERVISOR {
 public:
  std::string name() const override { return "The stand-in"; }
  HV_RESULT find(std::string&) override { return HV_RESULT(); }
  bool refused(std::string&, std::string&) override { return false; }
  bool host_ready(std::string&) override { return true; }
  void prepare(HV_SETUP&) override {}
  std::string vm_name_of(const APP_INIT_DATA&, bool) const override { return "stand_in"; }
  HV_RESULT start(bool) override { return HV_RESULT(); }
  bool start_began_vm() override { return false; }
  VM_OBSERVATION observe(bool) override {
    VM_OBSERVATION o;
    o.state = state();
    return o;
  }
  VM_STATE state() const override { return VM_STATE(); }
  void idle(double s) override { sleep_seconds(s); }
  HV_RESULT pause() override { return HV_RESULT(); }
  HV_RESULT resume() override { return HV_RESULT(); }
  HV_RESULT checkpoint(double) override { return HV_RESULT(); }
  HV_RESULT save_and_stop() override { return HV_RESULT(); }
  HV_RESULT power_off() override { return HV_RESULT(); }
  HV_RESULT remove() override { return HV_RESULT(); }
  HV_RESULT remove_left() override { return HV_RESULT(); }
  int pid() const override { return 0; }
  double cpu_time() override { return 0; }
  unsigned long exit_code() override { return 0; }
  bool network_bytes(double&, double&) override { return false; }
  HV_RESULT set_network_access(bool) override { return HV_RESULT(); }
  void set_throttles(int, int) override {}
  void set_low_priority(bool) override {}
  void write_floppy(const std::string&) override {}
  int remote_desktop_port() const override { return 0; }
  int web_port() const override { return 0; }
  void dump_diagnostics(HV_DIAGNOSTICS) override {}
  bool answering() const override { return true; }
  bool cut_by_request() const override { return false; }
  void job_finished() override {}
};

#endif
