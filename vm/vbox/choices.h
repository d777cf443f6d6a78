// VirtualBox's choices for a job's VM: its CPU count within VirtualBox's
// limit, its names and media files in the slot, the versions that break
// jobs, and what VirtualBox's result codes mean to the supervisor.
#ifndef VMC_VM_VBOX_CHOICES_H
#define VMC_VM_VBOX_CHOICES_H

#include <string>

#include "runtime/init_data.h"
#include "vm/hypervisor.h"

class VBOX_BASE;

// The VM's CPU count as VirtualBox takes it, from the host's CPUs and the
// threads asked for; nthreads is lowered (with a warning) to what VirtualBox
// allows.
std::string choose_cpu_count(double ncpus, double& nthreads);
// The name of this job's VM (and of its folder in the slot).
std::string vm_master_name_of(const APP_INIT_DATA& aid, bool standalone);
// The VM's name and description and its media's file names in the slot.
void choose_vm_names(VBOX_BASE& vm, const APP_INIT_DATA& aid, bool standalone, int vm_image_number);
// A VirtualBox version known to break jobs: true, with the line to log and
// the reason for the client.
bool version_refused(const VBOX_BASE& vm, std::string& log_text, std::string& reason);
// A finished job leaves no mark for a next start to take over its VM.
void forget_unfinished_vm();

// The cause of a result of the VM object; none for 0.
HV_RESULT hv_result(int code);

#endif
