// The end of a stalled process: when the main thread has made no progress
// for the watchdog's bound, whatever holds it, the timer thread logs where it
// stood, kills the hypervisor's tool it may be waiting for, and ends the process
// with a temporary exit, so that the slot is not held forever and the next
// start finds the VM as it was left.
#ifndef VMC_SUPERVISOR_STALL_EXIT_H
#define VMC_SUPERVISOR_STALL_EXIT_H

#include <string>

// The delay asked of the client before the next start.
const int stall_exit_delay = 300;

// Arms the watchdog with the bound that the hypervisor tool's limits give and hooks
// exit_after_stall to it.
void start_stall_watchdog();

// Does not return. Another thread may hold any lock, so this takes none of
// the runtime's or stdio's: plain writes, then _exit(0).
[[noreturn]] void exit_after_stall(const std::string& where, double seconds);

#endif
