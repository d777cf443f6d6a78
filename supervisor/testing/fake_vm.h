// Test doubles for the supervisor: a VM object whose VirtualBox operations
// are scripted and recorded, and a client runtime that records what is sent
// and lets a test set the status flags.
#ifndef VMC_SUPERVISOR_TESTING_FAKE_VM_H
#define VMC_SUPERVISOR_TESTING_FAKE_VM_H

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/runtime_port.h"
#include "vm/vbox_base.h"

class FAKE_VM : public VBOX_BASE {
 public:
  FAKE_VM();
  // Every operation called, in order, e.g. "poll", "pause", "create_snapshot".
  std::vector<std::string> calls;
  bool called(const std::string& op) const;
  int count(const std::string& op) const;
  // Puts the VM in condition c, as a poll would find it.
  void be(VM_CONDITION c, bool passed_running = false);

  // Scripted answers.
  int initialize_result = 0;
  bool system_ready = true;
  int run_result = 0;
  std::deque<int> poll_results;      // then 0
  std::function<void(FAKE_VM&)> on_poll;  // e.g. change online, advance a clock
  std::function<void(FAKE_VM&)> on_snapshot;  // e.g. the client's request meanwhile
  bool online_after_poll = true;
  int pause_result = 0, resume_result = 0, snapshot_result = 0;
  unsigned long exit_code = 0;
  double cpu_time = 0;
  double cpu_time_of_snapshot = 0;  // what taking a snapshot adds to cpu_time
  int bytes_sent_result = 0, bytes_received_result = 0;
  double bytes_sent = 0, bytes_received = 0;
  bool ext_disabled = false, ext_unsupported = false, ext_in_use = false;
  bool host_oom = false, guest_oom = false;
  bool run_restore = false;
  int started_vm_pid = 0;  // what find_started_vm_process finds
  int remove_left_result = 0;  // what remove_left_vm gives
  bool unanswered = false;  // VirtualBox gave no answer in time
  std::vector<int> cpu_usage_calls, network_usage_calls;
  std::vector<std::string> floppy_writes;
  std::vector<double> snapshot_times;
  std::vector<bool> dump_calls;

  int initialize() override;
  int create_vm() override;
  int register_vm() override;
  int deregister_vm(bool delete_media) override;
  int deregister_stale_vm() override;
  int poll(bool log_state) override;
  int poll_showvminfo(bool log_state) override;
  int start() override;
  int stop() override;
  int poweroff() override;
  int pause() override;
  int resume() override;
  int capture_screenshot() override;
  int create_snapshot(double elapsed_time) override;
  int cleanup_snapshots(bool delete_active) override;
  int restore_snapshot() override;
  int run(bool do_restore_snapshot) override;
  void cleanup() override;
  int remove_left_vm() override;
  void dump_hypervisor_logs(bool include_logs) override;
  void dump_service_log() override;
  void periodic_report() override;
  int is_registered() override;
  bool is_system_ready(std::string& message) override;
  bool is_disk_image_registered() override;
  bool is_extpack_installed() override;
  bool log_reports_vm_extensions_disabled() override;
  bool log_reports_vm_extensions_in_use() override;
  bool log_reports_vm_extensions_unsupported() override;
  bool log_reports_host_out_of_memory() override;
  bool log_reports_out_of_memory_exit() override;
  int get_guest_additions(std::string& path) override;
  int get_default_network_interface(std::string& name) override;
  int get_network_bytes_sent(double& bytes) override;
  int get_network_bytes_received(double& bytes) override;
  int get_vm_process_id() override;
  int find_started_vm_process() override;
  int get_vm_exit_code(unsigned long& code) override;
  double get_vm_cpu_time() override;
  int set_network_access(bool enabled) override;
  bool stopped_answering() const override { return unanswered; }
  int set_cpu_usage(int percent) override;
  int set_network_usage(int kilobytes) override;
  int write_floppy(const std::string& data) override;
  int lower_vm_process_priority() override;
  int reset_vm_process_priority() override;
};

struct STATUS_CALL {
  int other_pid;
  double cpu_time, checkpoint_cpu_time, fraction_done, bytes_sent, bytes_received;
};

class FAKE_RUNTIME : public RUNTIME_PORT {
 public:
  QUIRN_STATUS flags{};
  bool standalone = false;
  APP_INIT_DATA init_data;  // what a re-read yields
  int rereads = 0;
  std::vector<STATUS_CALL> statuses;
  int report_result = 0;
  std::deque<int> report_results;  // then report_result
  int graphics_writes = 0;
  bool due = false;  // checkpoint_due answer
  int checkpoints_done = 0;
  std::vector<std::pair<std::string, std::string>> trickles;
  int trickle_result = 0;
  int trickle_errno = 0;  // errno after a failed send
  std::vector<std::string> uploads;
  int upload_result = 0;
  std::optional<int> upload_status;  // none: no status reported yet
  std::vector<std::string> web_urls, desktop_addrs;

  QUIRN_STATUS& status() override { return flags; }
  bool standalone_mode() override { return standalone; }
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
