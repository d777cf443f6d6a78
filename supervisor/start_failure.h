// How a failed start of the VM ends, by the start's result: a final status or
// a temporary exit, whether the VM is cleaned up and its logs dumped, and the
// note and reason told. Start-up carries the verdict out; the job checker
// names the same endings for what it foresees, so both read them here.
#ifndef VMC_SUPERVISOR_START_FAILURE_H
#define VMC_SUPERVISOR_START_FAILURE_H

#include "vm/hypervisor.h"

struct START_VERDICT {
  bool fatal = true;          // a final status; otherwise a temporary exit
  bool skip_cleanup = false;  // leave the VM registered as it is
  bool dump_logs = false;     // copy the hypervisor's logs into the log
  int status = 0;             // the final status, when fatal
  FAILURE_NOTE note = FAILURE_NOTE::none;    // the note logged
  FAILURE_NOTE reason = FAILURE_NOTE::none;  // the client's reason
};

// The verdict for a failed start.
START_VERDICT start_failure_verdict(const HV_RESULT& start_result);

#endif
