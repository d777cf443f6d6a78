/*
 * Feeds made-up facts to the end decision and compares what comes back, with no VM, guest files or
 * clock involved. A table drives most of it: each row applies its setters to a fresh set of facts,
 * calls decide_end once, and states the end, its status or delay, the message and the exact lines
 * to log. Rows that combine two causes pin which of them wins, for a poll that worked, one that
 * failed and a hypervisor that is silent. Two plain tests after the table cover what it does not
 * compare: the heartbeat's watch and the duration's limit.
 */
#include "supervisor/end_decision.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// The facts of one iteration, each case changing what it is about.
struct FACTS {
  WANT want;
  // VM_SHOWS starts out offline, and an offline VM ends the job, so the base facts put it online;
  // the setters then change one thing against a running VM. The name is set because it appears in
  // the expected messages.
  VM_SHOWS vm{.online = true, .hypervisor = "The hypervisor"};
  GUEST_REPORT guest;
  SUPERVISOR_STATE state;
  VBOX_JOB job;
};

// Makes a guest file that is there and was not refused. The number becomes the exit status when
// used as a completion, and the delay in seconds when used as a temporary exit.
GUEST_TRIGGER trigger(const char* name, int first, bool notice, const char* message) {
  GUEST_TRIGGER t;
  t.file.name = name;
  t.file.present = true;
  t.first = first;
  t.notice = notice;
  t.message = message;
  return t;
}

void completion(FACTS& f) { f.guest.completion = trigger("done", 3, true, "all done\n"); }
// Without the notice flag the message goes to the log but not into the ending, so the row expects
// a null message beside a line that quotes it.
void completion_logged(FACTS& f) { f.guest.completion = trigger("done", 4, false, "only logged"); }
void temporary_exit(FACTS& f) { f.guest.temporary_exit = trigger("later", 77, true, "back soon"); }
void plain_temporary_exit(FACTS& f) { f.guest.temporary_exit = trigger("later", 5, false, ""); }
// Neither lost nor signal is set, so the stop's cause falls through to a plain quit.
void quit(FACTS& f) { f.want.stop = true; }
void abort_asked(FACTS& f) { f.want.abort = true; }
// A heartbeat check that is due: the file was seen at 100 when elapsed_time
// was 0, the interval is 10 and elapsed_time is 10.
void heartbeat_due_at(FACTS& f, bool present, int64_t mtime) {
  // The check is skipped for an empty name, so one must be set. With the numbers here 10 >= 0 + 10
  // holds and the check is just due; an mtime of 100 then counts as not touched, and 101 as
  // touched.
  f.job.heartbeat_filename = "hb";
  f.job.minimum_heartbeat_interval = 10;
  f.state.elapsed_time = 10;
  // On a first check any file that is present passes, which would hide the comparison with 100.
  f.state.first_heartbeat_check = false;
  f.state.last_heartbeat_mtime = 100;
  f.guest.heartbeat = {.looked = true, .present = present, .mtime = mtime};
}

// One row of the table: the setters, then what decide_end must return for them.
struct CASE {
  const char* name;
  std::vector<void (*)(FACTS&)> given;
  END end;  // count: the job goes on
  // A finish is compared by its status and a temporary exit by its delay, so one column serves
  // both. It is not looked at when the job goes on.
  int status_or_delay = 0;
  const char* message = nullptr;  // null: none
  std::vector<std::string> lines = {};
};

// GoogleTest finds this by its name and prints the row's name on a failure, instead of the bytes
// of the struct.
void PrintTo(const CASE& c, std::ostream* os) { *os << c.name; }

class EndDecision : public ::testing::TestWithParam<CASE> {};

TEST_P(EndDecision, PrecedenceAsTheLoopTestsIt) {
  const CASE& c = GetParam();
  FACTS f;
  // Setters run in the order listed, so a later one can overwrite what an earlier one set.
  for (auto g : c.given) g(f);
  END_DECISION d = decide_end(f.want, f.vm, f.guest, f.state, f.job);
  EXPECT_EQ(d.end, c.end);
  std::vector<std::string> lines;
  // A refusal is flattened to "refused name: reason", so both kinds of line compare as one list,
  // order included.
  for (const DECISION_LINE& l : d.lines) lines.push_back(l.refused ? "refused " + l.text + ": " + l.refused : l.text);
  EXPECT_EQ(lines, c.lines);
  if (c.end == END::count) {
    EXPECT_EQ(d.ending.kind, ENDING::none);
    return;
  }
  // Asserted, not expected: without an ending the comparisons below would mean nothing.
  ASSERT_NE(d.ending.kind, ENDING::none);
  EXPECT_EQ(d.ending.kind == ENDING::finish ? d.ending.status : static_cast<int>(d.ending.delay), c.status_or_delay);
  EXPECT_EQ(d.ending.has_message, c.message != nullptr);
  // A null message can't be compared with a string; its absence was checked just above.
  if (c.message) {
    EXPECT_EQ(d.ending.message, c.message);
  }
  // Checked in both directions: the deletion is asked for with a temporary exit by file and with
  // no other end in the table.
  EXPECT_EQ(d.delete_temporary_exit_file, c.end == END::temporary_exit_file);
}

// The message's own line end is kept, so the full stop lands after it.
const std::vector<std::string> completion_lines = {"VM Completion File Detected.", "VM Completion Message: all done\n."};

// The last argument turns each row's name into the test's name, so names must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, EndDecision,
    ::testing::Values(
        CASE{"NothingToEnd", {}, END::count},
        // The client's stop and abort come before anything the guest asks.
        CASE{"QuitBeforeCompletion", {quit, completion}, END::quit, 86400},
        CASE{"QuitBeforeTemporaryExit", {quit, temporary_exit}, END::quit, 86400},
        CASE{"QuitSavesTheStateWhenTheJobSaysSo",
             {quit, [](FACTS& f) { f.job.enable_vm_savestate_usage = true; }}, END::quit_saving, 86400},
        CASE{"LostClient", {[](FACTS& f) { f.want.stop = f.want.lost = true; }}, END::client_lost, 86400},
        CASE{"StopSignal", {[](FACTS& f) { f.want.stop = f.want.signal = true; }}, END::stop_signal, 86400},
        CASE{"QuitBeforeAbort", {quit, abort_asked}, END::quit, 86400},
        CASE{"AbortBeforeCompletion", {abort_asked, completion}, END::abort, 194},
        CASE{"AbortBeforeAMissingHeartbeat", {abort_asked, [](FACTS& f) { heartbeat_due_at(f, false, 0); }},
             END::abort, 194},
        // The heartbeat, then the guest's files, then the VM.
        CASE{"MissingHeartbeatBeforeCompletion",
             {[](FACTS& f) { heartbeat_due_at(f, false, 0); }, completion}, END::heartbeat_lost, 194, nullptr,
             {"VM Heartbeat file specified, but missing."}},
        CASE{"HeartbeatNotAdvanced", {[](FACTS& f) { heartbeat_due_at(f, true, 100); }}, END::heartbeat_lost, 194,
             nullptr, {"VM Heartbeat file specified, but missing heartbeat."}},
        CASE{"HeartbeatThroughALink",
             {[](FACTS& f) {
               heartbeat_due_at(f, false, 0);
               // The refusal is logged first; the file then counts as missing, which loses the
               // heartbeat.
               f.guest.heartbeat.refused = "symbolic link";
             }},
             END::heartbeat_lost, 194, nullptr,
             {"refused hb: symbolic link", "VM Heartbeat file specified, but missing."}},
        CASE{"AdvancedHeartbeatLetsCompletionEnd", {[](FACTS& f) { heartbeat_due_at(f, true, 101); }, completion},
             END::completion_file, 3, "all done\n", completion_lines},
        CASE{"FirstHeartbeatCheckNeedsTheFileOnly",
             {[](FACTS& f) {
               heartbeat_due_at(f, true, 50);
               // The first check compares with mtime - 1, here 49 < 50, so a file older than the
               // watched 100 still passes.
               f.state.first_heartbeat_check = true;
             }},
             END::count},
        CASE{"HeartbeatNotDue",
             {[](FACTS& f) {
               heartbeat_due_at(f, false, 0);
               // 9 >= 0 + 10 is false, so the missing file is not held against the guest and the
               // completion decides.
               f.state.elapsed_time = 9;
             },
              completion},
             END::completion_file, 3, "all done\n", completion_lines},
        CASE{"CompletionBeforeTemporaryExit", {completion, temporary_exit}, END::completion_file, 3, "all done\n",
             completion_lines},
        CASE{"CompletionMessageWithoutNoticeIsOnlyLogged", {completion_logged}, END::completion_file, 4, nullptr,
             {"VM Completion File Detected.", "VM Completion Message: only logged."}},
        CASE{"CompletionBeforeTheVmOff", {completion, [](FACTS& f) { f.vm.online = false; }}, END::completion_file, 3,
             "all done\n", completion_lines},
        CASE{"CompletionThroughALinkIsNone",
             {[](FACTS& f) { f.guest.completion.file = {.name = "done", .look_refused = "symbolic link"}; }},
             END::count, 0, nullptr, {"refused done: symbolic link"}},
        CASE{"OversizedCompletionKeepsItsStatus",
             {[](FACTS& f) {
               // The notice is set with an empty text, so the ending has a message that is "", not
               // none.
               f.guest.completion = trigger("done", 3, true, "");
               // This result is what adds the size warning; the status 3 stands regardless.
               f.guest.completion.file.read_result = -131;
               f.guest.completion.file.size = 20000;
             }},
             END::completion_file, 3, "",
             {"VM Completion File Detected.",
              "WARNING: 'shared/done' is 20000 bytes, more than its limit of 16384; treated as unreadable."}},
        CASE{"TemporaryExitWithNotice", {temporary_exit}, END::temporary_exit_file, 77, "back soon",
             {"VM Temporary Exit File Detected.", "VM Temporary Exit Message: back soon."}},
        CASE{"TemporaryExitWithoutNotice", {plain_temporary_exit}, END::temporary_exit_file, 5, nullptr,
             {"VM Temporary Exit File Detected."}},
        CASE{"TemporaryExitBeforeTheVmOff", {plain_temporary_exit, [](FACTS& f) { f.vm.online = false; }},
             END::temporary_exit_file, 5, nullptr, {"VM Temporary Exit File Detected."}},
        // The VM's own condition.
        CASE{"HostOutOfMemory",
             {[](FACTS& f) {
               f.vm.online = false;
               // Both are set to show that the memory shortage is tested before the crash: a
               // temporary exit, not status 194.
               f.vm.host_out_of_memory = f.vm.crashed = true;
             }},
             END::host_out_of_memory, 86400, "VM Hypervisor was unable to allocate enough memory.",
             {"NOTE: The hypervisor has failed to allocate enough memory to continue.",
              "  This might be a temporary problem and so this job will be rescheduled for another time."}},
        CASE{"Crashed",
             {[](FACTS& f) {
               f.vm.online = false;
               // The crash is enough by itself; no duration is set here.
               f.vm.crashed = true;
             }},
             END::premature_shutdown, 194},
        CASE{"OffBeforeTheDuration",
             {[](FACTS& f) {
               f.vm.online = false;
               // 3600 > 100: the VM went off too early, though it did not crash.
               f.job.job_duration = 3600;
               f.state.elapsed_time = 100;
             }},
             END::premature_shutdown, 194},
        CASE{"OffAtTheDuration",
             {[](FACTS& f) {
               f.vm.online = false;
               // 100 > 100 is false, so going off exactly at the duration is a normal end.
               f.job.job_duration = 100;
               f.state.elapsed_time = 100;
             }},
             END::vm_exited, 0},
        CASE{"OffWithoutTheCompletionFile",
             {[](FACTS& f) {
               f.vm.online = false;
               f.job.completion_trigger_file = "done";
             }},
             END::vm_exited, 0, nullptr,
             {"WARNING: The guest powered off without writing its completion file ('done'); the job ends with "
              "status 0."}},
        CASE{"GuestOutOfMemory", {[](FACTS& f) { f.vm.guest_out_of_memory = true; }}, END::guest_out_of_memory, 205,
             nullptr, {"ERROR: VM reports there is not enough memory to finish the task."}},
        CASE{"GuestOutOfMemoryAfterTheTemporaryExit",
             {plain_temporary_exit, [](FACTS& f) { f.vm.guest_out_of_memory = true; }}, END::temporary_exit_file, 5,
             nullptr, {"VM Temporary Exit File Detected."}},
        // A poll that failed: the failed polls' limit, the client, the guest's completion only.
        CASE{"TooManyFailedPollsBeforeTheClient",
             {quit, completion,
              [](FACTS& f) {
                f.vm.looked = false;
                // One past the limit of 600, which is tested even before the client's stop.
                f.state.poll_failures = 601;
              }},
             END::polls_failed, 194, nullptr, {"ERROR: Vmcarrier poll command failed too often. "}},
        CASE{"FailedPollQuit", {quit, [](FACTS& f) { f.vm.looked = false; }}, END::quit, 86400},
        CASE{"FailedPollAbortBeforeCompletion", {abort_asked, completion, [](FACTS& f) { f.vm.looked = false; }},
             END::abort, 194},
        CASE{"FailedPollCompletion",
             {completion,
              [](FACTS& f) {
                f.vm.looked = false;
                // Exactly at the limit is still tolerated, so the completion is heard.
                f.state.poll_failures = 600;
              }},
             END::completion_file, 3, "all done\n", completion_lines},
        CASE{"FailedPollNoTemporaryExit",
             {plain_temporary_exit,
              [](FACTS& f) {
                f.vm.looked = false;
                // Neither this nor the temporary-exit file is consulted after a failed poll, so
                // the job goes on.
                f.vm.guest_out_of_memory = true;
              }},
             END::count},
        // A hypervisor that stopped answering: nothing is asked of it.
        CASE{"UnansweredAbortBeforeQuit", {quit, abort_asked, [](FACTS& f) { f.vm.answering = false; }}, END::abort,
             194},
        CASE{"UnansweredQuit",
             {quit,
              [](FACTS& f) {
                f.vm.answering = false;
                // Saving the state would need the hypervisor, so the job's wish for it is passed
                // over while it is silent.
                f.job.enable_vm_savestate_usage = true;
              }},
             END::unanswered_quit, 86400},
        CASE{"UnansweredCompletion", {completion, [](FACTS& f) { f.vm.answering = false; }}, END::completion_file, 3,
             "all done\n", completion_lines},
        CASE{"Unanswered", {temporary_exit, [](FACTS& f) { f.vm.answering = false; }}, END::unanswered, 300,
             "The hypervisor did not answer. Will exit and restart in 300 sec."}),
    [](const ::testing::TestParamInfo<CASE>& i) { return std::string(i.param.name); });

// The heartbeat's watch moves with each check that finds the file touched,
// and stays where it was otherwise.
TEST(EndDecisionHeartbeat, TheWatchMovesOnlyWithTheFile) {
  FACTS f;
  // 105 is past the watched 100, so the watch moves to 105 and to the present elapsed time, 10.
  heartbeat_due_at(f, true, 105);
  END_DECISION d = decide_end(f.want, f.vm, f.guest, f.state, f.job);
  EXPECT_EQ(d.last_heartbeat_mtime, 105);
  EXPECT_EQ(d.last_heartbeat_elapsed_time, 10);
  EXPECT_FALSE(d.first_heartbeat_check);

  // decide_end takes the state as const and returns the new watch in d, so f.state still holds 100
  // and 0 from the setter.
  f.state.first_heartbeat_check = true;
  f.guest.heartbeat.mtime = 50;  // older than the watch: the first check takes it
  d = decide_end(f.want, f.vm, f.guest, f.state, f.job);
  EXPECT_EQ(d.end, END::count);
  EXPECT_EQ(d.last_heartbeat_mtime, 50);

  f.state.elapsed_time = 5;  // not due: nothing moves
  d = decide_end(f.want, f.vm, f.guest, f.state, f.job);
  EXPECT_TRUE(d.first_heartbeat_check);
  // The decision starts as a copy of the state's watch, so a check that is not due hands back 100,
  // not the file's 50.
  EXPECT_EQ(d.last_heartbeat_mtime, 100);
  EXPECT_EQ(d.last_heartbeat_elapsed_time, 0);
}

TEST(EndDecisionDuration, EndsOnlyPastANonZeroDuration) {
  struct {
    double duration, elapsed;
    // Zero means no limit, however long the run; otherwise the end comes strictly after the
    // duration, so 100 of 100 goes on and 101 ends.
    bool ends;
  } cases[] = {{0, 1e9, false}, {100, 99, false}, {100, 100, false}, {100, 101, true}};
  for (const auto& c : cases) {
    VBOX_JOB job;
    job.job_duration = c.duration;
    ENDING e = duration_end(job, c.elapsed);
    EXPECT_EQ(e.kind == ENDING::finish && e.status == 0, c.ends) << c.duration << " " << c.elapsed;
    // The check above would also accept a wrong kind of ending where none is due; this one demands
    // that there be none at all.
    EXPECT_EQ(e.kind != ENDING::none, c.ends) << c.duration << " " << c.elapsed;
  }
}

}  // namespace
