// Test doubles for the supervisor: a hypervisor whose operations are
// scripted and recorded, and a client runtime that records what is sent and
// lets a test set the status flags.
#ifndef VMC_SUPERVISOR_TESTING_FAKE_VM_H
#define VMC_SUPERVISOR_TESTING_FAKE_VM_H

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime_port.h"
#include "vm/hypervisor.h"

class FAKE_VM : public HYPERVISOR {
 public:
  // Every operation called, in order, e.g. "observe", "pause", "checkpoint".
  std::vector<std::string> calls;
  bool called(const std::string& op) const;
  int count(const std::string& op) const;
  // Puts the VM in condition c, as a look would find it.
  void be(VM_CONDITION c, bool passed_running = false);
  bool online() const { return state_.online(); }
  bool suspended() const { return state_.condition == VM_CONDITION::paused; }

  // Scripted answers.
  int find_result = 0;
  std::string display;  // what find shows
  bool refuse = false;  // the hypervisor's version is refused
  bool system_ready = true;
  HV_RESULT start_result;
  std::deque<int> poll_results;           // then 0
  std::function<void(FAKE_VM&)> on_poll;  // e.g. change online, advance a clock
  std::function<void(FAKE_VM&)> on_snapshot;  // e.g. the client's request meanwhile
  bool online_after_poll = true;
  int pause_result = 0, resume_result = 0, snapshot_result = 0;
  unsigned long vm_exit_code = 0;
  double cpu_seconds = 0;
  double cpu_time_of_snapshot = 0;  // what taking a snapshot adds to cpu_seconds
  int bytes_sent_result = 0, bytes_received_result = 0;
  double bytes_sent = 0, bytes_received = 0;
  bool ext_disabled = false, ext_unsupported = false, ext_in_use = false;
  bool host_oom = false, guest_oom = false;
  bool run_restore = false;
  int started_vm_pid = 0;      // what start_began_vm finds
  int remove_left_result = 0;  // what remove_left gives
  bool unanswered = false;     // the hypervisor gave no answer in time
  bool network_suspended = false;
  int vm_pid = 0;
  int rd_host_port = 0;
  int web_host_port = 0;
  std::vector<int> cpu_usage_calls, network_usage_calls;
  std::vector<std::string> floppy_writes;
  std::vector<double> snapshot_times;
  HV_SETUP setup;  // what prepare was given
  bool prepared = false;

  std::string name() const override { return "The hypervisor"; }
  HV_RESULT find(std::string& shown) override;
  bool refused(std::string& log_text, std::string& reason) override;
  bool host_ready(std::string& message) override;
  void prepare(HV_SETUP& s) override;
  std::string vm_name_of(const APP_INIT_DATA& aid, bool standalone) const override;
  HV_RESULT start(bool restore) override;
  bool start_began_vm() override;
  VM_OBSERVATION observe(bool log_state) override;
  VM_STATE state() const override { return state_; }
  void idle(double s) override;
  HV_RESULT pause() override;
  HV_RESULT resume() override;
  HV_RESULT checkpoint(double elapsed_time) override;
  HV_RESULT save_and_stop() override;
  HV_RESULT power_off() override;
  HV_RESULT remove() override;
  HV_RESULT remove_left() override;
  int pid() const override { return vm_pid; }
  double cpu_time() override;
  unsigned long exit_code() override;
  bool network_bytes(double& sent, double& received) override;
  HV_RESULT set_network_access(bool enabled) override;
  void set_throttles(int cpu_percent, int network_kib_per_s) override;
  void set_low_priority(bool low) override;
  void write_floppy(const std::string& data) override;
  int remote_desktop_port() const override { return rd_host_port; }
  int web_port() const override { return web_host_port; }
  void dump_diagnostics(HV_DIAGNOSTICS what) override;
  bool answering() const override { return !unanswered; }
  bool cut_by_request() const override { return false; }
  void job_finished() override { calls.push_back("job_finished"); }

 private:
  VM_STATE state_;
};

// The fake's result codes: 0 is none, fake_locked a session another holds,
// any other a failure of no cause of its own.
const int fake_locked = -7;
HV_RESULT fake_result(int code);

// The arguments of one report_status call, which fills this by position. Five of the fields are
// doubles, so reordering them would swap values without a compile error.
struct STATUS_CALL {
  int other_pid;
  double cpu_time, checkpoint_cpu_time, fraction_done, bytes_sent, bytes_received;
};

class FAKE_RUNTIME : public RUNTIME_PORT {
 public:
  // status() returns a reference to this, so a test can change the flags in the middle of a run,
  // and writes made through that reference show here.
  QUIRN_STATUS flags{};
  bool standalone = false;
  APP_INIT_DATA init_data;  // what a re-read yields
  int rereads = 0;
  std::vector<STATUS_CALL> statuses;
  int report_result = 0;
  // Used up one per report: with 5 queued and report_result 0, the first report returns 5 and
  // later ones 0.
  std::deque<int> report_results;  // then report_result
  int graphics_writes = 0;
  // checkpoint_done() does not clear this, so a checkpoint stays due until the test resets it.
  bool due = false;  // checkpoint_due answer
  int checkpoints_done = 0;
  std::vector<std::pair<std::string, std::string>> trickles;
  int trickle_result = 0;
  // Copied to errno only when trickle_result is non-zero; a successful send leaves errno alone.
  int trickle_errno = 0;  // errno after a failed send
  std::vector<std::string> uploads;
  int upload_result = 0;
  std::optional<int> upload_status;  // none: no status reported yet
  std::vector<std::string> web_urls, desktop_addrs;

  QUIRN_STATUS& status() override { return flags; }
  bool standalone_mode() override { return standalone; }
  void copy_init_data(APP_INIT_DATA& copy) override { copy = init_data; }
  int reread_init_data(APP_INIT_DATA& copy) override;
  int report_status(int other_pid, double cpu_time, double checkpoint_cpu_time, double fraction_done,
                    double bytes_sent, double bytes_received) override;
  int write_graphics_status(double, double, double) override { return ++graphics_writes, 0; }
  bool checkpoint_due() override { return due; }
  int checkpoint_done() override { return ++checkpoints_done, 0; }
  int send_trickle_up(const char* variety, const char* text) override;
  int upload_file(const char* name) override;
  bool upload_file_status(const char*, int& status) override {
    if (upload_status) status = *upload_status;
    return upload_status.has_value();
  }
  void set_web_graphics_url(const char* url) override { web_urls.push_back(url); }
  void set_remote_desktop_addr(const char* addr) override { desktop_addrs.push_back(addr); }
};

#endif
