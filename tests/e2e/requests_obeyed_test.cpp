// The client's requests and stop signals obeyed where they used to wait:
// start-up's waits for the VM, a command that an abort cuts short, a suspend
// that VirtualBox can't carry out, a quit while suspended; and a guest that
// finished while VirtualBox failed, or whose VM log does not name its process.
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/cost.h"
#include "tests/e2e/scenario.h"

namespace {

// When vmcarrier's run ended, in the program's seconds (slotrun's record).
double end_time(const SCENARIO_RESULT& r) {
  size_t at = r.record.find("\"end\": ");
  return at == std::string::npos ? 1e9 : atof(r.record.c_str() + at + 7);
}

// The time stamp of the log's first line that holds text, and of its last
// line, in seconds (-1: no such line).
double log_line_time(const std::string& log, const std::string& text, bool last = false) {
  size_t at = last ? log.rfind("\n20", log.size() - 2) : log.find(text);
  if (at == std::string::npos) return -1;
  at = last ? at + 1 : log.rfind('\n', at) + 1;
  struct tm tm {};
  if (!strptime(log.c_str() + at, "%Y-%m-%d %H:%M:%S", &tm)) return -1;
  tm.tm_isdst = -1;
  return static_cast<double>(mktime(&tm));
}

// Sends sig to vmcarrier once ready(slot) holds, once.
std::function<void(const std::string&)> signal_when(int sig, std::function<bool(const std::string&)> ready,
                                                    bool& sent) {
  return [sig, ready, &sent](const std::string& slot) {
    if (sent || !ready(slot)) return;
    if (int carrier = carrier_in_slot(slot)) sent = kill(carrier, sig) == 0;
  };
}

bool log_has(const std::string& slot, const char* text) {
  return text_of_file(slot + "/stderr.txt").find(text) != std::string::npos;
}

const char kCleanUp[] = "86400\nVM environment needs to be cleaned up.\n";

struct START_STOP_CASE {
  const char* name;
  const char* vm_faults;
  std::vector<std::string> client_args;
  double asked_at;           // seconds of the client's request; 0: none
  bool sigterm_in_pid_wait;  // else, with no request, SIGTERM in the online wait
  const char* finish;        // null: the quit's temporary exit, the VM powered off
};

void PrintTo(const START_STOP_CASE& c, std::ostream* os) { *os << c.name; }

class StartUpWaits : public ::testing::TestWithParam<START_STOP_CASE> {};

// A VM that never gets past 'Starting' (or whose process id never shows):
// a signal, a quit or an abort during the wait ends the run within seconds
// as that request says once the VM is started (a quit: the VM powered off,
// a temporary exit; an abort: 194, the VM removed), instead of after the
// 300 s (or 46 s) wait.
TEST_P(StartUpWaits, EndAsTheRequestSays) {
  const START_STOP_CASE& c = GetParam();
  bool sent = false;
  SCENARIO_SETUP setup{.job = shared_job(""),
                       .guest = guest_script("sleep 600\n"),
                       .host_settings = c.vm_faults,
                       .client_args = c.client_args,
                       .deadline = 400,
                       .clock_scale = 10};
  if (c.client_args.empty()) {
    const char* mark = c.sigterm_in_pid_wait ? "startvm" : nullptr;
    setup.during = signal_when(
        SIGTERM,
        [mark](const std::string& slot) {
          if (mark) return text_of_file(slot + "/vbox_replay.txt").find(mark) != std::string::npos;
          return log_has(slot, "Reporting VM Process ID to QUIRN.");
        },
        sent);
  }
  SCENARIO_RUN run(setup);
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  if (c.client_args.empty()) {
    ASSERT_TRUE(sent);
  }
  EXPECT_TRUE(r.finished_in_time);
  if (c.finish) {
    EXPECT_EQ(r.finish, c.finish);
    EXPECT_NE(r.log.find("NOTE: The client asked the job to abort."), std::string::npos);
    EXPECT_NE(r.commands.find("unregistervm"), std::string::npos);
  } else {
    EXPECT_FALSE(r.has_finish) << r.finish;
    EXPECT_EQ(r.temporary_exit, "86400\n");
    EXPECT_EQ(r.commands.find("unregistervm"), std::string::npos);
  }
  EXPECT_NE(r.commands.find(" poweroff"), std::string::npos) << "the started VM was not powered off";
  EXPECT_EQ(r.log.find("ERROR: VM failed to start"), std::string::npos);
  EXPECT_EQ(r.log.find("VM failed to enter an online state"), std::string::npos);
  if (c.asked_at) {
    EXPECT_LT(end_time(r), c.asked_at + 30) << "the request was obeyed late";
  } else {
    // The signal comes once the VM is started, which on a loaded host may
    // take a minute of the faster clock: the bound runs from the signal.
    double got = log_line_time(r.log, "NOTE: vmcarrier got SIGTERM");
    ASSERT_GE(got, 0);
    EXPECT_LT(log_line_time(r.log, "", true) - got, 30) << "the signal was obeyed late";
  }
  EXPECT_TRUE(r.leftover_pids.empty());
}

INSTANTIATE_TEST_SUITE_P(
    RequestsObeyed, StartUpWaits,
    ::testing::Values(START_STOP_CASE{"SigtermWhileNotOnline", "vmfault \"*\" never_running\n", {}, 0, false, nullptr},
                      START_STOP_CASE{"QuitWhileNotOnline", "vmfault \"*\" never_running\n", words("--at 100 quit"),
                                      100, false, nullptr},
                      START_STOP_CASE{"AbortWhileNotOnline", "vmfault \"*\" never_running\n",
                                      words("--at 100 abort"), 100, false, "194\n"},
                      START_STOP_CASE{"SigtermWhileThePidIsAwaited",
                                      "vmfault \"*\" no_process_id\nvmfault \"*\" no_startup_log\n", {}, 0,
                                      true, nullptr}),
    [](const testing::TestParamInfo<START_STOP_CASE>& i) { return std::string(i.param.name); });

// SIGTERM while a healthy but slow storageattach makes the VM: the stop is
// named as a stop and ends as the start-up's clean-up exit, not as a
// VirtualBox that did not answer nor as a failed start.
TEST(RequestsObeyed, SigtermDuringASlowStartIsAStop) {
  bool sent = false;
  SCENARIO_RUN run({.job = shared_job(""),
                    .guest = guest_script("sleep 600\n"),
                    .host_settings = "fault storageattach \"*\" 1 slow 100\n",
                    .deadline = 300,
                    .during = signal_when(
                        SIGTERM,
                        [](const std::string& slot) {
                          return !processes_in_slot(slot, {"VBoxManage", "storageattach"}).empty();
                        },
                        sent),
                    .clock_scale = 4});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  ASSERT_TRUE(sent);
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_FALSE(r.has_finish) << r.finish;
  EXPECT_EQ(r.temporary_exit, kCleanUp);
  EXPECT_NE(r.log.find("NOTE: vmcarrier got SIGTERM"), std::string::npos);
  EXPECT_EQ(r.log.find("ERROR: VM failed to start"), std::string::npos);
  EXPECT_EQ(r.log.find("VirtualBox did not answer"), std::string::npos);
  EXPECT_EQ(r.commands.find("startvm"), std::string::npos);
  EXPECT_TRUE(r.leftover_pids.empty());
}

// The client aborts while a snapshot runs: after a SIGTERM (the quit's
// snapshot, slow) and in a periodic checkpoint (a snapshot that hangs). The
// abort cuts the snapshot short and wins: 194, the VM removed.
E2E_COST(RequestsObeyed, AnAbortThatCutsASnapshotShortIsAnAbort, 49);
TEST(RequestsObeyed, AnAbortThatCutsASnapshotShortIsAnAbort) {
  const struct {
    const char* name;
    const char* job;
    const char* fault;
    const char* client_args;
    bool sigterm;
  } cases[] = {
      {"after SIGTERM", "<enable_vm_savestate_usage/>\n", "fault snapshot \"* take *\" 1 slow 400\n", "--at 60 abort",
       true},
      {"in a periodic checkpoint", "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n",
       "fault snapshot \"* take *\" 1 hang\n", "--checkpoint-period 2 --max-checkpoint-offset 0.9 --at 60 abort",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool sent = false;
    SCENARIO_SETUP setup{.job = shared_job(c.job),
                         .guest = guest_script("sleep 600\n"),
                         .host_settings = c.fault,
                         .client_args = words(c.client_args),
                         .deadline = 300,
                         .clock_scale = 4};
    if (c.sigterm)
      setup.during = signal_when(
          SIGTERM, [](const std::string& slot) { return log_has(slot, "Setting checkpoint interval"); }, sent);
    SCENARIO_RUN run(setup);
    const SCENARIO_RESULT& r = run.r;
    SCOPED_TRACE(run.trace());
    if (c.sigterm) {
      ASSERT_TRUE(sent);
    }
    EXPECT_TRUE(r.finished_in_time);
    EXPECT_EQ(r.finish, "194\n");
    EXPECT_FALSE(r.has_temporary_exit) << r.temporary_exit;
    EXPECT_NE(r.log.find("NOTE: The client asked the job to abort."), std::string::npos);
    EXPECT_NE(r.commands.find("snapshot"), std::string::npos);
    EXPECT_NE(r.commands.find("unregistervm"), std::string::npos) << "the VM was left registered";
    EXPECT_TRUE(r.leftover_pids.empty());
  }
}

// VirtualBox's service can't be reached for a pause: the suspend is given up
// within its bound, the VM powered off, and the job exits for a restart,
// instead of computing on against the client's suspend.
TEST(RequestsObeyed, ASuspendThatCannotBeCarriedOutStopsTheWork) {
  SCENARIO_RUN run({.job = shared_job(""),
                    .guest = guest_script("repeat forever\ncpu 1\nsleep 1\nend\n"),
                    .host_settings = "fault controlvm \"* pause\" always code 0x80080005\n",
                    .client_args = words("--at 40 suspend"),
                    .deadline = 400,
                    .clock_scale = 10});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_FALSE(r.has_finish) << r.finish;
  EXPECT_EQ(r.temporary_exit, "300\nVM suspend failed. Will exit and restart in 300 sec.\n");
  EXPECT_NE(r.log.find("ERROR: VM task failed to pause, rescheduling task for a later time."), std::string::npos);
  EXPECT_NE(r.commands.find(" poweroff"), std::string::npos);
  EXPECT_LT(end_time(r), 40 + 200) << "the suspend was given up late";
  EXPECT_TRUE(r.leftover_pids.empty());
}

// A quit while the client has the VM suspended: the snapshot is taken of
// the paused VM as it is, without a second pause and without a resume.
TEST(RequestsObeyed, AQuitWhileSuspendedSnapshotsThePausedVm) {
  SCENARIO_RUN run({.job = shared_job("<enable_vm_savestate_usage/>\n"),
                    .guest = guest_script("sleep 600\n"),
                    .client_args = words("--at 40 suspend --at 80 quit"),
                    .deadline = 200,
                    .clock_scale = 4});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.temporary_exit, "86400\n");
  EXPECT_EQ(r.log.find("Error in pause VM"), std::string::npos);
  size_t pause = r.commands.find("\" pause");
  ASSERT_NE(pause, std::string::npos);
  EXPECT_EQ(r.commands.find("\" pause", pause + 1), std::string::npos) << "paused twice";
  EXPECT_EQ(r.commands.find("\" resume"), std::string::npos) << "the VM ran against the suspend";
  EXPECT_NE(r.commands.find("snapshot \"", pause), std::string::npos);
  EXPECT_NE(r.commands.find("savestate", pause), std::string::npos);
  EXPECT_NE(r.log.find("Checkpoint completed."), std::string::npos);
  EXPECT_TRUE(r.leftover_pids.empty());
}

// The guest writes its completion file and its VM process dies, while
// VirtualBox's service fails every state question: the job ends as the
// completion file says, not after 600 failed polls.
TEST(RequestsObeyed, AGuestThatFinishedWhilePollsFailEndsAsItSaid) {
  SCENARIO_RUN run({.job = shared_job("<completion_trigger_file>done</completion_trigger_file>\n"),
                    .guest = guest_script("sleep 3\nwrite shared/done 3\\n1\\nguest finished\\n\ncrash\n"),
                    .host_settings = "fault showvminfo \"*\" from 3 code 0x80080005\n",
                    .deadline = 700,
                    .clock_scale = 20});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.finish, "3\nguest finished\n\nnotice\n");
  EXPECT_NE(r.log.find("VM Completion File Detected."), std::string::npos);
  // 600 failed polls take 600 s after the start-up; the start-up itself
  // may take a minute or more of the faster clock on a loaded host.
  EXPECT_LT(end_time(r), 450) << "ended as the failed polls ran out";
  EXPECT_TRUE(r.leftover_pids.empty());
}

// A VM log without "Process ID:": the pid is read from VirtualBox's
// start-up log; without that too, a guest that ran to its end ends as its
// end says; only a VM still running without a known process is -182.
TEST(RequestsObeyed, AVmLogWithoutItsProcessId) {
  const struct {
    const char* name;
    const char* faults;
    const char* guest;
    const char* finish;
    const char* log;
  } cases[] = {
      {"the start-up log names it", "vmfault \"*\" no_process_id\n", "sleep 2\npoweroff 0\n", "0\n",
       "Successfully started VM. (PID = '"},
      {"the guest ran to its end", "vmfault \"*\" no_process_id\nvmfault \"*\" no_startup_log\n",
       "sleep 2\npoweroff 0\n", "0\n", "Virtual machine exited."},
      {"the VM runs on", "vmfault \"*\" no_process_id\nvmfault \"*\" no_startup_log\n", "sleep 600\n", "-182\n",
       "VM failed to start."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SCENARIO_RUN run({.job = shared_job(""),
                      .guest = guest_script(c.guest),
                      .host_settings = c.faults,
                      .deadline = 300,
                      .clock_scale = 10});
    const SCENARIO_RESULT& r = run.r;
    SCOPED_TRACE(run.trace());
    EXPECT_TRUE(r.finished_in_time);
    EXPECT_EQ(r.finish, c.finish);
    EXPECT_NE(r.log.find(c.log), std::string::npos) << c.log;
    EXPECT_EQ(r.log.find("Successfully started VM. (PID = '0')"), std::string::npos);
    EXPECT_TRUE(r.leftover_pids.empty());
  }
}

}  // namespace
