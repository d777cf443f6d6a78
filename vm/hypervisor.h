// What the supervisor asks of the hypervisor that runs the job's VM, named
// for the supervisor's needs rather than for any hypervisor's commands. A
// failure comes back as one of a few causes the supervisor decides on, with
// the hypervisor's own code kept for the log; what a code means is the
// backend's knowledge (vm/vbox/ for VirtualBox), never the supervisor's.
//
// The operations, one backend per run, all on the supervisor's thread:
//   start(restore)        the VM created or found, started or restored
//   observe()             one look: the VM's state and what its logs tell
//   pause(), resume()     the guest's CPUs stopped and let go again
//   checkpoint(elapsed)   a snapshot the next start restores
//   save_and_stop()       the state saved, the VM stopped (a quit)
//   power_off()           stopped without saving
//   remove()              stopped, unregistered, its media and folder gone
//   cpu_time()            the VM process's CPU seconds
//   network_bytes(), set_network_access()
//   set_throttles(cpu %, network KiB/s), set_low_priority(low)
//   dump_diagnostics(full) the hypervisor's logs (and a picture) into the log
//   answering()           false once the hypervisor stopped answering
// A backend that learns of state changes by events (a monitor socket) and
// knows its process from the start fits the same shape: observe() gives
// what the events said since the last look.
//
// Until the supervisor drives the VM through that one interface, these free
// functions are its door for the choices that are the backend's: the VM's
// names and CPU count, the versions it refuses, the meaning of a result.
#ifndef VMC_VM_HYPERVISOR_H
#define VMC_VM_HYPERVISOR_H

#include <string>

#include "runtime/init_data.h"

class VBOX_BASE;

// Why an operation failed, as far as the supervisor's decisions go.
enum class HV_CAUSE {
  none,            // it did not fail
  stop_requested,  // the client asked the job to stop while it waited
  vm_in_use,       // the VM's files are held by another VM or run
  session_locked,  // another session holds the VM; a later try may do
  host_unfit,      // the host can't run this VM (no hardware acceleration)
  service_down,    // the hypervisor's service can't be reached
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

// The text of a note or reason; "" for none.
std::string note_text(FAILURE_NOTE note);

// The cause of a result of the VM layer; none for 0.
HV_RESULT hv_result(int code);

// The VM's CPU count as the hypervisor takes it, from the host's CPUs and the
// threads asked for; nthreads is lowered (with a warning) to what the
// hypervisor allows.
std::string choose_cpu_count(double ncpus, double& nthreads);
// The name of this job's VM (and of its folder in the slot).
std::string vm_master_name_of(const APP_INIT_DATA& aid, bool standalone);
// The VM's name and description and its media's file names in the slot.
void choose_vm_names(VBOX_BASE& vm, const APP_INIT_DATA& aid, bool standalone, int vm_image_number);
// A hypervisor version known to break jobs: true, with the line to log and
// the reason for the client.
bool version_refused(const VBOX_BASE& vm, std::string& log_text, std::string& reason);
// A finished job leaves no mark for a next start to take over its VM.
void forget_unfinished_vm();

#endif
