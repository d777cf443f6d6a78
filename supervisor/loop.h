// The supervision loop: about once a second it polls the VM, acts on the
// client's requests as the timer thread recorded them, watches the guest's
// trigger and heartbeat files, reports progress, takes checkpoints, applies
// preference changes and decides how the job ends. One iteration is one call
// of run_iteration; its steps keep their fixed order.
#ifndef VMC_SUPERVISOR_LOOP_H
#define VMC_SUPERVISOR_LOOP_H

#include "supervisor/context.h"
#include "supervisor/end_decision.h"
#include "supervisor/ending.h"

const double status_report_period = 6000;  // seconds of elapsed_time
const int network_poll_iterations = 600;
// A suspend that the hypervisor can't carry out for this long (seconds since the
// client asked) is given up: the VM is stopped and the job exits.
const double suspend_give_up = 60;

// One iteration, timing included (it sleeps the rest of the second). Returns
// ENDING::none to go on; otherwise the VM actions of that end are done.
ENDING run_iteration(SUPERVISOR_CONTEXT& ctx);

// Iterates until an end; never returns.
[[noreturn]] void supervise(SUPERVISOR_CONTEXT& ctx);

#endif
