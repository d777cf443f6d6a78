// A host whose clock is set while vmcarrier runs (alone: VirtualBox, the VM
// and the client keep theirs). Waits and limits are durations, so neither a
// step back nor one forward lengthens or cuts them: the status goes on, a
// quit is obeyed at once, a VBoxManage run keeps its whole limit.
#include <string>

#include "gtest/gtest.h"
#include "tests/e2e/cost.h"
#include "tests/e2e/scenario.h"

namespace {

// Set back five minutes 20 s in: the status keeps coming (not a minute
// without one, where the step would hold it five), and the quit at 40 s
// ends the run within seconds.
TEST(ClockStep, BackwardsKeepsTheStatusAndTheQuitOnTime) {
  SCENARIO_RUN run({.job = shared_job(""), .guest = guest_script("sleep 600\n"),
                    .client_args = words("--at 40 quit"), .deadline = 400, .clock_scale = 10,
                    .clock_step = "20 -300"});
  const SCENARIO_RESULT& r = run.r;
  EXPECT_TRUE(r.finished_in_time) << run.trace();
  EXPECT_TRUE(r.has_temporary_exit) << run.trace();
  EXPECT_FALSE(r.has_finish) << r.finish;
  std::vector<double> times = message_times(r.record, "app_status");
  ASSERT_FALSE(times.empty()) << run.trace();
  double last = 0;
  for (double t : times) {
    EXPECT_LT(t - last, 60) << "no status between " << last << " and " << t << " s";
    last = t;
  }
  EXPECT_GT(last, 30) << "no status after " << last << " s";
  size_t end = r.record.find("\"end\": ");
  ASSERT_NE(end, std::string::npos) << r.record;
  EXPECT_LT(atof(r.record.c_str() + end + 7), 40 + 30) << "the quit at 40 s was obeyed late\n" << run.trace();
  EXPECT_TRUE(r.leftover_pids.empty());
}

// Set an hour forward while the first checkpoint's snapshot runs (it takes
// 100 s here, well within its limit): the take completes, and the job goes
// on to its end instead of a timeout that kills the VM.
E2E_COST(ClockStep, ForwardDuringACommandIsNoTimeout, 20);
TEST(ClockStep, ForwardDuringACommandIsNoTimeout) {
  SCENARIO_RUN run({.job = shared_job("<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n"),
                    .guest = guest_script("sleep 60\npoweroff 0\n"),
                    .host_settings = "fault snapshot \"* take *\" 1 slow 100\n",
                    .client_args = words("--checkpoint-period 2 --max-checkpoint-offset 0.9"),
                    .deadline = 400, .clock_scale = 10, .clock_step = "50 3600"});
  const SCENARIO_RESULT& r = run.r;
  EXPECT_TRUE(r.finished_in_time) << run.trace();
  EXPECT_EQ(r.exit_status, 0) << run.trace();
  EXPECT_EQ(r.finish, "0\n") << run.trace();
  EXPECT_FALSE(r.has_temporary_exit) << r.temporary_exit;
  EXPECT_EQ(r.log_count("gave no answer"), 0) << run.trace();
  EXPECT_GE(r.log_count("Checkpoint completed."), 1) << run.trace();
  EXPECT_TRUE(r.leftover_pids.empty());
}

}  // namespace
