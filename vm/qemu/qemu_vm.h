// The job's VM run by QEMU behind the HYPERVISOR interface. The job's disk
// is a qcow2 overlay in the slot over the job's base image, which stays
// read-only and may be shared by every job of the host; checkpoints are
// internal snapshots of the overlay, restored by starting a new QEMU from
// one; a quit that keeps the VM saves its whole state into a file of the
// slot, taken in by the next start. QEMU runs as a process of its own, held
// by a pidfd from its start; the backend learns of its changes from the
// events on the QMP socket it keeps open, and asks QEMU's run status only
// when an event or the keep-alive's deadline calls for it. Every file the
// VM has in the slot begins with "qemu_".
#ifndef VMC_VM_QEMU_QEMU_VM_H
#define VMC_VM_QEMU_QEMU_VM_H

#include <memory>
#include <string>
#include <vector>

#include "jobfiles/vbox_job.h"
#include "lib/proc.h"
#include "vm/hypervisor.h"
#include "vm/qemu/qemu_accel.h"
#include "vm/qemu/qemu_command_line.h"
#include "vm/qemu/qemu_view.h"
#include "vm/qemu/qmp.h"

namespace FloppyIONS {
class FloppyIO;
}

// The VM's files in the slot.
const char qemu_overlay_filename[] = "qemu_overlay.qcow2";
const char qemu_socket_filename[] = "qemu_qmp.sock";
const char qemu_pid_filename[] = "qemu.pid";
const char qemu_output_filename[] = "qemu_output.txt";
const char qemu_console_filename[] = "qemu_console.log";
const char qemu_saved_state_filename[] = "qemu_saved_state";
const char qemu_screendump_filename[] = "qemu_screendump.ppm";
// The name of the shared folder's 9p export, which the guest mounts.
const char qemu_shared_tag[] = "shared";
// A checkpoint's snapshot is this followed by the elapsed seconds.
const char qemu_snapshot_prefix[] = "quirn_";

struct QEMU_VM_INPUT {
  std::string slot;  // the slot directory, absolute
  VBOX_JOB job;
  std::string qemu_program = "qemu-system-x86_64";
  std::string qemu_img = "qemu-img";
  QEMU_ACCEL_CHOICE accel;     // host_qemu_accel() for a real run
  int host_cpus = 1;           // the most CPUs the VM may have
  // Seconds for QEMU's QMP socket to answer after its start; for a state
  // change (a snapshot, a save, a quit) to be done.
  double start_time_limit = 60;
  double change_time_limit = 600;
  double question_time_limit = 10;  // a question or a pause
  // Seconds for the refusals of a snapshot or a save while the guest has
  // its folder mounted to pass.
  double mounted_folder_patience = 60;
};

// What start() will run: the overlay's qemu-img line when it is still to be
// made, the QEMU command line, and the QMP steps that follow, for the log
// and for vmcarrier-check. -178 with why for a job QEMU can't run.
struct QEMU_START_PLAN {
  std::string base_image;  // absolute, its soft link resolved
  std::vector<std::string> create_overlay;  // empty when the overlay exists
  QEMU_VM_CONFIG config;
  std::vector<std::string> command_line;
  std::vector<std::string> qmp_steps;
  std::string why;  // the failure's reason
};
// floppy names the floppy channel's image in the slot ("" for none).
int qemu_start_plan(const QEMU_VM_INPUT& in, const std::string& vm_name, int memory_mb, int cpus,
                    const std::string& floppy, const std::string& loadvm, bool incoming, QEMU_START_PLAN& plan);

// The QMP steps of the other operations, as the log and vmcarrier-check
// show them.
std::vector<std::string> qemu_checkpoint_steps();
std::vector<std::string> qemu_save_steps();
std::vector<std::string> qemu_power_off_steps();

// The name of the last checkpoint snapshot in qemu-img's JSON answer about
// the overlay; "" when it has none.
std::string last_checkpoint_snapshot(const JSON_VALUE& image_info);
// The checkpoint snapshots of query-block's answer, in QEMU's order.
std::vector<std::string> checkpoint_snapshots(const JSON_VALUE& query_block);

// What QEMU's own output tells of a failed start.
struct QEMU_FAILURE_FACTS {
  bool no_memory = false;               // it could not get the guest's memory
  bool acceleration_unsupported = false;  // KVM asked for, but none
  bool acceleration_in_use = false;     // another hypervisor holds it
};
QEMU_FAILURE_FACTS qemu_failure_facts(const std::string& output);
// A guest that panicked for want of memory says so on its console.
bool console_shows_guest_out_of_memory(const std::string& console);

class QEMU_VM : public HYPERVISOR {
 public:
  explicit QEMU_VM(QEMU_VM_INPUT input);
  ~QEMU_VM() override;

  std::string name() const override { return "QEMU"; }
  HV_RESULT find(std::string& display) override;
  bool refused(std::string& log_text, std::string& reason) override;
  bool host_ready(std::string& message) override;
  void prepare(HV_SETUP& setup) override;

  HV_RESULT start(bool restore) override;
  bool start_began_vm() override;
  VM_OBSERVATION observe(bool log_state) override;
  HV_RESULT pause() override;
  HV_RESULT resume() override;
  HV_RESULT checkpoint(double elapsed_time) override;
  HV_RESULT save_and_stop() override;
  HV_RESULT power_off() override;
  HV_RESULT remove() override;
  HV_RESULT remove_left() override;

  int pid() const override;
  double cpu_time() override;
  unsigned long exit_code() override;
  bool network_bytes(double& sent, double& received) override;
  HV_RESULT set_network_access(bool enabled) override;
  void set_throttles(int cpu_percent, int network_kib_per_s) override;
  void set_low_priority(bool low) override;
  void write_floppy(const std::string& data) override;
  int remote_desktop_port() const override { return 0; }
  void dump_diagnostics(HV_DIAGNOSTICS what) override;

  std::string vm_name_of(const APP_INIT_DATA& aid, bool standalone) const override;
  VM_STATE state() const override { return view_.state; }
  // Waits s seconds watching QEMU's process and its QMP socket.
  void idle(double s) override;
  int web_port() const override { return web_port_; }
  // No mark is kept: the pid file goes with QEMU's end.
  void job_finished() override {}

  bool answering() const override { return answering_; }
  bool cut_by_request() const override { return false; }

  // The floppy channel's image in the slot; "" when the job has none.
  const std::string& floppy_image() const { return floppy_name_; }
  // For the tests: the view so far and the slot file of name.
  const QEMU_VIEW& view() const { return view_; }
  std::string slot_file(const char* name) const;
  // The seconds between two keep-alive looks at the run status.
  double status_interval = 60;
  void set_question_time_limit(double seconds) { in_.question_time_limit = seconds; }

 private:
  // Stops a QEMU this job left running (found by the pid file and checked
  // to be this job's), and forgets the pid file. 0, or the kill's result.
  int stop_left_qemu();
  // Whether the process the pid file names is this job's QEMU, held in h.
  bool hold_left_qemu(PROCESS_HANDLE& h);
  HV_RESULT launch(const QEMU_START_PLAN& plan, int incoming_fd);
  HV_RESULT connect_qmp();
  HV_RESULT fail_start(int code, const std::string& what);
  // A QEMU that refused its VM and ended, with its wait status.
  HV_RESULT ended_at_once(int wait_status);
  // Follows QEMU's incoming migration to its end, then lets the guest go on.
  HV_RESULT finish_incoming();
  // Runs command on the monitor; a timeout means QEMU stopped answering.
  int simple(const char* command, double timeout, std::string& error);
  int monitor(const std::string& line, double timeout, std::string& output, std::string& error);
  int status(std::string& run_status);
  // Folds the queued events into the view.
  void take_events(bool ours);
  // Notes the process's end (and its exit status) once it has ended.
  bool process_gone();
  // quit, then the process's end, then a kill.
  int stop_process(double quit_wait);
  void forget_process();
  void remove_files();
  std::string output_tail(size_t bytes) const;
  // A picture of the screen into qemu_screendump_filename.
  void screendump();
  HV_RESULT qemu_result(int code) const;

  QEMU_VM_INPUT in_;
  std::string vm_name_;
  int memory_mb_ = 256;
  int cpus_ = 1;
  bool register_only_ = false;
  PROCESS_HANDLE process_;
  bool began_ = false;
  bool our_child_ = false;
  int wait_status_ = -1;  // -1 until collected
  QMP_SOCKET socket_;
  std::unique_ptr<QMP_CLIENT> qmp_;
  QEMU_VIEW view_;
  double last_status_at_ = 0;
  bool answering_ = true;
  bool network_off_ = false;
  bool low_priority_ = false;
  bool throttles_told_ = false;
  bool stopping_ = false;
  int web_port_ = 0;
  std::string floppy_name_;  // the floppy channel's image in the slot
  std::unique_ptr<FloppyIONS::FloppyIO> floppy_;  // the end that comes is one this program asked for
};

// The backend of a real run: the job in slot (absolute), on this host's
// accelerator choice and CPUs.
std::unique_ptr<HYPERVISOR> new_qemu_vm(const VBOX_JOB& job, const std::string& slot);

#endif
