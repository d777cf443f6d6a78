// The VM object: everything the program knows about the job's virtual machine
// (names of the VM and its media, the VirtualBox installation, the VM's one
// state value, its process id, log positions) with the parsed job description, and
// every VirtualBox action as a virtual operation. VBOX_BASE holds the fields
// and the operations that do not depend on how VirtualBox is driven;
// vboxmanage::VBOX_VM (vm/vbox/vbox_vm.h) drives it through VBoxManage. The
// operations are listed in their slot order and implemented in the unit of
// their concern: creation, lifecycle, monitoring, host checks, controls, all
// in vm/vbox/. The supervisor sees none of it: VBOX_HYPERVISOR
// (vm/vbox/vbox_hypervisor.h) puts it behind vm/hypervisor.h.
// Every operation runs on the supervisor's thread.
#ifndef VMC_VM_VBOX_BASE_H
#define VMC_VM_VBOX_BASE_H

#include <cstdint>
#include <memory>
#include <string>

#include "jobfiles/vbox_job.h"
#include "lib/proc.h"
#include "runtime/runtime_port.h"
#include "vm/vbox/monitoring.h"
#include "vm/vm_state.h"

namespace FloppyIONS {
class FloppyIO;
}

// Time stamp of a guest log line: hours, minutes, seconds, fraction.
struct GUEST_LOG_TIME {
  int32_t hours = 0;
  int32_t minutes = 0;
  int32_t seconds = 0;
  int32_t fraction = 0;
};

// Result of run when the client asked the job to stop (or is gone).
const int vm_run_stop_requested = -1000;

class VBOX_BASE {
 public:
  VBOX_JOB job;
  std::string virtualbox_home_directory;
  std::string virtualbox_scratch_directory;
  std::string virtualbox_install_directory;
  std::string virtualbox_guest_additions;
  std::string virtualbox_version_raw;
  std::string virtualbox_version_display;
  std::unique_ptr<FloppyIONS::FloppyIO> floppy;
  // The last tail (at most 8192 bytes) of this run's VBox.log, kept current
  // by poll; searched by the log checks.
  std::string vm_log;
  GUEST_LOG_TIME last_guest_log_time;
  std::string vm_master_name;
  std::string vm_master_description;
  std::string vm_name;
  std::string vm_cpu_count;
  std::string image_filename;
  std::string iso_image_filename;
  std::string cache_disk_filename;
  std::string floppy_image_filename;
  double vm_cpu_time = 0;
  bool network_suspended = false;
  bool vm_pid_valid = false;
  bool register_only = false;
  // The last register_vm failed on the settings file itself (damaged, not
  // readable), not on VirtualBox's state.
  bool settings_file_rejected = false;
  // The settings file ("CfgFile") of the VM that is_registered found; empty
  // when VirtualBox did not say.
  std::string registered_settings_file;
  // What the last start's failed startvm said; "" after one that did not fail.
  std::string start_error;
  int32_t rd_host_port = 0;
  bool headless = true;
  int64_t vm_log_position = 0;
  bool relay_guest_log = false;  // set by start: an earlier run's guest lines are not relayed
  VM_LOG_READER vm_log_reader;
  int32_t vm_pid = 0;
  // The VM process itself, held from the moment its pid is read; nothing is
  // signalled, reniced or counted through the bare number.
  PROCESS_HANDLE vm_process;
  // Boot clock ticks when the last start began: a process older than that
  // is not this start's VM process. 0 until a start began.
  long long vm_process_started_after = 0;
  // The machine's UUID, as VirtualBox last gave it; "" until it did.
  std::string vm_uuid;

  // The client runtime: the init data, and the requests that cut a long
  // wait short.
  RUNTIME_PORT& runtime;

  explicit VBOX_BASE(RUNTIME_PORT& runtime);
  virtual ~VBOX_BASE();
  VBOX_BASE(const VBOX_BASE&) = delete;
  VBOX_BASE& operator=(const VBOX_BASE&) = delete;

  // The VM's settings file in the slot directory: NAME/NAME.vbox.
  std::string vm_settings_file();
  // The VM process's pid for the client: vm_pid, or 0 when the process held
  // for it is known to have ended or not to be this VM's.
  int reportable_vm_pid() const { return vm_pid != 0 && vm_process.pid == vm_pid && vm_process.ended ? 0 : vm_pid; }
  // This VM's UUID: its settings file's in the slot, else vm_uuid.
  std::string known_vm_uuid();
  // Whether vm_process, held for the pid that the VM log names (its
  // first part in log_header), is this VM's: its command line names the VM
  // (or its UUID), and, before any start of this run, it started no later
  // than that log was opened. why says what failed.
  bool is_this_vms_process(const std::string& log_header, std::string& why);

  const VM_STATE& state() const { return state_; }
  // In "starting": online (it has a process to stop), not powered up.
  bool starting() const { return state_.starting(); }
  bool ran_since_start() const { return state_.ran_since_start; }

  virtual int initialize() = 0;
  virtual int create_vm() = 0;
  virtual int register_vm() = 0;
  virtual int deregister_vm(bool delete_media) = 0;
  virtual int deregister_stale_vm() = 0;
  virtual int poll(bool log_state) = 0;
  virtual int poll_showvminfo(bool log_state) = 0;
  virtual int start() = 0;
  virtual int stop() = 0;
  virtual int poweroff() = 0;
  virtual int pause() = 0;
  virtual int resume() = 0;
  virtual int capture_screenshot() = 0;
  virtual int create_snapshot(double elapsed_time) = 0;
  virtual int cleanup_snapshots(bool delete_active) = 0;
  virtual int restore_snapshot() = 0;
  virtual int run(bool do_restore_snapshot);
  virtual void cleanup();
  // cleanup of a VM that an earlier run of this job left (a decided end's):
  // VirtualBox asked for it as a start asks, powered off when it runs, then
  // removed with its media. 0 once VirtualBox no longer knows it, else why.
  virtual int remove_left_vm();
  virtual void dump_hypervisor_logs(bool include_logs);
  // The end of VirtualBox's service log alone, as dump_hypervisor_logs
  // shows it, for an end after VirtualBox failed.
  virtual void dump_service_log();
  virtual void periodic_report() = 0;
  virtual void dump_guest_log_entries();
  virtual int dump_screenshot();
  // The state the VM log's new lines end in (parse_error when the log can't
  // be read); passed_running tells whether they showed the VM running on
  // the way. Asking changes nothing but the log's read position.
  virtual std::string read_vm_log_state(bool& passed_running);
  std::string read_vm_log_state() {
    bool passed_running = false;
    return read_vm_log_state(passed_running);
  }
  virtual int is_registered() = 0;
  virtual bool is_system_ready(std::string& message) = 0;
  virtual bool is_vm_settings_file_present();
  virtual bool is_disk_image_registered() = 0;
  virtual bool is_extpack_installed() = 0;
  virtual bool log_reports_vm_extensions_disabled();
  virtual bool log_reports_vm_extensions_in_use();
  virtual bool log_reports_vm_extensions_unsupported();
  virtual bool log_reports_power_up_failure();
  virtual bool log_reports_host_out_of_memory();
  virtual bool log_reports_out_of_memory_exit();
  virtual bool is_virtualbox_version_newer(int major, int minor, int release);
  virtual int get_guest_additions(std::string& path) = 0;
  virtual bool get_slot_directory(std::string& dir);
  virtual int get_default_network_interface(std::string& name) = 0;
  virtual int get_network_bytes_sent(double& bytes) = 0;
  virtual int get_network_bytes_received(double& bytes) = 0;
  virtual int get_vm_process_id() = 0;
  virtual int get_vm_exit_code(unsigned long& exit_code) = 0;
  virtual double get_vm_cpu_time() = 0;
  virtual int get_system_log(std::string& log, bool tail_only, unsigned int tail_size);
  virtual int get_vm_log(std::string& log, bool tail_only, unsigned int tail_size);
  virtual int get_trace_log(std::string& log, bool tail_only, unsigned int tail_size);
  virtual int get_startup_log(std::string& log, bool tail_only, unsigned int tail_size);
  virtual int set_network_access(bool enabled) = 0;
  virtual int set_cpu_usage(int percent) = 0;
  virtual int set_network_usage(int kilobytes) = 0;
  virtual int read_floppy(std::string& data);
  virtual int write_floppy(const std::string& data);
  virtual int lower_vm_process_priority() = 0;
  virtual int reset_vm_process_priority() = 0;
  virtual int launch_auxiliary_process();
  virtual int launch_vm_process();
  // The VM process of a start that VirtualBox stopped answering, as its log
  // names it: 0 with vm_pid set, or -161 when the log names none that runs
  // as a VM (a number of an older log, or one the system gave another
  // program since, is not taken).
  virtual int find_started_vm_process();
  // The hypervisor's tool has stopped answering: nothing more is asked of it.
  virtual bool stopped_answering() const { return false; }
  // A tool run was cut short because the job was asked to end.
  virtual bool cut_by_request() const { return false; }
  // The job's least time limit for one tool run (vboxmanage_timeout).
  virtual void raise_time_limits(double seconds) { (void)seconds; }

 protected:
  // The two first steps of run.
  int registration(int& failed);
  int register_or_create(bool& created);
  // The one writer of the VM's state: polls, start, pause and resume come
  // here.
  void set_state(const VM_STATE& next);
  // The slot number of the init data.
  int slot_number();
  // Finds the new lines of VBox.log from vm_log_position, keeping the last
  // 8192 bytes read in vm_log. False when the log cannot be opened or
  // positioned. passed_running as read_vm_log_state's.
  bool scan_vm_log(std::string& state, bool& passed_running);

 private:
  friend struct VM_TEST;  // sets up the state a test begins with
  VM_STATE state_;
};

#endif
