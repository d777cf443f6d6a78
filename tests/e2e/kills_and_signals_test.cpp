// vmcarrier killed or signalled while it runs: no VBoxManage outlives it, and
// a signal to stop ends it the way the client's quit does.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/scenario.h"

namespace {

// vmcarrier is killed (kill -9) while a VBoxManage that does not answer
// attaches the VM's disk. The tool ends with it, instead of living on to race
// the next start; that start makes the VM again and the job ends.
TEST(KillsAndSignals, NoVBoxManageOutlivesAKilledVmcarrier) {
  bool killed = false;
  SCENARIO_RUN first({.job = shared_job(""),
                      .guest = guest_script("sleep 2\npoweroff 0\n"),
                      .host_settings = "fault storageattach \"*\" 1 hang\n",
                      .deadline = 90,
                      .during = [&](const std::string& slot) {
                        if (killed || processes_in_slot(slot, {"VBoxManage", "storageattach"}).empty()) return;
                        if (int carrier = carrier_in_slot(slot)) killed = kill(carrier, SIGKILL) == 0;
                      }});
  const SCENARIO_RESULT& r = first.r;
  SCOPED_TRACE(first.trace());
  ASSERT_TRUE(killed);
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.exit_status, 128 + SIGKILL);
  EXPECT_FALSE(r.has_finish);
  EXPECT_TRUE(r.leftover_pids.empty()) << r.leftover_pids.size() << " processes outlived vmcarrier";

  SCENARIO_RUN again({.host_settings = "# no faults\n", .deadline = 90, .root = r.root});
  SCOPED_TRACE(again.trace());
  EXPECT_TRUE(again.r.finished_in_time);
  EXPECT_EQ(again.r.exit_status, 0);
  EXPECT_EQ(again.r.finish, "0\n");
  EXPECT_NE(again.r.log.find("Virtual machine exited."), std::string::npos);
  EXPECT_TRUE(again.r.leftover_pids.empty());
}

struct STOP_SIGNAL_CASE {
  const char* name;
  int signal;
};

void PrintTo(const STOP_SIGNAL_CASE& c, std::ostream* os) { *os << c.name; }

class StopSignal : public ::testing::TestWithParam<STOP_SIGNAL_CASE> {};

// The signal comes once the guest has begun and vmcarrier supervises it (its
// first iteration has applied the preferences), long before the guest's next
// step. vmcarrier saves the VM (the job
// asks for saved state), exits temporarily as after a quit, and the next
// start goes on where the guest was: each step of the journal happens once.
TEST_P(StopSignal, EndsVmcarrierAsAQuitDoes) {
  const STOP_SIGNAL_CASE& c = GetParam();
  bool sent = false;
  SCENARIO_RUN run({.job = shared_job("<enable_vm_savestate_usage/>\n"),
                    .guest = guest_script("append shared/journal one\\n\nsleep 10\nappend shared/journal two\\n\n"
                                          "sleep 1\npoweroff 0\n"),
                    .client_args = words("--restart 1 --max-delay 1"),
                    .deadline = 120,
                    .during = [&](const std::string& slot) {
                      if (sent || text_of_file(slot + "/shared/journal").empty()) return;
                      if (text_of_file(slot + "/stderr.txt").find("Setting checkpoint interval") == std::string::npos) return;
                      if (int carrier = carrier_in_slot(slot)) sent = kill(carrier, c.signal) == 0;
                    }});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  ASSERT_TRUE(sent);
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_NE(r.record.find("\"exit_status\": 0, \"signal\": 0, \"timed_out\": false, \"finish_called\": null, "
                          "\"temporary_exit\": \"86400\\n\""),
            std::string::npos)
      << r.record;
  // The sender, this test, is named.
  EXPECT_NE(r.log.find(std::string("NOTE: vmcarrier got ") + c.name + " (sent by process " +
                       std::to_string(getpid()) + ", '"),
            std::string::npos);
  EXPECT_NE(r.commands.find("savestate"), std::string::npos);
  EXPECT_EQ(r.file("shared/journal"), "one\ntwo\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.finish, "0\n");
  EXPECT_TRUE(r.leftover_pids.empty());
}

INSTANTIATE_TEST_SUITE_P(KillsAndSignals, StopSignal,
                         ::testing::Values(STOP_SIGNAL_CASE{"SIGTERM", SIGTERM}, STOP_SIGNAL_CASE{"SIGINT", SIGINT},
                                           STOP_SIGNAL_CASE{"SIGHUP", SIGHUP}),
                         [](const testing::TestParamInfo<STOP_SIGNAL_CASE>& i) { return std::string(i.param.name); });

}  // namespace
