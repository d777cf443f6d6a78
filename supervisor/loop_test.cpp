/*
 * Runs the supervision loop against a fake VM, runtime and clock, and checks how jobs end, what
 * checkpoints record and how elapsed time is counted. A test sets flags, results or files, steps
 * run_iteration, then reads the calls the fakes recorded and the state in ctx. The ways a job ends
 * are a table feeding one parameterised test, which compares the returned ENDING with the expected
 * treatment of the VM. run_iteration just decides that treatment; tests that need it carried out
 * go through iterate_and_dispose. Files are found by relative path inside the slot directory.
 */
#include "supervisor/loop.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lib/fake_clock.h"
#include "supervisor/startup.h"
#include "supervisor/testing/fake_vm.h"
#include "supervisor/testing/slot_dir.h"
#include "supervisor/testing/unanswered_hypervisor.h"
#include "supervisor/throttles.h"

namespace {

const int kLocked = fake_locked;

// One iteration and, when it ends the job, the VM's half of that end, as
// carry_out does it before the process goes.
ENDING iterate_and_dispose(SUPERVISOR_CONTEXT& ctx) {
  ENDING e = run_iteration(ctx);
  return e.kind == ENDING::none ? e : dispose(e, ctx);
}

// Wires a context to the fakes with the VM already running, so a test starts in the first
// iteration without going through start_up. ctx holds plain pointers to vm and rt, which the
// fixture owns.
class LoopTest : public ::testing::Test {
 protected:
  LoopTest() {
    vm.be(VM_CONDITION::running);
    vm.vm_pid = 4242;
    ctx.vm = &vm;
    ctx.runtime = &rt;
    // Equals network_poll_iterations, so the first reading of the byte counts falls in iteration
    // 600.
    ctx.state.network_poll_countdown = 600;
    // Start-up leaves this set so that the first iteration reads the prefs.
    rt.flags.reread_app_info = 1;
  }
  // Runs iterations until one ends the job or max have run.
  ENDING run(int max) {
    // Stops at the first end, so later iterations don't run on a job that is over. A result of
    // ENDING::none means that max iterations passed without an end.
    for (int i = 0; i < max; ++i) {
      ENDING e = run_iteration(ctx);
      if (e.kind != ENDING::none) return e;
    }
    return ENDING();
  }
  // True when the named operations were called in this order (others may
  // come between them).
  bool in_order(const std::vector<std::string>& ops) {
    // The search for each name starts just after the previous match, so a name listed twice needs
    // two calls, and an earlier call can't satisfy a later place in the list.
    auto it = vm.calls.begin();
    for (const std::string& op : ops) {
      it = std::find(it, vm.calls.end(), op);
      if (it == vm.calls.end()) return false;
      ++it;
    }
    return true;
  }
  SLOT_DIR slot;
  SCOPED_FAKE_CLOCK clock;
  FAKE_VM vm;
  FAKE_RUNTIME rt;
  SUPERVISOR_CONTEXT ctx;

 public:
  // Public because the setup functions of the end cases are not members and assign it. It is
  // declared after vm, which it is built on, and so is destroyed before it.
  std::unique_ptr<UNANSWERED_HYPERVISOR> unanswered;
};

// The VM's half of an end, as the end's ENDING names it.
struct VM_HALF {
  DISPOSAL vm;
  bool reset_priority, screenshot;
  VM_LOGS logs;
  const char* note;
  bool status_from_vm;
};

const char kQuitNote[] = "NOTE: The client asked the job to quit.";
const char kAbortNote[] = "NOTE: The client asked the job to abort.";
// The expected treatments differ in few fields, and those are what the cases tell apart. kFailed
// and kAborted, for instance, differ just in the note, while kFailed and kRemoved differ in the
// screenshot and the logs.
const VM_HALF kFailed{DISPOSAL::remove, true, true, VM_LOGS::full, "", false};
const VM_HALF kAborted{DISPOSAL::remove, true, true, VM_LOGS::full, kAbortNote, false};
const VM_HALF kPoweredOff{DISPOSAL::poweroff, true, false, VM_LOGS::none, "", false};
const VM_HALF kQuitPoweredOff{DISPOSAL::poweroff, true, false, VM_LOGS::none, kQuitNote, false};
// After VirtualBox stopped answering, its service log comes with the end.
const VM_HALF kQuitUnanswered{DISPOSAL::poweroff, true, false, VM_LOGS::service, kQuitNote, false};
const VM_HALF kJustPoweredOff{DISPOSAL::poweroff, false, false, VM_LOGS::none, "", false};
const VM_HALF kQuitSaved{DISPOSAL::save_state, true, false, VM_LOGS::none, kQuitNote, false};
const VM_HALF kCheckpointedAndPoweredOff{DISPOSAL::checkpoint_then_poweroff, true, false, VM_LOGS::none, "", false};
const VM_HALF kRemoved{DISPOSAL::remove, true, false, VM_LOGS::none, "", false};
const VM_HALF kJustRemoved{DISPOSAL::remove, false, false, VM_LOGS::none, "", false};
// The status is left to be read from the VM when the end is carried out, so the ENDING that the
// loop returns does not hold the final status yet.
const VM_HALF kPremature{DISPOSAL::remove, false, false, VM_LOGS::full, "VM Premature Shutdown Detected.", true};
const VM_HALF kExited{DISPOSAL::remove, false, false, VM_LOGS::exit_code, "Virtual machine exited.", false};
const VM_HALF kLogsThenPoweredOff{DISPOSAL::poweroff, true, false, VM_LOGS::full, "", false};
const VM_HALF kUnanswered{DISPOSAL::poweroff, true, false, VM_LOGS::service,
                          "ERROR: The hypervisor did not answer in time, rescheduling task for a later time.", false};

struct EndCase {
  const char* name;
  std::function<void(LoopTest&, FAKE_VM&, FAKE_RUNTIME&, SUPERVISOR_CONTEXT&)> setup;
  int iterations;  // the end must come on exactly this iteration
  ENDING::KIND kind;
  int status;
  unsigned delay;
  bool has_message;
  const char* message;
  bool notice;
  VM_HALF vm;  // what the end does to the VM
};

class LoopEndTest : public LoopTest, public ::testing::WithParamInterface<EndCase> {};

// Runs all but the last of the iterations first and requires that none of them ends the job, then
// looks at the end that the last one returns. An end that comes too early is thus a failure, not
// just one that comes too late.
TEST_P(LoopEndTest, EndsAsTheTableSays) {
  const EndCase& c = GetParam();
  c.setup(*this, vm, rt, ctx);
  if (c.iterations > 1) {
    ENDING early = run(c.iterations - 1);
    ASSERT_EQ(early.kind, ENDING::none) << "ended early, status " << early.status;
  }
  ENDING e = run(1);
  EXPECT_EQ(e.kind, c.kind);
  // The delay has a meaning for a temporary exit alone, so the table's 0 for a finished job is not
  // compared.
  if (c.kind == ENDING::temporary_exit) {
    EXPECT_EQ(e.delay, c.delay);
  }
  EXPECT_EQ(e.has_message, c.has_message);
  if (c.has_message) {
    EXPECT_EQ(e.message, c.message);
  }
  EXPECT_EQ(e.notice, c.notice);
  EXPECT_EQ(e.vm, c.vm.vm);
  EXPECT_EQ(e.reset_priority, c.vm.reset_priority);
  EXPECT_EQ(e.screenshot, c.vm.screenshot);
  EXPECT_EQ(e.logs, c.vm.logs);
  EXPECT_EQ(e.note, c.vm.note);
  EXPECT_EQ(e.status_from_vm, c.vm.status_from_vm);
  EXPECT_FALSE(e.settle);
  // The loop only decides; carry_out disposes of the VM.
  for (const char* op : {"power_off", "save_and_stop", "remove", "dump_screen", "dump_full", "dump_exit_code",
                         "dump_service", "normal_priority", "exit_code"})
    EXPECT_FALSE(vm.called(op)) << op;
  // These two ends include a checkpoint, which is taken when the end is carried out. A snapshot
  // made during the iteration would mean it was taken twice.
  if (e.vm == DISPOSAL::save_state || e.vm == DISPOSAL::checkpoint_then_poweroff) {
    EXPECT_FALSE(vm.called("checkpoint"));
  }
  // The status is checked on what dispose returns, since an end with status_from_vm gets its
  // status there. This has to come after the checks above, because dispose makes the very calls
  // they forbid.
  if (c.kind == ENDING::finish) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(dispose(e, ctx).status, c.status);
    testing::internal::GetCapturedStderr();
  }
}

using Fx = LoopTest;
using V = FAKE_VM;
using R = FAKE_RUNTIME;
using C = SUPERVISOR_CONTEXT;

// Time advances at the end of an iteration, by 1 second here, so iteration n sees an elapsed_time
// of n - 1. That explains the counts: a heartbeat due at 30 seconds fails in iteration 31. A
// job_duration of 5 ends in iteration 7, which sees 6, since iteration 6 sees exactly 5 and goes
// on.
const EndCase kEndCases[] = {
    {"TooManyFailedPolls",
     [](Fx&, V& vm, R&, C&) { vm.poll_results.assign(601, -1); },
     601, ENDING::finish, 194, 0, false, "", false, kFailed},
    // The client is obeyed while the VM can't be polled.
    {"QuitWhilePollsFail",
     [](Fx&, V& vm, R& rt, C&) {
       // More failures are queued than the case uses, so the poll surely fails in the iteration
       // that must obey the request.
       vm.poll_results.assign(5, -148);
       rt.flags.quit_request = 1;
     },
     1, ENDING::temporary_exit, 0, 86400, false, "", false, kQuitPoweredOff},
    {"AbortWhilePollsFail",
     [](Fx&, V& vm, R& rt, C&) {
       vm.poll_results.assign(5, -148);
       rt.flags.abort_request = 1;
     },
     1, ENDING::finish, 194, 0, false, "", false, kAborted},
    {"SuspendWhosePauseFailsWhilePollsFail",
     [](Fx&, V& vm, R& rt, C&) {
       vm.poll_results.assign(5, -148);
       // Not the locked result, yet it ends the job at once. While the VM can't be polled, a pause
       // that fails for whatever cause stops the VM; with a working poll the same failure would be
       // retried for suspend_give_up seconds.
       vm.pause_result = -182;
       rt.flags.suspended = 1;
     },
     1, ENDING::temporary_exit, 0, 300, true, "VM suspend failed. Will exit and restart in 300 sec.", false,
     kJustPoweredOff},
    {"QuitPowersOff",
     [](Fx&, V&, R& rt, C&) { rt.flags.quit_request = 1; },
     1, ENDING::temporary_exit, 0, 86400, false, "", false, kQuitPoweredOff},
    {"QuitSavesStateWhenAsked",
     [](Fx&, V&, R& rt, C& ctx) {
       rt.flags.quit_request = 1;
       ctx.job.enable_vm_savestate_usage = true;
     },
     1, ENDING::temporary_exit, 0, 86400, false, "", false, kQuitSaved},
    {"LostClientIsATemporaryExit",
     [](Fx&, V&, R& rt, C&) { rt.flags.no_heartbeat = 1; },
     1, ENDING::temporary_exit, 0, 86400, false, "", false, kPoweredOff},
    {"Abort",
     [](Fx&, V&, R& rt, C&) { rt.flags.abort_request = 1; },
     1, ENDING::finish, 194, 0, false, "", false, kAborted},
    {"HeartbeatFileMissing",
     [](Fx&, V&, R&, C& ctx) {
       ctx.job.heartbeat_filename = "hb";
       ctx.job.minimum_heartbeat_interval = 30;
     },
     31, ENDING::finish, 194, 0, false, "", false, kFailed},
    {"CompletionFileWithNotice",
     [](Fx&, V&, R&, C& ctx) {
       ctx.job.completion_trigger_file = "done";
       // Status 3, a 1 that asks for a notice, then the message. Both message lines are kept, with
       // their newlines.
       SLOT_DIR::put("shared/done", "3\n1\nAll good\nsecond line\n");
     },
     1, ENDING::finish, 3, 0, true, "All good\nsecond line\n", true, kRemoved},
    {"CompletionFileMessageOnlyLogged",
     [](Fx&, V&, R&, C& ctx) {
       ctx.job.completion_trigger_file = "done";
       // The 0 in the second line turns the notice off, and the message is then left out of the
       // ENDING.
       SLOT_DIR::put("shared/done", "3\n0\nlogged only\n");
     },
     1, ENDING::finish, 3, 0, false, "", false, kRemoved},
    {"EmptyCompletionFile",
     [](Fx&, V&, R&, C& ctx) {
       ctx.job.completion_trigger_file = "done";
       // The presence of the file is enough to end the job; with no number in it the status is 0.
       SLOT_DIR::put("shared/done", "");
     },
     1, ENDING::finish, 0, 0, false, "", false, kRemoved},
    {"TemporaryExitFileWithNotice",
     [](Fx&, V&, R&, C& ctx) {
       ctx.job.temporary_exit_trigger_file = "later";
       SLOT_DIR::put("shared/later", "120\n1\nback soon\n");
     },
     1, ENDING::temporary_exit, 0, 120, true, "back soon\n", true, kCheckpointedAndPoweredOff},
    {"EmptyTemporaryExitFile",
     [](Fx&, V&, R&, C& ctx) {
       ctx.job.temporary_exit_trigger_file = "later";
       // As with an empty completion file, presence counts: the job exits temporarily with a delay
       // of 0, and the VM still gets its checkpoint first.
       SLOT_DIR::put("shared/later", "");
     },
     1, ENDING::temporary_exit, 0, 0, false, "", false, kCheckpointedAndPoweredOff},
    {"OfflineHostOutOfMemory",
     [](Fx&, V& vm, R&, C&) {
       vm.online_after_poll = false;
       // Without this flag a VM found offline would be judged as a job that ended. With it the
       // exit is temporary, so the job can be tried again.
       vm.host_oom = true;
     },
     1, ENDING::temporary_exit, 0, 86400, true, "VM Hypervisor was unable to allocate enough memory.", false, kPoweredOff},
    {"OfflineCrashedWithExitCode",
     [](Fx&, V& vm, R&, C&) {
       vm.online_after_poll = false;
       vm.on_poll = [](FAKE_VM& v) { v.be(VM_CONDITION::crashed); };
       // The code does not show in the ENDING from the loop; the test finds the 7 in the result of
       // dispose.
       vm.vm_exit_code = 7;
     },
     1, ENDING::finish, 7, 0, false, "", false, kPremature},
    {"OfflineBeforeJobDurationWithoutCode",
     [](Fx&, V& vm, R&, C& ctx) {
       // The VM goes off in iteration 100, at 99 seconds of elapsed time. That is short of 3600,
       // so the shutdown is premature, and with no exit code to use the status becomes 194. The
       // next case has no duration, and the same shutdown is a normal end with status 0.
       ctx.job.job_duration = 3600;
       vm.on_poll = [](FAKE_VM& v) { v.be(v.count("observe") < 100 ? VM_CONDITION::running : VM_CONDITION::off); };
     },
     100, ENDING::finish, 194, 0, false, "", false, kPremature},
    {"OfflineNormalEnd",
     [](Fx&, V& vm, R&, C&) { vm.on_poll = [](FAKE_VM& v) { v.be(v.count("observe") < 100 ? VM_CONDITION::running : VM_CONDITION::off); }; },
     100, ENDING::finish, 0, 0, false, "", false, kExited},
    {"GuestOutOfMemory",
     [](Fx&, V& vm, R&, C&) { vm.guest_oom = true; },
     1, ENDING::finish, 205, 0, false, "", false, kLogsThenPoweredOff},
    {"PauseLocked",
     [](Fx&, V& vm, R& rt, C&) {
       rt.flags.suspended = 1;
       // A locked session ends the job on the first try; the minute of patience in
       // pause_for_client is for other failures.
       vm.pause_result = kLocked;
     },
     1, ENDING::temporary_exit, 0, 300, true, "VM suspend failed. Will exit and restart in 300 sec.", false, kJustPoweredOff},
    {"ResumeLocked",
     [](Fx&, V& vm, R&, C&) {
       // The VM is paused while the client wants it running, which makes the loop try a resume.
       vm.be(VM_CONDITION::paused);
       vm.resume_result = kLocked;
     },
     1, ENDING::temporary_exit, 0, 300, true, "VM resume failed. Will exit and restart in 300 sec.", false, kJustPoweredOff},
    {"SnapshotFailsAtCheckpoint",
     [](Fx&, V& vm, R& rt, C& ctx) {
       rt.due = true;
       vm.snapshot_result = -1;
       // With elapsed time, interval and offset at 0, the test 0 < 0 + 0 + 0 in
       // checkpoint_when_due is false, so the checkpoint is taken in the first iteration.
       ctx.state.checkpoint_offset = 0;
       rt.init_data.checkpoint_period = 0;
       ctx.job.minimum_checkpoint_interval = 0;
     },
     1, ENDING::temporary_exit, 0, 300, true, "VM snapshot failed. Will exit and restart in 300 sec.", false, kJustPoweredOff},
    // A timed-out VBoxManage: no snapshot or removal is tried; the VM process
    // is powered off (killed, as VirtualBox can't), and the client's request
    // still decides the end.
    {"VirtualBoxStopsAnswering",
     [](Fx& f, V& vm, R&, C&) { f.unanswered = std::make_unique<UNANSWERED_HYPERVISOR>(vm); },
     1, ENDING::temporary_exit, 0, 300, true, "The hypervisor did not answer. Will exit and restart in 300 sec.",
     false, kUnanswered},
    {"VirtualBoxStopsAnsweringThenAbort",
     [](Fx& f, V& vm, R& rt, C&) {
       f.unanswered = std::make_unique<UNANSWERED_HYPERVISOR>(vm);
       rt.flags.abort_request = 1;
     },
     1, ENDING::finish, 194, 0, false, "", false, kAborted},
    {"VirtualBoxStopsAnsweringThenQuit",
     [](Fx& f, V& vm, R& rt, C& ctx) {
       f.unanswered = std::make_unique<UNANSWERED_HYPERVISOR>(vm);
       rt.flags.quit_request = 1;
       // Saving the state is asked for here, but the expected end is a power-off: the hypervisor
       // that would have to save the state no longer answers.
       ctx.job.enable_vm_savestate_usage = true;
     },
     1, ENDING::temporary_exit, 0, 86400, false, "", false, kQuitUnanswered},
    // The guest's files do not depend on VirtualBox.
    {"CompletionFileWhilePollsFail",
     [](Fx&, V& vm, R&, C& ctx) {
       vm.poll_results.assign(5, -148);
       ctx.job.completion_trigger_file = "done";
       // A successful poll is not needed for this: guest_look still asks for the completion file,
       // and only for that file, while polls fail.
       SLOT_DIR::put("shared/done", "3\n0\n");
     },
     1, ENDING::finish, 3, 0, false, "", false, kRemoved},
    {"CompletionFileOnceVirtualBoxStopsAnswering",
     [](Fx& f, V& vm, R&, C& ctx) {
       f.unanswered = std::make_unique<UNANSWERED_HYPERVISOR>(vm);
       ctx.job.completion_trigger_file = "done";
       SLOT_DIR::put("shared/done", "3\n0\n");
     },
     1, ENDING::finish, 3, 0, false, "", false, kRemoved},
    // The client's abort comes while the checkpoint's snapshot runs (and
    // cuts it short): the abort wins over the failed checkpoint.
    {"AbortDuringAFailedCheckpoint",
     [](Fx&, V& vm, R& rt, C& ctx) {
       rt.due = true;
       vm.snapshot_result = -182;
       // The flag is raised after client_wants has read the requests of this iteration, so
       // want.abort is still false. checkpoint_when_due must read the flag again when the snapshot
       // fails; otherwise the end would be a temporary exit with a delay of 300. The captured
       // runtime belongs to the fixture and outlives the setup call.
       vm.on_snapshot = [&rt](FAKE_VM&) { rt.flags.abort_request = 1; };
       ctx.state.checkpoint_offset = 0;
       rt.init_data.checkpoint_period = 0;
       ctx.job.minimum_checkpoint_interval = 0;
     },
     1, ENDING::finish, 194, 0, false, "", false, kAborted},
    {"JobDurationReached",
     [](Fx&, V&, R&, C& ctx) { ctx.job.job_duration = 5; },
     7, ENDING::finish, 0, 0, false, "", false, kJustRemoved},
};

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Ends, LoopEndTest, ::testing::ValuesIn(kEndCases),
                         [](const testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

// A pause that fails (not for a locked session) is tried again each
// iteration; after a minute of the client's suspend the suspend is given up:
// a checkpoint, the power-off, a temporary exit. A pause that succeeds in
// time ends nothing.
TEST_F(LoopTest, ASuspendThatCannotBeCarriedOutIsGivenUpAfterAMinute) {
  rt.flags.suspended = 1;
  vm.pause_result = -148;
  // Measured on the monotonic clock and not by elapsed_time, which stands still during a suspend
  // and would never reach the limit.
  double t0 = monotonic_seconds();
  ENDING e = run(200);
  ASSERT_EQ(e.kind, ENDING::temporary_exit);
  EXPECT_GE(monotonic_seconds() - t0, suspend_give_up);
  // The loop looks about once a second, so the end may come slightly after the limit.
  EXPECT_LE(monotonic_seconds() - t0, suspend_give_up + 2);
  EXPECT_EQ(e.delay, 300u);
  EXPECT_EQ(e.message, "VM suspend failed. Will exit and restart in 300 sec.");
  EXPECT_EQ(e.vm, DISPOSAL::checkpoint_then_poweroff);

  // A second VM whose pause starts to work in time. The mark left by the first part has to be
  // cleared, or the minute would already be over at the first failed pause.
  FAKE_VM late;
  late.be(VM_CONDITION::running);
  ctx.vm = &late;
  ctx.state.suspend_unmet_since = 0;
  late.pause_result = -148;
  // About 50 seconds of failures, still below the limit of 60.
  EXPECT_EQ(run(50).kind, ENDING::none);
  late.pause_result = 0;
  EXPECT_EQ(run(1).kind, ENDING::none);
  late.be(VM_CONDITION::paused);
  // Well past a minute since the suspend began. The success has cleared suspend_unmet_since, so
  // the earlier failures no longer count.
  EXPECT_EQ(run(100).kind, ENDING::none);
  EXPECT_EQ(ctx.state.suspend_unmet_since, 0);
}

TEST_F(LoopTest, SixHundredFailedPollsAreTolerated) {
  vm.poll_results.assign(600, -1);
  // The first 600 iterations fail their poll and the last 100 succeed. One success sets the count
  // of failures back to 0, so the limit is on failures in a row.
  EXPECT_EQ(run(700).kind, ENDING::none);
  EXPECT_EQ(ctx.state.poll_failures, 0);
  // Failed polls skip the work of the iteration but time still counts.
  EXPECT_EQ(rt.statuses.size(), 100u);
}

TEST_F(LoopTest, QuitWithSaveStateWritesTheCheckpoint) {
  ctx.job.enable_vm_savestate_usage = true;
  ctx.state.elapsed_time = 10;
  ctx.state.starting_cpu_time = 2;
  vm.cpu_seconds = 0.25;  // read at the checkpoint, not from the last tenth iteration
  rt.flags.quit_request = 1;
  iterate_and_dispose(ctx);
  EXPECT_EQ(rt.checkpoints_done, 1);
  EXPECT_NE(SLOT_DIR::get("vbox_checkpoint.xml").find("<elapsed_time>10.000000</elapsed_time>"),
            std::string::npos);
  // 2 seconds from before this start plus 0.25 from the VM. The quit comes in iteration 1, so the
  // loop's own reading in iteration 10 is not reached and the checkpoint has to read the time
  // itself.
  EXPECT_NE(SLOT_DIR::get("vbox_checkpoint.xml").find("<cpu_time>2.250000</cpu_time>"), std::string::npos);
}

TEST_F(LoopTest, FailedSnapshotOnTemporaryExitKeepsTheCheckpointAndStopsTheVM) {
  ctx.job.temporary_exit_trigger_file = "later";
  SLOT_DIR::put("shared/later", "60\n");
  vm.snapshot_result = -1;
  ENDING e = iterate_and_dispose(ctx);
  EXPECT_EQ(e.kind, ENDING::temporary_exit);
  EXPECT_EQ(e.delay, 60u);
  // take_decision deletes the trigger before the snapshot is tried. If the file stayed, the next
  // run would find it and exit again.
  EXPECT_FALSE(SLOT_DIR::exists("shared/later"));
  EXPECT_FALSE(SLOT_DIR::exists("vbox_checkpoint.xml"));
  EXPECT_EQ(rt.checkpoints_done, 0);
  // A failed checkpoint must not leave the VM running after the process has gone.
  EXPECT_TRUE(vm.called("power_off"));
}

// The three ways a snapshot is taken, each set up to come on the first
// iteration, before the loop's own reading of the CPU time.
struct CheckpointPath {
  const char* name;
  std::function<void(FAKE_VM&, FAKE_RUNTIME&, SUPERVISOR_CONTEXT&)> setup;
  ENDING::KIND kind;  // of the first iteration when the checkpoint succeeds
  unsigned delay;     // when it fails
  const char* stop;   // how the VM is stopped when it fails
};

const CheckpointPath kCheckpointPaths[] = {
    {"Automatic",
     [](FAKE_VM&, FAKE_RUNTIME& rt, SUPERVISOR_CONTEXT& ctx) {
       // With the offset and interval at 0 the elapsed time set by the tests is past the
       // threshold, so the checkpoint comes in the first iteration. With success the job goes on,
       // hence ENDING::none; the other two routes end the job either way.
       rt.due = true;
       ctx.state.checkpoint_offset = 0;
       rt.init_data.checkpoint_period = 0;
       ctx.job.minimum_checkpoint_interval = 0;
     },
     ENDING::none, 300, "power_off"},
    {"Quit",
     [](FAKE_VM&, FAKE_RUNTIME& rt, SUPERVISOR_CONTEXT& ctx) {
       rt.flags.quit_request = 1;
       ctx.job.enable_vm_savestate_usage = true;
     },
     ENDING::temporary_exit, 86400, "save_and_stop"},
    {"TemporaryExitFile",
     [](FAKE_VM&, FAKE_RUNTIME&, SUPERVISOR_CONTEXT& ctx) {
       ctx.job.temporary_exit_trigger_file = "later";
       SLOT_DIR::put("shared/later", "60\n");
     },
     ENDING::temporary_exit, 60, "power_off"},
};

// A checkpoint holds the CPU time of its moment, and one that follows a
// snapshot makes the next start restore it, even when the VM's CPU time
// still reads 0.
TEST(LoopCheckpoint, NextStartRestoresWhatTheCheckpointSaved) {
  for (const CheckpointPath& p : kCheckpointPaths) {
    // 0 is the case that matters, because a CPU time of 0 in the record would look like a job that
    // has nothing to restore.
    for (double vm_cpu : {0.0, 7.0}) {
      SCOPED_TRACE(std::string(p.name) + " " + std::to_string(vm_cpu));
      SLOT_DIR slot;
      SCOPED_FAKE_CLOCK clock;
      FAKE_VM vm;
      FAKE_RUNTIME rt;
      SUPERVISOR_CONTEXT ctx;
      vm.be(VM_CONDITION::running);
      ctx.vm = &vm;
      ctx.runtime = &rt;
      ctx.state.elapsed_time = 30;
      vm.cpu_seconds = vm_cpu;
      p.setup(vm, rt, ctx);
      EXPECT_EQ(iterate_and_dispose(ctx).kind, p.kind);
      EXPECT_EQ(rt.checkpoints_done, 1);
      // A reading of 0 is written as 0.000001, the smallest value that six decimals can show, so
      // the record is not taken for an empty one.
      const char* cpu = vm_cpu > 0 ? "<cpu_time>7.000000</cpu_time>" : "<cpu_time>0.000001</cpu_time>";
      EXPECT_NE(SLOT_DIR::get("vbox_checkpoint.xml").find(cpu), std::string::npos)
          << SLOT_DIR::get("vbox_checkpoint.xml");
      EXPECT_EQ(ctx.state.current_cpu_time, vm_cpu);

      SLOT_DIR::put("vbox_job.xml", "<vbox_job>\n</vbox_job>\n");
      // A new VM, runtime and context share nothing with the first ones but the files in the slot,
      // so whatever start_up restores must come from the checkpoint record.
      FAKE_VM next_vm;
      FAKE_RUNTIME next_rt;
      SUPERVISOR_CONTEXT next;
      next.vm = &next_vm;
      next.runtime = &next_rt;
      const char* argv[] = {"vmcarrier"};
      EXPECT_EQ(start_up(next, 1, argv).kind, ENDING::none);
      EXPECT_TRUE(next_vm.run_restore);
      EXPECT_EQ(next.state.elapsed_time, 30);
    }
  }
}

// A snapshot that runs long while the VM goes on using the CPU: the record
// holds the CPU time of the moment the snapshot was taken, beside the
// elapsed time of that moment, on each of the three ways.
TEST(LoopCheckpoint, TheRecordHoldsTheMomentOfTheSnapshot) {
  for (const CheckpointPath& p : kCheckpointPaths) {
    SCOPED_TRACE(p.name);
    SLOT_DIR slot;
    SCOPED_FAKE_CLOCK clock;
    FAKE_VM vm;
    FAKE_RUNTIME rt;
    SUPERVISOR_CONTEXT ctx;
    vm.be(VM_CONDITION::running);
    ctx.vm = &vm;
    ctx.runtime = &rt;
    ctx.state.elapsed_time = 31;
    // 25 is the reading when the snapshot begins. The record must hold it, and not a later reading
    // that includes CPU time used while the snapshot was running.
    vm.cpu_seconds = 25;
    vm.cpu_time_of_snapshot = 11;
    p.setup(vm, rt, ctx);
    iterate_and_dispose(ctx);
    std::string record = SLOT_DIR::get("vbox_checkpoint.xml");
    EXPECT_NE(record.find("<elapsed_time>31.000000</elapsed_time>"), std::string::npos) << record;
    EXPECT_NE(record.find("<cpu_time>25.000000</cpu_time>"), std::string::npos) << record;
  }
}

// A checkpoint file that cannot be written (a directory holds its name) is a
// failed checkpoint: the client is not told, the record and the loop's
// bookkeeping keep the last checkpoint, and the job ends as after a failed
// snapshot.
TEST(LoopCheckpoint, UnwritableFileIsAFailedCheckpoint) {
  for (const CheckpointPath& p : kCheckpointPaths) {
    SCOPED_TRACE(p.name);
    SLOT_DIR slot;
    SCOPED_FAKE_CLOCK clock;
    ASSERT_EQ(mkdir("vbox_checkpoint.xml", 0755), 0);
    // A file inside keeps the directory from being removed by a plain remove or rmdir, so its name
    // can't be freed for the record.
    SLOT_DIR::put("vbox_checkpoint.xml/keep", "");
    FAKE_VM vm;
    FAKE_RUNTIME rt;
    SUPERVISOR_CONTEXT ctx;
    vm.be(VM_CONDITION::running);
    vm.cpu_seconds = 7;
    ctx.vm = &vm;
    ctx.runtime = &rt;
    ctx.state.elapsed_time = 30;
    // The values of the last checkpoint, 12 and 2, differ from the present 30 and 7, so an update
    // made in spite of the failure would show in the checks below. The automatic checkpoint is
    // still due, since 30 is not below 12 + 0 + 0.
    ctx.state.last_checkpoint_elapsed_time = 12;
    ctx.state.last_checkpoint_cpu_time = 2;
    ctx.checkpoint.elapsed_time = 12;
    ctx.checkpoint.cpu_time = 2;
    p.setup(vm, rt, ctx);
    testing::internal::CaptureStderr();
    ENDING e = iterate_and_dispose(ctx);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.kind, ENDING::temporary_exit);
    EXPECT_EQ(e.delay, p.delay);
    // A delay of 300 marks the automatic route, where the failed checkpoint is itself the reason
    // for the end. On the other two the end was already decided, so the failure is logged as a
    // warning and their own delay stands.
    if (p.delay == 300) {
      EXPECT_EQ(e.message, "VM snapshot failed. Will exit and restart in 300 sec.");
      // The text stops at the minus sign, so it matches whichever negative error code the failed
      // write gives.
      EXPECT_NE(err.find("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-"),
                std::string::npos)
          << err;
    } else {
      EXPECT_NE(err.find("WARNING: Checkpoint failed before the temporary exit. (-"), std::string::npos) << err;
    }
    EXPECT_EQ(rt.checkpoints_done, 0);
    EXPECT_EQ(err.find("Checkpoint completed."), std::string::npos) << err;
    // The snapshot itself was taken; what failed is the step after it, writing the record.
    EXPECT_TRUE(vm.called("checkpoint"));
    EXPECT_TRUE(vm.called(p.stop));
    EXPECT_EQ(ctx.checkpoint.elapsed_time, 12);
    EXPECT_EQ(ctx.checkpoint.cpu_time, 2);
    EXPECT_EQ(ctx.state.last_checkpoint_elapsed_time, 12);
    EXPECT_EQ(ctx.state.last_checkpoint_cpu_time, 2);
  }
}

TEST_F(LoopTest, HeartbeatNeverTouchedFailsOnTheSecondCheck) {
  ctx.job.heartbeat_filename = "hb";
  ctx.job.minimum_heartbeat_interval = 30;
  // The file exists but its time of change stays the same. The check at 30 seconds has no earlier
  // time to compare with; the one at 60 seconds does, and finds no progress.
  SLOT_DIR::put("shared/hb", "x");
  EXPECT_EQ(run(59).kind, ENDING::none);  // first check at 30 s only needs the file
  ENDING e = run(10);
  EXPECT_EQ(e.kind, ENDING::finish);
  EXPECT_EQ(e.status, 194);
  EXPECT_EQ(vm.count("observe"), 61);  // second check at elapsed 60, on iteration 61
}

TEST_F(LoopTest, TouchedHeartbeatKeepsTheJobAlive) {
  ctx.job.heartbeat_filename = "hb";
  ctx.job.minimum_heartbeat_interval = 30;
  SLOT_DIR::put("shared/hb", "x");
  vm.on_poll = [](FAKE_VM& v) {
    // Sets a time of change that grows by a second with each poll and leaves the access time
    // alone. The loop runs on a fake clock, so 200 iterations may pass within one real second, and
    // plain writes could leave the whole-second time unchanged.
    struct timespec t[2] = {{0, UTIME_OMIT}, {1000000 + v.count("observe"), 0}};
    utimensat(AT_FDCWD, "shared/hb", t, 0);
  };
  EXPECT_EQ(run(200).kind, ENDING::none);
}

TEST_F(LoopTest, HeartbeatThroughALinkCountsAsMissing) {
  ctx.job.heartbeat_filename = "hb";
  ctx.job.minimum_heartbeat_interval = 30;
  SLOT_DIR::put("elsewhere", "x");
  // The target exists, so following the link would find a heartbeat. The link is refused instead,
  // and the job fails as it does with no file at all.
  ASSERT_EQ(symlink("../elsewhere", "shared/hb"), 0);
  ENDING e = run(40);
  EXPECT_EQ(e.kind, ENDING::finish);
  EXPECT_EQ(e.status, 194);
}

TEST_F(LoopTest, SuspensionStopsElapsedTimeAndReports) {
  run(10);
  EXPECT_EQ(ctx.state.elapsed_time, 10);
  size_t reports = rt.statuses.size();
  rt.flags.suspended = 1;
  run(3600);
  // Once the VM is seen paused, pause_for_client returns early, so an hour of suspend costs a
  // single command.
  EXPECT_EQ(vm.count("pause"), 1);
  EXPECT_EQ(ctx.state.elapsed_time, 10);
  // Reports come from running_work, which follow_the_client does not call during a suspend.
  EXPECT_EQ(rt.statuses.size(), reports);
  rt.flags.suspended = 0;
  run(5);
  EXPECT_EQ(vm.count("resume"), 1);
  // The iteration that resumes the VM is counted too, because finish_iteration asks whether the VM
  // is paused after the resume: 10 + 5 = 15.
  EXPECT_EQ(ctx.state.elapsed_time, 15);
}

TEST_F(LoopTest, FailedPauseOtherThanLockedIsRetried) {
  rt.flags.suspended = 1;
  vm.pause_result = -1;
  EXPECT_EQ(run(3).kind, ENDING::none);
  // One try in each iteration, and three seconds are far from suspend_give_up.
  EXPECT_EQ(vm.count("pause"), 3);
  // The VM is in fact still running, but time is not charged while the client wants it paused.
  EXPECT_EQ(ctx.state.elapsed_time, 0);
}

TEST_F(LoopTest, HostSleepIsNotChargedToTheJob) {
  run(5);
  vm.on_poll = [this](FAKE_VM& v) {
    // Five iterations are done, so this hits the sixth. The clock jumps inside the poll, after
    // run_iteration has noted its start, so the iteration seems to last 90 seconds. That is over
    // the limit of 60 in finish_iteration, and nothing is charged for it.
    if (v.count("observe") == 6) clock.clock.advance(90);
  };
  run(1);
  EXPECT_EQ(ctx.state.elapsed_time, 5);
  run(1);
  EXPECT_EQ(ctx.state.elapsed_time, 6);
}

TEST_F(LoopTest, SlowIterationIsChargedItsDurationWithoutSleeping) {
  // The iteration takes longer than its second: 1 - 2.5 is negative, so there is no sleep, and the
  // measured 2.5 seconds are charged in place of the usual 1.
  vm.on_poll = [this](FAKE_VM&) { clock.clock.advance(2.5); };
  size_t sleeps = clock.clock.sleeps().size();
  run(1);
  EXPECT_DOUBLE_EQ(ctx.state.elapsed_time, 2.5);
  EXPECT_EQ(clock.clock.sleeps().size(), sleeps);
}

TEST_F(LoopTest, AutomaticSnapshotWaitsForIntervalAndOffset) {
  rt.due = true;
  rt.init_data.checkpoint_period = 100;
  ctx.job.minimum_checkpoint_interval = 60;
  // In the first iteration the check for a checkpoint comes before the preferences are read, so
  // the interval of 100 is not set yet. The offset is what holds the snapshot back at that point.
  ctx.state.checkpoint_offset = 20;
  run(120);
  // Iteration 120 sees an elapsed time of 119, one short of 100 + 20.
  EXPECT_TRUE(vm.snapshot_times.empty());
  run(1);
  ASSERT_EQ(vm.snapshot_times.size(), 1u);
  EXPECT_EQ(vm.snapshot_times[0], 120);  // interval 100 + offset 20
  EXPECT_EQ(ctx.state.checkpoint_offset, 0);
  EXPECT_EQ(rt.checkpoints_done, 1);
  // The next one is due at 120 + 100 + 0 = 220, which iteration 221 sees.
  run(100);
  ASSERT_EQ(vm.snapshot_times.size(), 2u);
  EXPECT_EQ(vm.snapshot_times[1], 220);  // later ones without the offset
  EXPECT_NE(SLOT_DIR::get("vbox_checkpoint.xml").find("<elapsed_time>220.000000</elapsed_time>"),
            std::string::npos);
}

TEST_F(LoopTest, WithoutAutomaticCheckpointsEveryDueCheckpointWritesTheFile) {
  ctx.job.disable_automatic_checkpoints = true;
  // Far longer than the test runs. With automatic checkpoints disabled the interval is not
  // consulted, and what the runtime says is due is enough.
  rt.init_data.checkpoint_period = 1000;
  rt.due = true;
  run(3);
  EXPECT_EQ(rt.checkpoints_done, 3);
  EXPECT_TRUE(SLOT_DIR::exists("vbox_checkpoint.xml"));
}

TEST_F(LoopTest, PreferenceChangeSetsIntervalAndThrottles) {
  rt.init_data.checkpoint_period = 900;
  rt.init_data.global_preferences.cpu_usage_limit = 50;
  ctx.job.minimum_checkpoint_interval = 600;
  run(1);
  EXPECT_EQ(rt.flags.reread_app_info.load(), 0);
  EXPECT_EQ(rt.rereads, 1);
  // The larger of the client's 900 and the job's 600. Further down the client asks for 100, and
  // the job's 600 becomes the floor.
  EXPECT_EQ(ctx.state.checkpoint_interval, 900);
  EXPECT_EQ(vm.cpu_usage_calls, std::vector<int>{50});
  run(5);
  // The loop clears the flag when it handles it, so five more iterations read nothing again.
  EXPECT_EQ(rt.rereads, 1);
  rt.init_data.checkpoint_period = 100;
  rt.flags.reread_app_info = 1;
  run(1);
  EXPECT_EQ(ctx.state.checkpoint_interval, 600);
}

TEST_F(LoopTest, NetworkFollowsTheClient) {
  ctx.job.enable_network = true;
  rt.flags.network_suspended = 1;
  run(3);
  rt.flags.network_suspended = 0;
  run(3);
  // A command is sent only when the client's wish differs from what the last poll showed, so three
  // iterations in the same state make one call.
  EXPECT_EQ(vm.count("network_off"), 1);
  EXPECT_EQ(vm.count("network_on"), 1);
  EXPECT_TRUE(in_order({"network_off", "network_on"}));
}

TEST_F(LoopTest, NetworkBytesAreReadEvery600IterationsAndStayPendingUntilSent) {
  ctx.job.enable_network = true;
  ctx.aid.global_preferences.daily_xfer_limit_mb = 100;
  // The first iteration rereads the preferences into ctx.aid. With no limit here the one set above
  // would be lost, and network_work would stop counting down.
  rt.init_data.global_preferences.daily_xfer_limit_mb = 100;
  vm.bytes_sent = 5000;
  vm.bytes_received = 7000;
  // Brings the countdown from 600 to 1, one short of a reading.
  run(599);
  EXPECT_FALSE(vm.called("network_bytes"));
  rt.report_results = {0, -103, 0, 0};  // the running report, then the byte report twice
  run(2);
  EXPECT_EQ(vm.count("network_bytes"), 1);
  std::vector<STATUS_CALL> bytes;
  for (const STATUS_CALL& s : rt.statuses)
    if (s.bytes_sent != 0) bytes.push_back(s);
  ASSERT_EQ(bytes.size(), 2u);  // refused once, sent again next iteration
  // The process id is another mark of the byte report; running_work passes 0 there.
  EXPECT_EQ(bytes[1].other_pid, 4242);
  EXPECT_EQ(bytes[1].bytes_received, 7000);
  EXPECT_FALSE(ctx.state.report_network_bytes);
}

TEST_F(LoopTest, ProgressComesFromDurationOrFile) {
  ctx.job.fraction_done_filename = "progress";
  run(1);
  EXPECT_DOUBLE_EQ(rt.statuses.back().fraction_done, 0.001);  // file not there yet
  SLOT_DIR::put("shared/progress", "0.25\n0.5\n");
  run(1);
  // The last number in the file is used.
  EXPECT_DOUBLE_EQ(rt.statuses.back().fraction_done, 0.5);
  ctx.job.job_duration = 100;
  run(1);
  // The duration takes precedence over the file, which still says 0.5. The third iteration sees 2
  // seconds of elapsed time, and 2 / 100 = 0.02.
  EXPECT_DOUBLE_EQ(rt.statuses.back().fraction_done, 0.02);
}

TEST_F(LoopTest, CpuTimeIsReadEveryTenthIterationOnTopOfTheStart) {
  ctx.state.starting_cpu_time = 100;
  vm.cpu_seconds = 7;
  run(25);
  // Of 25 iterations, the 10th and the 20th read it. The value of the 20th stays in use until the
  // 30th would replace it.
  EXPECT_EQ(vm.count("cpu_time"), 2);
  EXPECT_EQ(ctx.state.current_cpu_time, 107);
}

TEST_F(LoopTest, StatusReportBlockEvery6000Seconds) {
  // The difference to the last report, 7200 - 0, is already over 6000, so the block comes in the
  // first iteration.
  ctx.state.elapsed_time = 7200;  // a restart past the first period
  testing::internal::CaptureStderr();
  run(2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Status Report: Elapsed Time: '7200.000000'"), std::string::npos) << err;
}

TEST_F(LoopTest, GraphicsStatusEveryIterationWhenEnabled) {
  ctx.job.enable_graphics_support = true;
  run(4);
  EXPECT_EQ(rt.graphics_writes, 4);
}

TEST(ApplyThrottles, LimitsTable) {
  struct Case {
    double cpu, up, down;
    int percent;
    // The limits the VM is expected to be given, in order. It is empty when neither direction has
    // a limit, since no call is made then.
    std::vector<int> kb;
  } cases[] = {
      {0, 0, 5000, 100, {4}},  {0, 8000, 5000, 100, {4}}, {0, 0, 0, 100, {}},
      {0.5, 3000, 0, 1, {2}},  {50, 2048, 9000, 50, {2}}, {75.9, 0, 0, 75, {}},
      // Preferences from the client's file past int's range, or NaN as none.
      {1e300, 0, 1e300, 2147483647, {2147483647}}, {std::nan(""), 0, 0, 100, {}},
  };
  for (const Case& c : cases) {
    FAKE_VM vm;
    GLOBAL_PREFS prefs;
    prefs.cpu_usage_limit = c.cpu;
    prefs.max_bytes_sec_up = c.up;
    prefs.max_bytes_sec_down = c.down;
    apply_throttles(vm, prefs);
    EXPECT_EQ(vm.cpu_usage_calls, std::vector<int>{c.percent}) << c.cpu;
    EXPECT_EQ(vm.network_usage_calls, c.kb) << c.up << " " << c.down;
  }
}

}  // namespace
