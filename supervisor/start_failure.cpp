#include "supervisor/start_failure.h"

#include "vm/vbox_base.h"
#include "vm/vbox_result_codes.h"

START_VERDICT start_failure_verdict(int result) {
  START_VERDICT v;
  if (result == vm_run_stop_requested || result == -149 || result == vbox_e_session_locked) {
    // Something else holds or runs the VM: worth another try later.
    v.fatal = false;
    v.note = result == vm_run_stop_requested ? 0 : result == -149 ? 1 : 4;
    v.reason = 9;
  } else if (result == -178 || result == vbox_e_rpc_unavailable) {
    // The host can't run this VM; the VM is left as it is.
    v.skip_cleanup = true;
    v.status = -148;
    v.note = result == -178 ? 2 : 3;
  } else {
    v.dump_logs = true;
    v.status = result;
  }
  return v;
}
