// Scenarios of how a job ends, as the scientist reads it from stderr.txt: a
// failed job's report holds the VM's own log, a quit and an abort are named,
// a guest that powers off without its completion file is told apart from a
// success, a checkpoint is reported complete only when it is, and an end that
// was decided survives a kill of vmcarrier.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/cost.h"
#include "tests/e2e/scenario.h"

namespace {

// The text of the report's "VM Execution Log:" section.
std::string vm_execution_log(const std::string& log) {
  const std::string head = "    VM Execution Log:\n\n";
  size_t at = log.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  return log.substr(at, log.find("\n    VM Startup Log:", at) - at);
}

struct FAILURE_CASE {
  const char* name;
  SCENARIO_SETUP setup;
  const char* finish;
  const char* in_vm_log;  // a line of the VM's log that the report must hold
  int cost = 0;  // seconds on two cores, when it is one of the longest (cost.h)
};

void PrintTo(const FAILURE_CASE& c, std::ostream* os) { *os << c.name; }

class FailedJob : public ::testing::TestWithParam<FAILURE_CASE> {};

// The VM's log is copied into the report before the clean-up deletes the
// VM's folder, whatever failed; the folder is still removed.
TEST_P(FailedJob, ReportHoldsTheVmLog) {
  const FAILURE_CASE& c = GetParam();
  SCENARIO_RUN run(c.setup);
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.finish, c.finish);
  std::string section = vm_execution_log(r.log);
  EXPECT_NE(section.find(c.in_vm_log), std::string::npos) << section;
  EXPECT_NE(section.find("release log"), std::string::npos) << section;
  std::string folder = created_vm_folder(r);
  ASSERT_FALSE(folder.empty());
  EXPECT_FALSE(r.exists(folder + "/Logs/VBox.log"));
  EXPECT_TRUE(r.leftover_pids.empty());
}

std::vector<FAILURE_CASE> failure_cases() {
  return {
      {"Crash", {.job = shared_job(""), .guest = guest_script("sleep 2\ncrash\n")}, "194\n",
       "Console: Machine state changed to 'Running'"},
      {"GuruMeditation", {.job = shared_job(""), .guest = guest_script("sleep 2\nguru\n")}, "194\n",
       "Console: Machine state changed to 'GuruMeditation'"},
      {"MissedHeartbeat",
       {.job = shared_job("<heartbeat_filename>hb</heartbeat_filename>\n"
                          "<minimum_heartbeat_interval>2</minimum_heartbeat_interval>\n"),
        .guest = guest_script("touch shared/hb\nhang\n")},
       "194\n", "Console: Machine state changed to 'Running'"},
      {"Abort",
       {.job = shared_job(""), .guest = guest_script("sleep 600\n"), .client_args = words("--at 4 abort")},
       "194\n", "Console: Machine state changed to 'Running'"},
      // No process id in the VM's logs: start gives up after 46 s (-182).
      {"NoProcessId",
       {.job = shared_job(""),
        .guest = guest_script("sleep 600\n"),
        .host_settings = "vmfault \"*\" no_process_id\nvmfault \"*\" no_startup_log\n"},
       "-182\n", "Console: Machine state changed to 'Running'", /*cost=*/53},
  };
}

INSTANTIATE_TEST_SUITE_P(Endings, FailedJob, ::testing::ValuesIn(failure_cases()),
                         e2e_case_name<FAILURE_CASE>);

// The client's quit and abort each leave a NOTE that names them; a client
// that is gone leaves the runtime's line and no quit NOTE.
E2E_COST(Endings, QuitAndAbortAreNamed, 53);
TEST(Endings, QuitAndAbortAreNamed) {
  struct {
    const char* name;
    std::string client_args;
    const char* note;      // in the log
    int count;             // this often; 0: at least once
    const char* not_note;  // not in the log
  } cases[] = {
      {"quit", "--at 4 quit", "NOTE: The client asked the job to quit.", 1, "abort."},
      {"abort", "--at 4 abort", "NOTE: The client asked the job to abort.", 1, "quit."},
      // The runtime's own line, once on each of its outputs.
      {"client lost", "--stop-heartbeat-at 1", "No heartbeat from client for 30 sec - exiting", 0,
       "NOTE: The client asked the job to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SCENARIO_RUN run({.job = shared_job(""), .guest = guest_script("sleep 600\n"), .client_args = words(c.client_args)});
    const SCENARIO_RESULT& r = run.r;
    SCOPED_TRACE(run.trace());
    EXPECT_TRUE(r.finished_in_time);
    if (c.count) {
      EXPECT_EQ(r.log_count(c.note), c.count);
    } else {
      EXPECT_GE(r.log_count(c.note), 1);
    }
    EXPECT_EQ(r.log.find(c.not_note), std::string::npos);
  }
}

// A guest that powers off without the completion file its job names still
// ends the job with 0, with a WARNING that says so; one that writes it gets
// no warning.
E2E_COST(Endings, PowerOffWithoutTheCompletionFileIsWarned, 24);
TEST(Endings, PowerOffWithoutTheCompletionFileIsWarned) {
  const char kWarning[] = "WARNING: The guest powered off without writing its completion file ('done');";
  SCENARIO_RUN early({.job = shared_job("<completion_trigger_file>done</completion_trigger_file>\n"),
                      .guest = guest_script("sleep 2\npoweroff 0\n")});
  SCOPED_TRACE(early.trace());
  EXPECT_EQ(early.r.finish, "0\n");
  EXPECT_EQ(early.r.log_count(kWarning), 1);
  SCENARIO_RUN done({.job = shared_job("<completion_trigger_file>done</completion_trigger_file>\n"),
                     .guest = guest_script("sleep 2\nwrite shared/done 0\\n\nsleep 60\n")});
  SCOPED_TRACE(done.trace());
  EXPECT_EQ(done.r.finish, "0\n");
  EXPECT_EQ(done.r.log_count("WARNING: The guest powered off without"), 0);
}

// "Checkpoint completed." only for a checkpoint whose snapshot was taken and
// whose file was written.
E2E_COST(Endings, CheckpointCompletedOnlyOnceTheFileIsWritten, 28);
TEST(Endings, CheckpointCompletedOnlyOnceTheFileIsWritten) {
  SCENARIO_RUN bad({.job = shared_job("<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n"),
                    .guest = guest_script("sleep 600\n"),
                    .files = {{"vbox_checkpoint.xml/keep", ""}},
                    .client_args = words("--checkpoint-period 2 --max-checkpoint-offset 0.9")});
  SCOPED_TRACE(bad.trace());
  EXPECT_EQ(bad.r.temporary_exit, "300\nVM snapshot failed. Will exit and restart in 300 sec.\n");
  EXPECT_NE(bad.r.commands.find(" snapshot "), std::string::npos);
  EXPECT_EQ(bad.r.log_count("Checkpoint completed."), 0);
  SCENARIO_RUN good({.job = shared_job("<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n"),
                     .guest = guest_script("sleep 12\npoweroff 0\n"),
                     .client_args = words("--checkpoint-period 2 --max-checkpoint-offset 0.9")});
  SCOPED_TRACE(good.trace());
  EXPECT_EQ(good.r.finish, "0\n");
  EXPECT_GE(good.r.log_count("Checkpoint completed."), 1);
}

// vmcarrier's process id, from its first log line.
int carrier_pid(const std::string& log) {
  size_t at = log.find(" (");
  return at == std::string::npos ? 0 : atoi(log.c_str() + at + 2);
}

// vmcarrier is killed while the final clean-up waits, after the VM was
// deleted and before the finish file: the next start completes that end
// instead of running the job again.
TEST(Endings, DecidedEndSurvivesAKill) {
  bool killed = false;
  SCENARIO_RUN first({.job = shared_job(""),
                      .guest = guest_script("append shared/journal ran\\n\nsleep 2\npoweroff 0\n"),
                      .during = [&killed](const std::string& slot) {
                        if (killed) return;
                        SCENARIO_RESULT at;
                        at.slot = slot;
                        at.log = at.file("stderr.txt");
                        // The VM and its folder deleted, the 5 s wait after it begun.
                        std::string folder = created_vm_folder(at);
                        if (at.log.find("Removing VM from VirtualBox.") == std::string::npos ||
                            at.exists(folder + "/" + folder + ".vbox"))
                          return;
                        if (int pid = carrier_pid(at.log)) killed = kill(pid, SIGKILL) == 0;
                      }});
  SCOPED_TRACE(first.trace());
  ASSERT_TRUE(killed);
  EXPECT_FALSE(first.r.has_finish);
  SCENARIO_RUN again({.job = shared_job(""),
                      .guest = guest_script("append shared/journal ran\\n\nsleep 2\npoweroff 0\n"),
                      .root = first.r.root});
  SCOPED_TRACE(again.trace());
  EXPECT_TRUE(again.r.finished_in_time);
  EXPECT_EQ(again.r.finish, "0\n");
  EXPECT_EQ(again.r.file("shared/journal"), "ran\n");
  EXPECT_EQ(again.r.log_count("Starting VM using VBoxManage interface."), 1);  // the first run's only
  EXPECT_EQ(again.r.log_count("NOTE: The end decided before vmcarrier was stopped is completed: status 0."), 1);
  EXPECT_FALSE(again.r.exists("vbox_decided_end"));
  EXPECT_TRUE(again.r.leftover_pids.empty());
}

}  // namespace

namespace {

// startvm starts the VM and then gives no answer; the client's abort cuts
// it short 30 s later (a quit lets a state change run to its own limit). The
// abort wins: the VM that it started is powered off and removed, not left
// running unsupervised, and the job ends with 194.
E2E_COST(Endings, StartThatHangsAfterTheVmStartedLeavesNoVm, 35);
TEST(Endings, StartThatHangsAfterTheVmStartedLeavesNoVm) {
  SCENARIO_RUN run({.job = shared_job(""),
                    .guest = guest_script("sleep 600\n"),
                    .host_settings = "fault startvm \"*\" 1 hang_after\n",
                    .client_args = words("--at 5 abort"),
                    .deadline = 150});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.finish, "194\n");
  EXPECT_NE(r.log.find("(start VM), and the client asked the job to stop; it was stopped."), std::string::npos);
  EXPECT_NE(r.log.find("NOTE: The client asked the job to abort."), std::string::npos);
  EXPECT_NE(r.commands.find("unregistervm"), std::string::npos);
  EXPECT_TRUE(r.leftover_pids.empty()) << "processes left behind: " << r.leftover_pids.size();
}

}  // namespace
