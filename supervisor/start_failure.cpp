#include "supervisor/start_failure.h"

#include "lib/status_codes.h"
#include "vm/hypervisor.h"

START_VERDICT start_failure_verdict(const HV_RESULT& result) {
  START_VERDICT v;
  HV_CAUSE cause = result.cause;
  if (cause == HV_CAUSE::stop_requested || cause == HV_CAUSE::vm_in_use || cause == HV_CAUSE::session_locked) {
    // Something else holds or runs the VM: worth another try later.
    v.fatal = false;
    v.note = cause == HV_CAUSE::stop_requested ? FAILURE_NOTE::cleanup_needed
             : cause == HV_CAUSE::vm_in_use    ? FAILURE_NOTE::already_running
                                               : FAILURE_NOTE::session_locked;
    v.reason = FAILURE_NOTE::reason_cleanup;
  } else if (cause == HV_CAUSE::host_unfit || cause == HV_CAUSE::service_down) {
    // The host can't run this VM; the VM is left as it is.
    v.skip_cleanup = true;
    v.status = status_no_acceleration;
    v.note = cause == HV_CAUSE::host_unfit ? FAILURE_NOTE::no_acceleration : FAILURE_NOTE::service_crashed;
  } else if (cause == HV_CAUSE::acceleration_missing || cause == HV_CAUSE::acceleration_disabled) {
    // The host's answer to the power-up: final, as when the VM's log tells
    // it later, and no fault of the job's.
    v.dump_logs = true;
    v.status = status_no_acceleration;
    v.note = cause == HV_CAUSE::acceleration_missing ? FAILURE_NOTE::no_acceleration
                                                     : FAILURE_NOTE::acceleration_disabled;
  } else if (cause == HV_CAUSE::acceleration_taken || cause == HV_CAUSE::host_out_of_memory) {
    // Passing conditions of the host: the job is tried again later.
    v.fatal = false;
    v.dump_logs = true;
    bool taken = cause == HV_CAUSE::acceleration_taken;
    v.note = taken ? FAILURE_NOTE::acceleration_taken : FAILURE_NOTE::no_memory;
    v.reason = taken ? FAILURE_NOTE::reason_acceleration_taken : FAILURE_NOTE::reason_no_memory;
  } else {
    v.dump_logs = true;
    v.status = result.code;
  }
  return v;
}
