// The VM process of a stand-in VM (the program VBoxHeadless): it writes the
// VM's VBox.log, runs the guest script from the boot medium on a guest clock
// that stops while paused, obeys the control requests that VBoxManage puts
// into the registry, and exits when its registry entry or home is gone.
#ifndef VMC_SIM_VBOX_VM_PROCESS_H
#define VMC_SIM_VBOX_VM_PROCESS_H

#include <string>

namespace vboxsim {

// Runs the VM until it powers off, saves or is removed; returns the exit
// status of the process.
int run_vm_process(const std::string& home, const std::string& uuid);

// The helper of a VM process that died for a stranger (vmfault pid_reuse),
// run as a program of its own ("vboxsim-stranger"): waits until that pid is
// free and has a child take it. The pid, home and UUID come in the
// environment (VBOXSIM_STRANGER_PID, _HOME, _UUID). Returns the exit status.
int take_pid_as_stranger();

}  // namespace vboxsim

#endif
