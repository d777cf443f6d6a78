#include "supervisor/start_failure.h"

#include "vm/hypervisor.h"

START_VERDICT start_failure_verdict(int result) {
  START_VERDICT v;
  HV_CAUSE cause = hv_result(result).cause;
  if (cause == HV_CAUSE::stop_requested || cause == HV_CAUSE::vm_in_use || cause == HV_CAUSE::session_locked) {
    // Something else holds or runs the VM: worth another try later.
    v.fatal = false;
    v.note = cause == HV_CAUSE::stop_requested ? 0 : cause == HV_CAUSE::vm_in_use ? 1 : 4;
    v.reason = 9;
  } else if (cause == HV_CAUSE::host_unfit || cause == HV_CAUSE::service_down) {
    // The host can't run this VM; the VM is left as it is.
    v.skip_cleanup = true;
    v.status = -148;
    v.note = cause == HV_CAUSE::host_unfit ? 2 : 3;
  } else {
    v.dump_logs = true;
    v.status = result;
  }
  return v;
}
