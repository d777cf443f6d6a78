// Scenarios of checkpoints that a restart must find, and of ends whose files
// cannot be written: the job goes on where it was, and nothing that failed is
// reported as a finish.
#include <string>

#include "gtest/gtest.h"
#include "tests/e2e/scenario.h"

namespace {

std::string guest(const std::string& steps) { return "#!vboxsim-guest\n" + steps; }

std::string job(const std::string& elements) {
  return "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>128</memory_size_mb>\n"
         "<enable_shared_directory/>\n" +
         elements + "</vbox_job>\n";
}

// Runs the scenario; on success its folders are removed.
struct RUN {
  SCENARIO_RESULT r;
  explicit RUN(const SCENARIO_SETUP& setup) : r(run_scenario(setup)) {}
  ~RUN() {
    if (!::testing::Test::HasFailure()) remove_scenario(r);
  }
  std::string trace() const { return "slot " + r.slot + "\n--- log:\n" + r.log + "\n--- client:\n" + r.client_output; }
};

// The VM's folder, as its creation was logged.
std::string vm_folder(const SCENARIO_RESULT& r) {
  size_t at = r.log.find("Create VM. (");
  if (at == std::string::npos) return "";
  at += 12;
  return r.log.substr(at, r.log.find(',', at) - at);
}

// The client quits while the VM is being created, so the start ends in a
// temporary exit, and "quirn_temporary_exit" cannot be written. The run must
// not end as a finish: no finish file, the VM kept for the next start.
TEST(CheckpointsAndEndings, StartFailureWhoseTemporaryExitCannotBeWritten) {
  RUN run({.job = job(""),
           .guest = guest("sleep 600\n"),
           .host_settings = "fault createvm \"*\" always slow 3\n",
           .files = {{"quirn_temporary_exit/keep", ""}},
           .client_args = words("--at 0.5 quit")});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_NE(r.log.find("ERROR: VM failed to start"), std::string::npos);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_FALSE(r.has_finish) << r.finish;
  EXPECT_TRUE(r.exists("quirn_temporary_exit/keep"));
  EXPECT_NE(r.log.find("ERROR: Can't write quirn_temporary_exit"), std::string::npos);
  EXPECT_EQ(r.commands.find("unregistervm"), std::string::npos) << r.commands;
  std::string folder = vm_folder(r);
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(r.exists(folder + "/" + folder + ".vbox")) << folder;
  EXPECT_TRUE(r.leftover_pids.empty());
}

}  // namespace
