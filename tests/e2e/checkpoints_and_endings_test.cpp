// Scenarios of checkpoints that a restart must find, and of ends whose files
// cannot be written: the job goes on where it was, and nothing that failed is
// reported as a finish.
#include <string>

#include "gtest/gtest.h"
#include "tests/e2e/cost.h"
#include "tests/e2e/scenario.h"

namespace {

// The guest asks for a break in its first second; the snapshot taken then
// must be what the next start resumes, so each step happens once. (The
// guest's long sleep leaves a loaded host time to see the trigger.)
E2E_COST(CheckpointsAndEndings, EarlyTemporaryExitResumesOnRestart, 28);
TEST(CheckpointsAndEndings, EarlyTemporaryExitResumesOnRestart) {
  SCENARIO_RUN run({.job = shared_job("<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"),
                   .guest = guest_script("append shared/journal one\\n\nappend shared/journal two\\n\nwrite shared/later 1\\n\n"
                                  "sleep 15\nappend shared/journal three\\n\nsleep 1\npoweroff 0\n"),
                   .client_args = words("--restart 1 --max-delay 1"),
                   .deadline = 150});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.file("shared/journal"), "one\ntwo\nthree\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.finish, "0\n");
  EXPECT_NE(r.commands.find("snapshot"), std::string::npos);
  EXPECT_NE(r.commands.find("restorecurrent"), std::string::npos) << r.commands;
  EXPECT_EQ(r.log_count("VM Temporary Exit File Detected."), 1);
  EXPECT_TRUE(r.leftover_pids.empty());
}

// A quit whose snapshot takes 40 s, as a large guest's does: the snapshot
// runs to its own limit instead of the quit's short one, the VM's state is
// saved, and the next start goes on from there instead of booting afresh.
E2E_COST(CheckpointsAndEndings, QuitWaitsForASlowSnapshot, 36);
TEST(CheckpointsAndEndings, QuitWaitsForASlowSnapshot) {
  SCENARIO_RUN run({.job = shared_job("<enable_vm_savestate_usage/>\n"),
                   .guest = guest_script("append shared/journal one\\n\nsleep 80\nappend shared/journal two\\n\n"
                                         "sleep 1\npoweroff 0\n"),
                   .host_settings = "fault snapshot \"* take *\" always slow 40\n",
                   .client_args = words("--at 24 quit --restart 1 --max-delay 1"),
                   .deadline = 150, .clock_scale = 4});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.log.find("gave no answer"), std::string::npos);
  EXPECT_NE(r.commands.find("savestate"), std::string::npos);
  EXPECT_NE(r.record.find("\"temporary_exit\": \"86400\\n\""), std::string::npos) << r.record;
  EXPECT_EQ(r.file("shared/journal"), "one\ntwo\n");
  EXPECT_EQ(r.finish, "0\n");
  EXPECT_TRUE(r.leftover_pids.empty());
}

// "vbox_checkpoint.xml" cannot be replaced (a directory holds its name, which
// defeats the write as root too).
const std::map<std::string, std::string> kUnwritableCheckpoint = {{"vbox_checkpoint.xml/keep", ""}};

// A quit with saved state: the snapshot is taken but its checkpoint cannot be
// written. The VM is still saved, the failure is logged, and the next start
// resumes the guest.
E2E_COST(CheckpointsAndEndings, QuitWhoseCheckpointCannotBeWritten, 23);
TEST(CheckpointsAndEndings, QuitWhoseCheckpointCannotBeWritten) {
  SCENARIO_RUN run({.job = shared_job("<enable_vm_savestate_usage/>\n"),
                   .guest = guest_script("append shared/journal one\\n\nsleep 3\nappend shared/journal two\\n\nsleep 6\n"
                                  "append shared/journal three\\n\nsleep 1\npoweroff 0\n"),
                   .files = kUnwritableCheckpoint,
                   .client_args = words("--at 6 quit --restart 1 --max-delay 1"),
                   .deadline = 150});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_NE(r.record.find("\"temporary_exit\": \"86400\\n\""), std::string::npos) << r.record;
  EXPECT_NE(r.log.find("WARNING: Checkpoint failed before the temporary exit."), std::string::npos);
  EXPECT_NE(r.commands.find("savestate"), std::string::npos);
  EXPECT_EQ(r.file("shared/journal"), "one\ntwo\nthree\n");
  EXPECT_EQ(r.finish, "0\n");
  EXPECT_TRUE(r.leftover_pids.empty());
}

// A checkpoint the client asked for that cannot be written is a failed
// checkpoint: the VM is powered off and the job retried in 300 s, as after
// a failed snapshot, instead of running on as though it were saved.
TEST(CheckpointsAndEndings, CheckpointWriteFailureWhileRunning) {
  SCENARIO_RUN run({.job = shared_job("<disable_automatic_checkpoints/>\n"),
                   .guest = guest_script("sleep 600\n"),
                   .files = kUnwritableCheckpoint,
                   .client_args = words("--set checkpoint_period=2 --at 20 quit")});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_FALSE(r.has_finish);
  EXPECT_EQ(r.temporary_exit, "300\nVM snapshot failed. Will exit and restart in 300 sec.\n");
  EXPECT_NE(r.log.find("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-"),
            std::string::npos);
  EXPECT_NE(r.commands.find("poweroff"), std::string::npos);
  EXPECT_TRUE(r.leftover_pids.empty());
}

// The snapshot's VBoxManage fails without a word (killed, say), each time: that
// is a failed snapshot, not a checkpoint, so the job is retried in 300 s
// instead of counting work that no snapshot holds.
TEST(CheckpointsAndEndings, SnapshotToolThatFailsSilentlyIsAFailedCheckpoint) {
  SCENARIO_RUN run({.job = shared_job("<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n"),
                   .guest = guest_script("sleep 600\n"),
                   .host_settings = "fault snapshot \"* take *\" always silent\n",
                   .client_args = words("--set checkpoint_period=2 --max-checkpoint-offset 3 --at 15 quit")});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.log_count("Checkpoint completed."), 0);
  EXPECT_NE(r.log.find("Error in create new snapshot for VM: -158"), std::string::npos);
  EXPECT_EQ(r.temporary_exit, "300\nVM snapshot failed. Will exit and restart in 300 sec.\n");
  EXPECT_TRUE(r.leftover_pids.empty());
}

// The client quits while the VM is being created, so the start ends in a
// temporary exit, and "quirn_temporary_exit" cannot be written. The run must
// not end as a finish: no finish file, the VM kept for the next start.
TEST(CheckpointsAndEndings, StartFailureWhoseTemporaryExitCannotBeWritten) {
  SCENARIO_RUN run({.job = shared_job(""),
                   .guest = guest_script("sleep 600\n"),
                   .host_settings = "fault createvm \"*\" always slow 3\n",
                   .files = {{"quirn_temporary_exit/keep", ""}},
                   .client_args = words("--at 0.5 quit")});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_NE(r.log.find("NOTE: The client asked the job to quit."), std::string::npos);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_FALSE(r.has_finish) << r.finish;
  EXPECT_TRUE(r.exists("quirn_temporary_exit/keep"));
  EXPECT_NE(r.log.find("ERROR: Can't write quirn_temporary_exit"), std::string::npos);
  EXPECT_EQ(r.commands.find("unregistervm"), std::string::npos) << r.commands;
  std::string folder = created_vm_folder(r);
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(r.exists(folder + "/" + folder + ".vbox")) << folder;
  EXPECT_TRUE(r.leftover_pids.empty());
}

// A checkpoint whose CPU time is too large for "%f" to write it in the 255
// characters the file's reader takes (1e300, from the file itself): it must
// still read back as a time above 0, so that the start after the guest's
// temporary exit resumes the snapshot instead of booting the guest afresh.
TEST(CheckpointsAndEndings, AHugeCheckpointTimeStillResumesTheSnapshot) {
  SCENARIO_RUN run({.job = shared_job("<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"),
                    .guest = guest_script("append shared/journal one\\n\nwrite shared/later 1\\n\nsleep 15\n"
                                          "append shared/journal two\\n\nsleep 1\npoweroff 0\n"),
                    .files = {{"vbox_checkpoint.xml",
                               "<vbox_checkpoint>\n    <elapsed_time>1e300</elapsed_time>\n"
                               "    <cpu_time>1e300</cpu_time>\n</vbox_checkpoint>\n"}},
                    .client_args = words("--restart 1 --max-delay 1"),
                    .deadline = 150});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.file("shared/journal"), "one\ntwo\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.finish, "0\n");
  EXPECT_NE(r.commands.find("restorecurrent"), std::string::npos) << r.commands;
  // What the file holds reads back as it was written.
  std::string checkpoint = r.file("vbox_checkpoint.xml");
  EXPECT_LT(checkpoint.size(), 512u) << checkpoint;
  EXPECT_TRUE(r.leftover_pids.empty());
}

}  // namespace
