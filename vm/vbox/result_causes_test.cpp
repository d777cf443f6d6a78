/*
 * Runs hv_result over a table of codes and checks the cause, the unchanged code and failed() for
 * each.
 */
#include "gtest/gtest.h"
#include "vm/vbox/choices.h"
#include "vm/vbox_base.h"
#include "vm/vbox/vbox_result_codes.h"

TEST(HvResult, VirtualBoxCodesByCause) {
  // -149 and -178 stand as plain numbers, so changing err_not_exited or err_invalid_param fails
  // here.
  struct Case {
    int code;
    HV_CAUSE cause;
  } cases[] = {{0, HV_CAUSE::none},
               {vm_run_stop_requested, HV_CAUSE::stop_requested},
               {-149, HV_CAUSE::vm_in_use},
               {vbox_e_session_locked, HV_CAUSE::session_locked},
               {-178, HV_CAUSE::host_unfit},
               {vbox_e_rpc_unavailable, HV_CAUSE::service_down},
               {vbox_e_service_failed, HV_CAUSE::other},
               {-182, HV_CAUSE::other},
               {1, HV_CAUSE::other}};
  for (const Case& c : cases) {
    HV_RESULT r = hv_result(c.code);
    EXPECT_EQ(r.cause, c.cause) << c.code;
    EXPECT_EQ(r.code, c.code);
    // A requested stop has a nonzero code, so it counts as failed too.
    EXPECT_EQ(r.failed(), c.code != 0);
  }
}
