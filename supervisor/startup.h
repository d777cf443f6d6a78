// Start-up: from the first log line to an online VM, in the fixed order of
// its steps: configuration and version checks, the job file, the shared and
// scratch folders, the VM's names, CPU count and memory, the checkpoint file,
// the start (or restore) of the VM, the wait for it to come online, and the
// announcements to guest and client. Every failure is decided here as an
// ENDING; none means the VM is online and the loop may begin.
#ifndef VMC_SUPERVISOR_STARTUP_H
#define VMC_SUPERVISOR_STARTUP_H

#include <string>

#include "supervisor/context.h"
#include "supervisor/ending.h"

// The runtime is initialised and ctx.vm constructed; runs steps 4 to 34.
ENDING start_up(SUPERVISOR_CONTEXT& ctx, int argc, const char* const* argv);

// The ends of a failed start (run's result) and of a VM not online in time.
ENDING handle_start_failure(SUPERVISOR_CONTEXT& ctx, const HV_RESULT& start_result);
ENDING handle_late_failure(SUPERVISOR_CONTEXT& ctx);

#endif
