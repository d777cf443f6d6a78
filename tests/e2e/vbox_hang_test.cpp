// VirtualBox that does not answer: a VBoxManage that hangs at start-up, in
// the loop while the client aborts, during a quit's checkpoint, and a service
// that is silent for a while. Each run ends within its bound with the right
// status, and the next start works with the VM as it was left.
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/cost.h"
#include "tests/e2e/scenario.h"

namespace {

const std::string kJob =
    "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>128</memory_size_mb>\n<enable_shared_directory/>\n";

struct HANG_CASE {
  const char* name;
  SCENARIO_SETUP setup;
  int exit_status;
  const char* finish;
  std::vector<std::string> log;     // each appears in the log
  std::vector<std::string> record;  // each appears in slotrun's record
  int cost = 0;  // seconds on two cores, when it is one of the longest (cost.h)
};

void PrintTo(const HANG_CASE& c, std::ostream* os) { *os << c.name; }

class VboxHang : public ::testing::TestWithParam<HANG_CASE> {};

TEST_P(VboxHang, EndsWithinItsBound) {
  const HANG_CASE& c = GetParam();
  SCENARIO_RESULT r = run_scenario(c.setup);
  SCOPED_TRACE("slot " + r.slot + "\n--- log:\n" + r.log + "\n--- client:\n" + r.client_output);
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.exit_status, c.exit_status);
  EXPECT_TRUE(r.has_finish);
  EXPECT_EQ(r.finish, c.finish);
  // A run given up at its limit says how long it ran: on a loaded host a
  // few seconds past the limit, the more so on the faster clock, which
  // multiplies the real lateness.
  const std::string log =
      std::regex_replace(r.log, std::regex("gave no answer in 6[0-9] seconds"), "gave no answer in 60 seconds");
  for (const std::string& line : c.log) EXPECT_NE(log.find(line), std::string::npos) << "log: " << line;
  for (const std::string& text : c.record) EXPECT_NE(r.record.find(text), std::string::npos) << "record: " << text;
  // Hung tools and VM processes alike are gone.
  EXPECT_TRUE(r.leftover_pids.empty()) << "processes left behind: " << r.leftover_pids.size();
  if (!HasFailure()) remove_scenario(r);
}

const char kUnanswered[] = "\"temporary_exit\": \"300\\nVirtualBox did not answer. Will exit and restart in 300 sec.\\n\"";

std::vector<HANG_CASE> cases() {
  std::vector<HANG_CASE> v;
  // A query that never answers at start-up is given up at its 60-s limit;
  // the next start creates the VM and runs the job.
  v.push_back({"HangAtStartUp",
               {.job = kJob + "</vbox_job>\n",
                .guest = guest_script("sleep 2\npoweroff 0\n"),
                .host_settings = "fault createvm \"*\" 1 hang\n",
                .client_args = words("--restart 1 --max-delay 1"),
                .deadline = 240,
                .clock_scale = 10},
               0, "0\n",
               {"ERROR: VBoxManage gave no answer in 60 seconds (", "Command:\nVBoxManage -q createvm ",
                "ERROR: VirtualBox did not answer in time, rescheduling task for a later time.",
                // The end of VirtualBox's service log comes with the temporary exit.
                "rescheduling task for a later time.\n\n    Hypervisor System Log:\n\n", "Virtual machine exited."},
               {kUnanswered}});

  // The same half-way through the VM's creation: the next start finds a VM
  // that was never completed.
  v.push_back({"HangWhileCreatingTheVM",
               {.job = kJob + "</vbox_job>\n",
                .guest = guest_script("sleep 2\npoweroff 0\n"),
                .host_settings = "fault storageattach \"*\" 1 hang\n",
                .client_args = words("--restart 1 --max-delay 1"),
                .deadline = 240,
                .clock_scale = 10},
               0, "0\n",
               {"ERROR: VBoxManage gave no answer in 60 seconds (", "Virtual machine exited."},
               {kUnanswered}});

  // The CPU throttle hangs; the client's abort at 40 s cuts it short within
  // the 30-s grace and the job ends as aborted, the VM removed: VirtualBox
  // answers the removal's commands.
  v.push_back({"HangInTheLoopWithAbort",
               {.job = kJob + "</vbox_job>\n",
                .guest = guest_script("sleep 600\n"),
                .host_settings = "fault controlvm \"* cpuexecutioncap *\" always hang\n",
                .client_args = words("--at 40 abort"),
                .deadline = 120,
                .clock_scale = 4},
               194, "194\n",
               {"(CPU throttle), and the client asked the job to stop; it was stopped.",
                "NOTE: The client asked the job to abort.", "Removing VM from VirtualBox."},
               {}});

  // A question of the quit hangs (the snapshot list after the quit's
  // snapshot): given up 30 s into the quit, the VM process is killed, the
  // exit is the quit's; the next start resumes the snapshot and the job
  // ends. (A hung snapshot or save itself runs to its own limit after a
  // quit, which keeps the work of a slow one.)
  v.push_back({"HangDuringAQuitsCheckpoint",
               {.job = kJob + "<enable_vm_savestate_usage/>\n</vbox_job>\n",
                .guest = guest_script("sleep 48\npoweroff 0\n"),
                .host_settings = "fault snapshot \"* list*\" 1 hang\n",
                .client_args = words("--at 16 quit --restart 1 --max-delay 1"),
                .deadline = 240,
                .clock_scale = 4},
               0, "0\n",
               {"(enumerate snapshot(s)), and the client asked the job to stop; it was stopped.",
                "VM did not stop when requested.", "Virtual machine exited."},
               {"\"temporary_exit\": \"86400\\n\""}});
  v.back().cost = 27;

  // The service answers nothing for 90 s: the first start gives up at the
  // 60-s limit, the next one waits for the service and then runs the job.
  v.push_back({"ServiceSilentForAWhile",
               {.job = kJob + "</vbox_job>\n",
                .guest = guest_script("sleep 2\npoweroff 0\n"),
                .host_settings = "fault controlvm \"* cpuexecutioncap *\" 1 stall 90\n",
                .client_args = words("--restart 1 --max-delay 1"),
                .deadline = 300,
                .clock_scale = 10},
               0, "0\n",
               {"ERROR: VBoxManage gave no answer in 60 seconds (CPU throttle)", "\n    Hypervisor System Log:\n\n",
                "Virtual machine exited."},
               {kUnanswered}});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, VboxHang, ::testing::ValuesIn(cases()),
                         e2e_case_name<HANG_CASE>);

}  // namespace

namespace {

// The VM process dies and VirtualBox's service fails every state question
// (0x80080005), so no poll can read the VM's state. Each failed poll asks
// once, and the client is still obeyed: a quit exits for a restart, an abort
// ends the job, within seconds instead of after hundreds of slow polls.
E2E_COST(VboxFailingPolls, TheClientIsObeyedWhileTheVmCannotBePolled, 31);
TEST(VboxFailingPolls, TheClientIsObeyedWhileTheVmCannotBePolled) {
  const struct {
    const char* request;
    bool finish;
    const char* file;
  } cases[] = {{"quit", false, "86400\n"}, {"abort", true, "194\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    SCENARIO_RUN run({.job = kJob + "</vbox_job>\n",
                      .guest = guest_script("sleep 3\ncrash\n"),
                      .host_settings = "fault showvminfo \"*\" from 3 code 0x80080005\n",
                      .client_args = words(std::string("--at 12 ") + c.request),
                      .deadline = 90});
    const SCENARIO_RESULT& r = run.r;
    SCOPED_TRACE(run.trace());
    EXPECT_TRUE(r.finished_in_time);
    EXPECT_NE(r.log.find("WARNING: Vmcarrier poll command returned -148."), std::string::npos);
    EXPECT_EQ(r.has_finish, c.finish);
    EXPECT_EQ(c.finish ? r.finish : r.temporary_exit, c.file);
    EXPECT_TRUE(r.leftover_pids.empty());
  }
}

}  // namespace
