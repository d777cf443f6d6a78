/*
 * Checks how a VBoxManage run becomes a result code, a retry schedule, trace files and an error
 * report, without starting a real process or waiting in real time. Typically a test scripts the
 * answering runner with an output, a start error or a hang, passes a command to the tool, then
 * compares the result with the calls that reached the runner, the pauses on the fake clock and the
 * text captured from standard error. Capturing has to begin before the run and be collected after
 * it. Tests of time limits let a hanging command move the fake clock, and some give a fake client
 * an end or abort time first.
 */
#include "vm/vbox/command_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fake_clock.h"
#include "runtime/watchdog.h"
#include "vm/vbox/vm_test_support.h"

using testing::HasSubstr;
using testing::Not;

namespace {

// The code in the Details line marks the locked session. Read as a signed 32-bit int, 0x80bb0007
// is 2159738887 - 4294967296 = -2135228409, the number that reports and trace entries show.
const char* locked_output =
    "VBoxManage: error: The machine 'quirn_1' is already locked for a session (or being unlocked)\n"
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
    "MachineWrap, interface IMachine, callee nsISupports\n";

// Carries the same code as locked_output, 0x80bb0007, but waiting does not cure it. Only the
// wording differs, so a retry rule that looked at the code alone would treat both alike.
const char* multiattach_output =
    "VBoxManage: error: Cannot attach medium '/p/disk.vdi': the media type 'MultiAttach' can "
    "only be attached to machines that were created with VirtualBox 4.0 or later\n"
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
    "SessionMachine\n";

// This code is neither a locked session nor a service failure, so whether it is retried depends on
// the caller's retry_failures flag.
const char* fail_output =
    "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap\n";

// The rows fix the edges of the parsing: of two codes the first counts, a number cut off before
// its closing bracket still counts, and "(0x" followed by no hexadecimal digit gives 0. The
// server-unavailable name wins over a code standing beside it. Codes above 0x7fffffff are cast
// because the function returns a signed int.
TEST(VboxResultCode, DerivedFromOutputText) {
  struct {
    const char* output;
    int code;
  } cases[] = {
      {"", 0},
      {"all fine\n", 0},
      {locked_output, vbox_e_session_locked},
      {fail_output, static_cast<int>(0x80004005u)},
      {"code (0x80080005) and later (0x80bb0007)", vbox_e_service_failed},
      {"text (0xZZ) only", 0},
      {"text (0x) only", 0},
      {"cut off (0x80bb0001", static_cast<int>(0x80bb0001u)},
      {"RPC_S_SERVER_UNAVAILABLE (0x80004005)", vbox_e_rpc_unavailable},
      {"no code but RPC_S_SERVER_UNAVAILABLE", vbox_e_rpc_unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(vbox_result_code(c.output), c.code);
  }
}

// Here the code has to be found inside a whole fixture file, with whatever text surrounds it,
// rather than in a line composed for the test.
TEST(VboxResultCode, RealErrorOutputs) {
  READ_FIXTURE_OR_SKIP(locked, "errors/modifyvm-already-locked-for-session-4.2.txt");
  EXPECT_EQ(vbox_result_code(locked), vbox_e_session_locked);
  READ_FIXTURE_OR_SKIP(service, "errors/com-server-exec-failure-0x80080005-windows-4.2.12.txt");
  EXPECT_EQ(vbox_result_code(service), vbox_e_service_failed);
  READ_FIXTURE_OR_SKIP(missing, "errors/showvminfo-object-not-found-4.0.4-ose.txt");
  EXPECT_EQ(vbox_result_code(missing), static_cast<int>(0x80bb0001u));
}

// Members are destroyed in reverse order, so the tool goes before the runner it merely points to,
// and both go before the clock and the slot. GoogleTest builds a new fixture for each test, so a
// tool left unanswered by one test does not affect the next.
struct VbmPopen : testing::Test {
  SCOPED_FAKE_CLOCK clock;
  TEMP_SLOT slot;
  ANSWERING_RUNNER runner;
  VBOX_TOOL tool;
  VbmPopen() { tool.set_runner(&runner); }
};

TEST_F(VbmPopen, SuccessRunsOnceWithPrefixedCommand) {
  runner.on("list hostinfo", "Processor count: 4\n");
  VBOX_COMMAND c("list hostinfo ");
  std::string out;
  // The three flags are print_error, retry_failures and log_trace, in that order, here and in the
  // other calls of run.
  EXPECT_EQ(tool.run(c, out, "host info", true, true, true), 0);
  EXPECT_EQ(out, "Processor count: 4\n");
  EXPECT_EQ(c.text(), "VBoxManage -q list hostinfo ");
  ASSERT_EQ(runner.calls.size(), 1u);
  // The runner gets separate arguments, so the trailing space that stays in the command's text
  // must not become an empty fifth argument.
  EXPECT_EQ(runner.calls[0], (std::vector<std::string>{"VBoxManage", "-q", "list", "hostinfo"}));
  EXPECT_TRUE(clock.clock.sleeps().empty());
}

// retry_failures is false here, yet the command is repeated: a locked session is retried whatever
// the caller asks.
TEST_F(VbmPopen, LockedSessionRetriesWithDoublingDelaysAndOneNote) {
  runner.on("modifyvm", locked_output);
  VBOX_COMMAND c("modifyvm \"vm\" --memory 512 ");
  std::string out;
  testing::internal::CaptureStderr();
  int r = tool.run(c, out, "modifymem", true, false, true);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, vbox_e_session_locked);
  EXPECT_EQ(runner.calls.size(), 6u);
  // Five pauses lie between six runs, and together they make 1 + 2 + 4 + 8 + 16 = 31 seconds on
  // the fake clock.
  EXPECT_EQ(clock.clock.sleeps(), (std::vector<double>{1, 2, 4, 8, 16}));
  EXPECT_THAT(out, HasSubstr("\nNotes:\n\nAnother VirtualBox management application has locked the "
                             "session for\nthis VM. QUIRN cannot properly monitor this VM\nand so "
                             "this job will be aborted.\n\n"));
  // The first and the last occurrence coincide only if the note was added once, not once per
  // attempt. The check before it rules out that both searches found nothing.
  EXPECT_EQ(out.find("Another VirtualBox"), out.rfind("Another VirtualBox"));
  EXPECT_THAT(err, HasSubstr("Error in modifymem for VM: -2135228409\nCommand:\nVBoxManage -q "
                             "modifyvm \"vm\" --memory 512 \nOutput:\n"));
}

// The second kind of failure that is retried without retry_failures. It follows the same schedule
// as the locked session but must bring a different note.
TEST_F(VbmPopen, ServiceFailureRetriesWithDoublingDelaysAndItsNote) {
  runner.on("list", "error (0x80080005)\n");
  VBOX_COMMAND c("list hostinfo ");
  std::string out;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tool.run(c, out, "host info", true, false, false), vbox_e_service_failed);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(clock.clock.sleeps(), (std::vector<double>{1, 2, 4, 8, 16}));
  EXPECT_THAT(out, HasSubstr("Unable to communicate with VirtualBox.  VirtualBox may need to\nbe "
                             "reinstalled.\n\n"));
}

// The opposite of the locked session: retry_failures is true and the code is the same, yet the
// wording of the output must stop the tool after one run.
TEST_F(VbmPopen, MultiAttachRefusalIsFinal) {
  runner.on("storageattach", multiattach_output);
  VBOX_COMMAND c("storageattach \"vm\" ");
  std::string out;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tool.run(c, out, "attach", true, true, true), vbox_e_session_locked);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(runner.calls.size(), 1u);
  EXPECT_TRUE(clock.clock.sleeps().empty());
}

// Without retry_failures an ordinary failure ends after one run, and no explanatory note is
// attached to its output. The report prints the signed value, 0x80004005 - 2^32 = -2147467259.
TEST_F(VbmPopen, OtherFailureWithoutRetryRunsOnceAndReportsSignedCode) {
  runner.on("controlvm", fail_output);
  VBOX_COMMAND c("controlvm \"vm\" pause");
  std::string out;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tool.run(c, out, "pause VM", true, false, true), static_cast<int>(0x80004005u));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(runner.calls.size(), 1u);
  EXPECT_THAT(err, HasSubstr("Error in pause VM for VM: -2147467259\n"));
  EXPECT_THAT(out, Not(HasSubstr("Notes:")));
}

// With retry_failures an ordinary failure gets the same six runs as a locked session, but the
// pause stays at one second, 5 in total instead of 31.
TEST_F(VbmPopen, OtherFailureWithRetryRunsSixTimesOneSecondApart) {
  runner.on("controlvm", fail_output);
  VBOX_COMMAND c("controlvm \"vm\" pause");
  std::string out;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tool.run(c, out, "pause VM", false, true, true), static_cast<int>(0x80004005u));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // print_error false
  EXPECT_EQ(runner.calls.size(), 6u);
  EXPECT_EQ(clock.clock.sleeps(), (std::vector<double>{1, 1, 1, 1, 1}));
}

// The last argument of on limits the locked answer to two calls. The third call succeeds, so only
// the pauses of 1 and 2 seconds are taken and the earlier failures leave no trace in the result.
TEST_F(VbmPopen, PassingFailureThatClearsStopsRetrying) {
  runner.on("controlvm", locked_output, 2);
  VBOX_COMMAND c("controlvm \"vm\" pause");
  std::string out;
  EXPECT_EQ(tool.run(c, out, "pause VM", true, false, true), 0);
  EXPECT_EQ(runner.calls.size(), 3u);
  EXPECT_EQ(clock.clock.sleeps(), (std::vector<double>{1, 2}));
}

// The text reads like a complaint but holds no "(0x", so the result is 0 and the output comes back
// unaltered. A caller that cares about such text has to look at the output itself.
TEST_F(VbmPopen, FailureWithoutHexCodeCountsAsSuccess) {
  runner.on("list", "VBoxManage: not found\n");
  VBOX_COMMAND c("list hostinfo ");
  std::string out;
  EXPECT_EQ(tool.run(c, out, "host info", true, true, true), 0);
  EXPECT_EQ(out, "VBoxManage: not found\n");
}

// A tool that fails (exit status, or death by a signal) with no code in its
// output has failed; VirtualBox's code-less answers that leave nothing to do
// have not.
TEST(VboxRunResult, FailureWithoutACodeHasACodeOfItsOwn) {
  // A code in the output outranks the exit status in both directions: fail_output with status 0 is
  // still a failure, and locked_output with status 1 gives its own code, not vbox_failed_silently.
  // The status decides only when no code is found.
  const struct {
    const char* output;
    int exit_status;
    int result;
  } cases[] = {
      {"", 0, 0},
      {"", 1, vbox_failed_silently},
      {"VBoxManage: error: Unknown option: --frobnicate\n", 2, vbox_failed_silently},
      {"", -9, vbox_failed_silently},  // killed by SIGKILL
      {locked_output, 1, vbox_e_session_locked},
      {fail_output, 0, static_cast<int>(0x80004005u)},
      {"VBoxManage: error: Machine 'quirn_1' is not currently running\n", 1, 0},
      {"This machine does not have any snapshots\n", 1, 0},
      {"sh: VBoxManage: not found\n", 127, 0},
  };
  for (const auto& c : cases) {
    // Several rows share the empty output, so the exit status is added to tell them apart in a
    // failure message.
    SCOPED_TRACE(std::string(c.output) + " exit " + std::to_string(c.exit_status));
    EXPECT_EQ(vbox_run_result(c.output, c.exit_status), c.result);
  }
}

// The report's line says how the tool ended: with a status, or killed by a
// signal, and which.
TEST_F(VbmPopen, SilentFailureIsRetriedAndReportedLikeAnyOther) {
  // Calls the base class first so that the call is still recorded, then replaces the exit status.
  // Returning 0 says that the process did start, which keeps this case apart from a start failure
  // (-108).
  struct SILENT : ANSWERING_RUNNER {
    int status = 1;
    int run(const std::vector<std::string>& argv, std::string& output, int& exit_status) override {
      ANSWERING_RUNNER::run(argv, output, exit_status);
      exit_status = status;
      return 0;
    }
  } silent;
  tool.set_runner(&silent);
  const struct {
    int status;
    const char* line;
  } cases[] = {
      {1, "Error in create new snapshot for VM: -158 (VBoxManage exited with status 1 and printed no result code)\n"},
      {-9, "Error in create new snapshot for VM: -158 (VBoxManage was killed by signal 9 (SIGKILL) and printed no "
           "result code)\n"},
      {-15, "Error in create new snapshot for VM: -158 (VBoxManage was killed by signal 15 (SIGTERM) and printed no "
            "result code)\n"},
  };
  for (const auto& c : cases) {
    silent.status = c.status;
    // The runner is shared by all rows, so its calls are cleared to make the count of six below
    // belong to this row alone.
    silent.calls.clear();
    VBOX_COMMAND command("snapshot \"vm\" take quirn_5 ");
    std::string out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tool.run(command, out, "create new snapshot", true, true, true), vbox_failed_silently);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.line));
    EXPECT_EQ(silent.calls.size(), 6u);
  }
  // The trace holds the derived result, -158, and not the tool's own exit status of 1, -9 or -15.
  EXPECT_THAT(TEMP_SLOT::read("vbox_trace.txt"), HasSubstr("Exit Code: -158\n"));
}

// A start failure is not a VirtualBox result: the runner returns a system error number, and the
// tool answers with its own -108 and names that number in the log.
TEST_F(VbmPopen, ProcessThatCannotStartGivesMinus108AndLogs) {
  runner.start_error = EAGAIN;
  VBOX_COMMAND c("list hostinfo ");
  std::string out;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tool.run(c, out, "host info", true, false, false), -108);
  std::string err = testing::internal::GetCapturedStderr();
  // 11 is the value of EAGAIN on Linux, so this expected text is tied to that platform.
  EXPECT_THAT(err, HasSubstr("vbm_popen popen failed! (11)."));
  EXPECT_EQ(runner.calls.size(), 1u);
}

// One locked answer followed by success makes two attempts. Each must leave its own line in the
// replay file and its own entry, with its own result, in the trace.
TEST_F(VbmPopen, TraceAndReplayRecordEveryAttempt) {
  runner.on("pause", locked_output, 1);
  VBOX_COMMAND c("controlvm \"vm\" pause");
  std::string out;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tool.run(c, out, "pause VM", true, true, true), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(TEMP_SLOT::read("vbox_replay.txt"),
            "VBoxManage -q controlvm \"vm\" pause\nVBoxManage -q controlvm \"vm\" pause\n");
  std::string trace = TEMP_SLOT::read("vbox_trace.txt");
  std::string header = log_header();  // the fake clock has not moved since the last attempt
  std::string second = header + "\nCommand: VBoxManage -q controlvm \"vm\" pause\nExit Code: 0\nOutput:\n\n";
  // Guards the subtraction in the next check: with a shorter trace the unsigned difference would
  // wrap around and substr would throw instead of reporting a plain failure.
  ASSERT_GE(trace.size(), second.size());
  EXPECT_EQ(trace.substr(trace.size() - second.size()), second);
  // The first attempt is looked up by its failing code, since its time stamp is one pause older
  // than the header computed above.
  EXPECT_THAT(trace, HasSubstr("\nCommand: VBoxManage -q controlvm \"vm\" pause\nExit Code: "
                               "-2135228409\nOutput:\n" + std::string(locked_output) + "\n"));
}

// With log_trace false neither file may even be created. The names are relative, so this holds
// only in a working directory that starts without them.
TEST_F(VbmPopen, NoTraceLeavesFilesUntouched) {
  VBOX_COMMAND c("showvminfo \"vm\" --machinereadable ");
  std::string out;
  tool.run(c, out, "VM state", false, false, false);
  EXPECT_FALSE(std::filesystem::exists("vbox_replay.txt"));
  EXPECT_FALSE(std::filesystem::exists("vbox_trace.txt"));
}

// The limit is 2 * 1024 * 1024 = 2097152 bytes. A file of exactly that size is still appended to;
// only one of 2097153 bytes is renamed first. The size is judged before the new entry is written.
TEST_F(VbmPopen, TraceAndReplayRotateAtTheirLimit) {
  struct {
    const char* name;
    size_t size;  // of each file before the attempt
    bool rotated;
  } cases[] = {
      {"small", 1000, false},
      {"at the limit", static_cast<size_t>(vbox_trace_limit), false},
      {"one byte past it", static_cast<size_t>(vbox_trace_limit) + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left, because a stale ".old" file would spoil the check that
    // nothing was rotated. Removing a file that does not exist is no error.
    for (const char* f : {"vbox_trace.txt", "vbox_replay.txt", "vbox_trace.old", "vbox_replay.old"})
      std::filesystem::remove(f);
    std::string before(c.size, 'x');
    slot.write("vbox_trace.txt", before);
    slot.write("vbox_replay.txt", before);
    vbox_trace("VBoxManage -q list hostinfo ", "Processor count: 4\n", 0);
    for (const char* name : {"vbox_trace", "vbox_replay"}) {
      std::string txt = TEMP_SLOT::read(std::string(name) + ".txt");
      if (c.rotated) {
        // After a rotation the old content must survive unchanged under the other name, and the
        // new file must hold little more than the one new entry.
        EXPECT_EQ(TEMP_SLOT::read(std::string(name) + ".old"), before) << name;
        EXPECT_THAT(txt, HasSubstr("list hostinfo"));
        EXPECT_LT(txt.size(), 1000u) << name;
      } else {
        EXPECT_FALSE(std::filesystem::exists(std::string(name) + ".old")) << name;
        EXPECT_EQ(txt.substr(0, before.size()), before) << name;
        EXPECT_GT(txt.size(), before.size()) << name;
      }
    }
  }
}

// The subcommand alone does not settle the limit: controlvm is long for savestate and poweroff but
// short for pause, snapshot is long except for list, and closemedium is long only with --delete.
TEST(VboxTimeLimit, StateChangesGetTheLongLimitQueriesTheShortOne) {
  struct {
    const char* command;
    bool state_change;
  } cases[] = {
      {"startvm \"vm\" --type headless", true},
      {"controlvm \"vm\" savestate", true},
      {"controlvm \"vm\" poweroff", true},
      {"controlvm \"vm\" pause", false},
      {"controlvm \"vm\" cpuexecutioncap 50", false},
      {"snapshot \"vm\" take quirn_60", true},
      {"snapshot \"vm\" restorecurrent ", true},
      {"snapshot \"vm\" delete \"uuid\" ", true},
      {"snapshot \"vm\" list ", false},
      {"unregistervm \"vm\" --delete ", true},
      {"closemedium disk \"/s/vm_image.vdi\" --delete ", true},
      {"closemedium disk \"/s/vm_image.vdi\" ", false},
      {"showvminfo \"vm\" --machinereadable ", false},
      {"list hostinfo ", false},
      {"--version ", false},
      {"modifyvm \"vm\" --memory 512 ", false},
      {"", false},
  };
  VBOX_TIME_LIMITS limits;
  VBOX_TOOL tool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    VBOX_COMMAND command(c.command);
    // limit_for expects the subcommand at argv[2], after "VBoxManage" and "-q". Without the prefix
    // the VM's name would stand there. The empty command leaves nothing at that place and must
    // still get the query limit.
    command.add_prefix();
    EXPECT_EQ(tool.limit_for(command.argv()), c.state_change ? limits.state_change : limits.query);
  }
}

TEST(VboxTimeLimit, TheJobFileRaisesButNeverLowersAndTheWatchdogFollows) {
  VBOX_TOOL tool;
  tool.raise_limits(10);
  EXPECT_EQ(tool.limits().query, 60);
  EXPECT_EQ(tool.limits().state_change, 600);
  // Starting from 1, a value the longest step cannot equal, shows that it is the raise that moves
  // the bound.
  watchdog_set_bound(1);
  tool.raise_limits(1800);
  EXPECT_EQ(tool.limits().query, 1800);
  EXPECT_EQ(tool.limits().state_change, 1800);
  EXPECT_EQ(watchdog_bound(), tool.longest_step());
  // The longest step has to exceed the raised state-change limit plus one 300-second wait, because
  // it also counts the retry sleeps.
  EXPECT_GT(tool.longest_step(), 1800 + 300);
  // Each VM's tool keeps its own limits.
  EXPECT_EQ(VBOX_TOOL().limits().query, 60);
  // The bound is set through a free function and outlives this tool, so it is put back for the
  // tests that follow.
  watchdog_set_bound(0);
}

TEST_F(VbmPopen, HungCommandIsStoppedAtItsLimitTracedAndNotRetried) {
  runner.hangs = {"showvminfo"};
  VBOX_COMMAND c("showvminfo \"vm\" --machinereadable ");
  std::string out;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tool.run(c, out, "VM state", true, true, true), -182);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(runner.calls.size(), 1u);
  // The 60 seconds are the query limit, spent on the fake clock. Had the timeout been retried as
  // retry_failures allows, the sum would be several times that.
  EXPECT_NEAR(clock.clock.total_slept(), 60, 1);
  EXPECT_THAT(log, HasSubstr("ERROR: VBoxManage gave no answer in 60 seconds (VM state); it was stopped.\n"
                             "Command:\nVBoxManage -q showvminfo \"vm\" --machinereadable "));
  EXPECT_THAT(log, HasSubstr("Error in VM state for VM: -182"));
  EXPECT_THAT(TEMP_SLOT::read("vbox_trace.txt"), HasSubstr("Exit Code: -182\n"));
  EXPECT_TRUE(tool.unanswered());

  // VirtualBox is not asked again in this process.
  VBOX_COMMAND next("controlvm \"vm\" poweroff");
  testing::internal::CaptureStderr();
  EXPECT_EQ(tool.run(next, out, "poweroff VM", true, false, true), -182);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("NOTE: VirtualBox is not answering; not run: VBoxManage -q controlvm \"vm\" poweroff"));
  // Still the single call of the hung run: the power-off was refused before it reached the runner.
  EXPECT_EQ(runner.calls.size(), 1u);
}

// A quit cuts short only questions and settings; a state change (a
// snapshot, a save) keeps the work done and runs to its own limit, unless
// the client aborts.
TEST_F(VbmPopen, ClientEndRequestCutsAHungRunShort) {
  // For a quit or abort that applies, the run ends 30 seconds after the later of its start and the
  // request, but not past its own limit. A quit 5 seconds before the start gives 30, one at 20
  // gives 50, and one at 50 would give 80 and is held to 60. The log names the client even in that
  // last case.
  struct {
    const char* name;
    const char* command;
    bool abort;
    double end_after;  // seconds after the run's start; negative: before it
    double ends_after;
    bool told;  // the log says the client's request ended the run
  } cases[] = {
      {"quit before a question", "showvminfo \"vm\" --machinereadable ", false, -5, 30, true},
      {"quit during a question", "showvminfo \"vm\" --machinereadable ", false, 20, 50, true},
      {"quit near a question's limit", "showvminfo \"vm\" --machinereadable ", false, 50, 60, true},
      {"quit before a snapshot", "snapshot \"vm\" take quirn_5", false, -5, 600, false},
      {"quit during a save", "controlvm \"vm\" savestate", false, 100, 600, false},
      {"abort before a snapshot", "snapshot \"vm\" take quirn_5", true, -5, 30, true},
      {"abort during a snapshot", "snapshot \"vm\" take quirn_5", true, 100, 130, true},
      {"abort near a snapshot's limit", "snapshot \"vm\" take quirn_5", true, 590, 600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before may have left the tool unanswered, and then this command would get -182
    // without running at all.
    tool.reset_unanswered();
    FAKE_RUNTIME client;
    tool.set_runtime(&client);
    runner.hangs = {"snapshot", "showvminfo", "savestate"};
    double start = now_seconds();
    (c.abort ? client.abort_at : client.end_at) = start + c.end_after;
    VBOX_COMMAND command(c.command);
    std::string out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tool.run(command, out, "the command", false, true, false), -182);
    std::string log = testing::internal::GetCapturedStderr();
    // The second of tolerance leaves room for the steps in which a hanging run passes its time.
    EXPECT_NEAR(now_seconds() - start, c.ends_after, 1);
    EXPECT_EQ(log.find("and the client asked the job to stop; it was stopped.") != std::string::npos, c.told)
        << log;
  }
}

// What a cut leaves: a run that the client's request cut short is named so;
// after a quit VirtualBox is asked nothing more, after an abort it is still
// asked (to remove the VM) until a second run is cut; a run given up at its
// own limit is no cut.
TEST_F(VbmPopen, ACutShortRunLeavesVirtualBoxAskedOnlyAfterAnAbort) {
  struct {
    const char* name;
    bool abort;
    double end_after;  // seconds after the first run's start; 0: no request
    bool cut, unanswered;
  } cases[] = {
      {"a quit cuts a question", false, 10, true, true},
      {"an abort cuts a question", true, 10, true, false},
      {"no request: its own limit", false, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FAKE_RUNTIME client;
    // Each row needs a new tool, since reset_unanswered clears only one of the flags and a
    // recorded cut would carry over to the next row.
    VBOX_TOOL t;
    t.set_runner(&runner);
    t.set_runtime(&client);
    runner.hangs = {"showvminfo"};
    // The conditional picks one of the two members as the target of the assignment, so a row sets
    // either the abort time or the end time, and with 0 neither.
    if (c.end_after) (c.abort ? client.abort_at : client.end_at) = monotonic_seconds() + c.end_after;
    VBOX_COMMAND command("showvminfo \"vm\" --machinereadable ");
    std::string out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.run(command, out, "VM state", false, false, false), -182);
    EXPECT_EQ(t.cut_by_request(), c.cut);
    EXPECT_EQ(t.unanswered(), c.unanswered);
    if (!c.unanswered) {
      // The second cut gives VirtualBox up.
      VBOX_COMMAND again("showvminfo \"vm\" --machinereadable ");
      // The abort still stands, so this run gets its grace from its own start: the first ends at
      // 10 + 30 = 40 seconds, the second at about 40 + 30 = 70, before its own limit of 60 seconds
      // is used up.
      EXPECT_EQ(t.run(again, out, "VM state", false, false, false), -182);
      EXPECT_TRUE(t.unanswered());
    }
    testing::internal::GetCapturedStderr();
  }
}

// A hung state change, which a quit does not cut short, still looks at the
// client's requests while it runs, so that a quit that waits behind it is
// known by when it came.
TEST_F(VbmPopen, AHungStateChangeWatchesTheClientsRequests) {
  tool.reset_unanswered();
  FAKE_RUNTIME client;
  tool.set_runtime(&client);
  runner.hangs = {"snapshot"};
  VBOX_COMMAND command("snapshot \"vm\" take quirn_5");
  std::string out;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tool.run(command, out, "create new snapshot", false, true, false), -182);
  testing::internal::GetCapturedStderr();
  // One look at the start would not do; more than ten during the 600 seconds show that the
  // requests are watched throughout the hang.
  EXPECT_GT(client.watched, 10);
}

// The host's clock set forward an hour, then back five minutes, while a
// snapshot hangs: the run is given up at its own 600 s, neither at once nor
// 300 s late.
TEST_F(VbmPopen, SettingTheWallClockNeitherCutsNorStretchesALimit) {
  tool.reset_unanswered();
  FAKE_RUNTIME client;
  tool.set_runtime(&client);
  runner.hangs = {"snapshot"};
  // The two steps leave the wall clock 3600 - 300 = 3300 seconds ahead, so the elapsed time has to
  // be taken from the monotonic clock.
  double start = monotonic_seconds();
  int sleeps = 0;
  runner.during_hang = [&] {
    // Only this condition advances the counter; the next one reads the same value, so the steps
    // fall on the 20th and the 40th wait.
    if (++sleeps == 20) clock.clock.step_wall(3600);
    if (sleeps == 40) clock.clock.step_wall(-300);
  };
  VBOX_COMMAND command("snapshot \"vm\" take quirn_5");
  std::string out;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tool.run(command, out, "create new snapshot", false, true, false), -182);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NEAR(monotonic_seconds() - start, 600, 1);
  EXPECT_THAT(log, HasSubstr("ERROR: VBoxManage gave no answer in 600 seconds (create new snapshot)"));
}

}  // namespace
