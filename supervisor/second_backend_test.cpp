// The supervisor over a hypervisor that is not VirtualBox: a stand-in that
// answers canned looks carries a job from its start to its end.
#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lib/fake_clock.h"
#include "supervisor/ending.h"
#include "supervisor/loop.h"
#include "supervisor/startup.h"
#include "supervisor/testing/fake_vm.h"
#include "supervisor/testing/null_hypervisor.h"
#include "supervisor/testing/slot_dir.h"

namespace {

// Each look finds the next condition of its script, the last one for ever.
struct CANNED_HYPERVISOR : NULL_HYPERVISOR {
  std::vector<VM_CONDITION> script;
  size_t looks = 0;
  VM_STATE now;
  std::vector<std::string> commands;
  VM_OBSERVATION observe(bool) override {
    now = next_vm_state(now, script[std::min(looks++, script.size() - 1)]);
    VM_OBSERVATION o;
    o.state = now;
    return o;
  }
  VM_STATE state() const override { return now; }
  HV_RESULT remove() override { return commands.push_back("remove"), HV_RESULT(); }
};

TEST(SecondBackend, AStandInCarriesAJobFromItsStartToItsEnd) {
  SLOT_DIR slot;
  SCOPED_FAKE_CLOCK clock;
  SLOT_DIR::put("vbox_job.xml", "<vbox_job>\n<completion_trigger_file>done</completion_trigger_file>\n</vbox_job>\n");
  CANNED_HYPERVISOR hv;
  hv.script = {VM_CONDITION::starting, VM_CONDITION::running, VM_CONDITION::running, VM_CONDITION::running};
  FAKE_RUNTIME rt;
  SUPERVISOR_CONTEXT ctx;
  ctx.vm = &hv;
  ctx.runtime = &rt;
  const char* argv[] = {"vmcarrier"};
  testing::internal::CaptureStderr();
  ASSERT_EQ(start_up(ctx, 1, argv).kind, ENDING::none);
  ENDING e;
  int iterations = 0;
  while (e.kind == ENDING::none && iterations < 100) {
    // The guest finishes its work after the fifth second of the loop.
    if (++iterations == 6) SLOT_DIR::put("shared/done", "0\n");
    e = run_iteration(ctx);
  }
  ENDING end = dispose(e, ctx);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(iterations, 6);
  EXPECT_EQ(end.kind, ENDING::finish);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(hv.commands, std::vector<std::string>{"remove"});
  EXPECT_NE(log.find("VM Completion File Detected."), std::string::npos) << log;
  EXPECT_EQ(ctx.state.elapsed_time, 5);
}

}  // namespace
