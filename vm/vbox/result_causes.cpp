/*
 * Turns a VirtualBox result code into an HV_RESULT that pairs the code with one broad cause.
 */
#include "lib/status_codes.h"
#include "vm/vbox/choices.h"
#include "vm/vbox/vbox_result_codes.h"
#include "vm/vbox_base.h"

HV_RESULT hv_result(int code) {
  HV_RESULT r;
  r.code = code;
  // Zero leaves cause at HV_RESULT's own default, which must therefore stay none.
  if (code == 0) return r;
  if (code == vm_run_stop_requested)
    r.cause = HV_CAUSE::stop_requested;
  else if (code == err_not_exited)
    r.cause = HV_CAUSE::vm_in_use;
  else if (code == vbox_e_session_locked)
    r.cause = HV_CAUSE::session_locked;
  else if (code == err_invalid_param)
    r.cause = HV_CAUSE::host_unfit;
  else if (code == vbox_e_rpc_unavailable)
    r.cause = HV_CAUSE::service_down;
  else
    r.cause = HV_CAUSE::other;
  return r;
}
