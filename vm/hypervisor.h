// What the supervisor asks of the hypervisor that runs the job's VM, named
// for the supervisor's needs rather than for any hypervisor's commands. A
// failure comes back as one of a few causes the supervisor decides on, with
// the hypervisor's own code kept for the log; what a code means is the
// backend's knowledge (vm/vbox/ for VirtualBox, vm/qemu/ for QEMU), never
// the supervisor's. One backend per run, every operation on the
// supervisor's thread. A backend that learns of state changes by events (a
// monitor socket) and knows its process from the start fits the same shape:
// observe() gives what the events said since the last look.
#ifndef VMC_VM_HYPERVISOR_H
#define VMC_VM_HYPERVISOR_H

#include <string>

#include "jobfiles/vbox_job.h"
#include "runtime/init_data.h"
#include "vm/vm_state.h"

// Why an operation failed, as far as the supervisor's decisions go.
enum class HV_CAUSE {
  none,            // it did not fail
  stop_requested,  // the client asked the job to stop while it waited
  vm_in_use,       // the VM's files are held by another VM or run
  session_locked,  // another session holds the VM; a later try may do
  host_unfit,      // the host can't run this VM (no hardware acceleration)
  service_down,    // the hypervisor's service can't be reached
  // The VM's power-up refused by the host, as the hypervisor said:
  acceleration_missing,   // the processor has no hardware acceleration
  acceleration_disabled,  // it has, disabled in the BIOS
  acceleration_taken,     // another hypervisor holds it; a later try may do
  host_out_of_memory,     // the host could not give the VM its memory; the same
  other,
};

struct HV_RESULT {
  HV_CAUSE cause = HV_CAUSE::none;
  int code = 0;  // the hypervisor's own result, for the log
  bool failed() const { return cause != HV_CAUSE::none; }
};

// What a failed start logs as its note, and the reasons it gives the client
// for a temporary exit; the texts are the backend's.
enum class FAILURE_NOTE {
  none,
  cleanup_needed,         // the client is to clean up; retried later
  already_running,        // the VM was running already
  no_acceleration,        // the processor lacks the hardware acceleration the VM needs
  service_crashed,        // the hypervisor's service crashed restoring the snapshot
  session_locked,         // another session holds the VM
  acceleration_disabled,  // present, but disabled in the BIOS
  acceleration_taken,     // another hypervisor holds it
  no_memory,              // the host can't give the VM its memory
  not_online,             // the VM did not come online in time
  reason_cleanup,         // the client's reasons, short
  reason_acceleration_taken,
  reason_no_memory,
  reason_not_online,
};

// One look at the VM: its state, and what the hypervisor's logs told since
// the last look. looked is false when the hypervisor could not be asked;
// the rest is then as before.
struct VM_OBSERVATION {
  bool looked = true;
  int code = 0;                     // the failed look's result, for the log
  VM_STATE state;
  bool paused_by_us = false;        // paused through pause(), not by itself
  bool network_off = false;         // set_network_access(false) holds
  bool host_out_of_memory = false;  // the host could not give the VM its memory
  bool guest_out_of_memory = false; // the VM exited because its guest ran out of memory
  bool acceleration_disabled = false;     // hardware acceleration disabled in the BIOS
  bool acceleration_unsupported = false;  // the processor has none
  bool acceleration_in_use = false;       // another hypervisor holds it
};

// What start-up settles before the VM is started.
struct HV_SETUP {
  VBOX_JOB job;  // the job file's description; its web port is the checkpoint's
  APP_INIT_DATA aid;
  bool standalone = false;
  int vm_image_number = 0;
  double nthreads = 1;          // lowered by prepare() to what the hypervisor allows
  double memory_mb = 0;         // 0: the job's
  bool headless = true;
  bool register_only = false;   // create and register the VM, then stop
  int remote_desktop_port = 0;  // 0: none
  double tool_time_limit = 0;   // the job's least time for one hypervisor command
};

// What the diagnostics dump writes into the log.
enum class HV_DIAGNOSTICS {
  exit_code,  // only the VM's exit code, when it has one
  service,    // the end of the hypervisor's service log, after it failed
  full,       // a picture of the screen and every log
  screen,     // a picture of the screen taken now, for the full dump
};

class HYPERVISOR {
 public:
  virtual ~HYPERVISOR() = default;

  // The hypervisor's name in the program's messages ("VirtualBox").
  virtual std::string name() const = 0;
  // Finds the hypervisor; its name and version for the log ("" when it has
  // none to show). A version known to break jobs is refused with the line to
  // log and the reason for the client.
  virtual HV_RESULT find(std::string& display) = 0;
  virtual bool refused(std::string& log_text, std::string& reason) = 0;
  // Whether the host can run VMs now; message says why not, and a failure
  // the hypervisor answered is logged.
  virtual bool host_ready(std::string& message) = 0;
  // The names, CPU count and media of this job's VM, from setup.
  virtual void prepare(HV_SETUP& setup) = 0;
  // The name of this job's VM (and of its folder in the slot); known before
  // prepare.
  virtual std::string vm_name_of(const APP_INIT_DATA& aid, bool standalone) const = 0;

  // Creates (or finds) the VM and starts it, restoring its checkpoint when
  // restore is set.
  virtual HV_RESULT start(bool restore) = 0;
  // A start cut short: whether the VM process it began runs (so it is one
  // to stop).
  virtual bool start_began_vm() = 0;
  // Looks at the VM; log_state logs the state when it changed.
  virtual VM_OBSERVATION observe(bool log_state) = 0;
  // The state as the last look or command left it; nothing is asked.
  virtual VM_STATE state() const = 0;
  // The loop's wait of s seconds between two looks, watching the VM
  // meanwhile so that the next look costs less.
  virtual void idle(double s) = 0;
  virtual HV_RESULT pause() = 0;
  virtual HV_RESULT resume() = 0;
  virtual HV_RESULT checkpoint(double elapsed_time) = 0;
  virtual HV_RESULT save_and_stop() = 0;
  virtual HV_RESULT power_off() = 0;
  // Stopped, unregistered, its media and folder gone.
  virtual HV_RESULT remove() = 0;
  // The same for a VM an earlier run of this job left; none once the
  // hypervisor no longer knows it.
  virtual HV_RESULT remove_left() = 0;

  // The VM process: its pid for the client (0 when none or ended), its CPU
  // seconds, its exit code (0 when it has none).
  virtual int pid() const = 0;
  virtual double cpu_time() = 0;
  virtual unsigned long exit_code() = 0;
  // Bytes the VM sent and received; false when the hypervisor can't tell.
  // A count that can't be read is left as it was.
  virtual bool network_bytes(double& sent, double& received) = 0;
  virtual HV_RESULT set_network_access(bool enabled) = 0;
  // network_kib_per_s < 0: the network's limit is left as it is.
  virtual void set_throttles(int cpu_percent, int network_kib_per_s) = 0;
  virtual void set_low_priority(bool low) = 0;
  // Writes the files of the guest's floppy channel, when the job has one.
  virtual void write_floppy(const std::string& data) = 0;
  // The host ports of the remote desktop and of the guest's web
  // application, as start chose them (0: none).
  virtual int remote_desktop_port() const = 0;
  virtual int web_port() const = 0;
  virtual void dump_diagnostics(HV_DIAGNOSTICS what) = 0;

  // False once the hypervisor stopped answering: nothing more is asked.
  virtual bool answering() const = 0;
  // A command was cut short because the job was asked to end.
  virtual bool cut_by_request() const = 0;
  // A finished job leaves no mark for a next start to take over its VM.
  virtual void job_finished() = 0;
};

// The text of a note or reason; "" for none.
std::string note_text(FAILURE_NOTE note);

#endif
