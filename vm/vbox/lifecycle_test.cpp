// Lifecycle operations against recorded VirtualBox answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "vm/vbox/vm_test_support.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

// Runs the VM's start, stop, poweroff, snapshot, registration and cleanup operations with
// VBoxManage replaced by a runner that records each command and gives scripted answers. A test
// scripts answers by matching text, writes the VM's log into the slot, calls an operation, then
// compares the result, the commands, the log text and the recorded sleeps. State reaches the VM
// through its log file, so runners and clock hooks append state lines while a command runs or time
// passes. Where killing matters, a forked child stands as the VM process. A runner or clock hook
// needs its pointers set before the operation is called.
struct Lifecycle : VM_TEST {
  std::string vm_arg() const { return vm.vm_name; }
  // Appends, so that earlier states stay in front of the new one, as with "Stopping" followed by
  // "PoweredOff". The stream is a temporary that closes at the end of the statement, so the line
  // is in the file before the caller goes on.
  void write_state(const char* state) {
    std::ofstream(vm_log_file(), std::ios::app)
        << "00:00:01.0 Console: Machine state changed to '" << state << "'\n";
  }
};

// Nor is it said to be stopped or powered off.
TEST_F(Lifecycle, StopOfAnOfflineVmRunsNothing) {
  set_vm_condition(VM_CONDITION::off);
  EXPECT_EQ(vm.stop(), 0);
  EXPECT_EQ(vm.poweroff(), 0);
  EXPECT_TRUE(vbox.calls.empty());
  EXPECT_EQ(log(), "");
}

// VirtualBox writes "Saving" when the command returns and "Saved" after the
// third second of waiting.
struct SAVING_RUNNER : ANSWERING_RUNNER {
  // Must be set before the first command, because run() writes the state through it.
  Lifecycle* t;
  int run(const std::vector<std::string>& argv, std::string& out, int& status) override {
    // The base runner still records the command and fills in the answer, which is what lets the
    // tests read commands() afterwards. The state is written after that, while the VM's operation
    // is still waiting for the command to return.
    ANSWERING_RUNNER::run(argv, out, status);
    t->write_state("Saving");
    return 0;
  }
};
struct SAVED_AFTER_THREE_SLEEPS : FAKE_CLOCK {
  Lifecycle* t;
  // Counted up before the comparison, so "Saved" is written exactly once, during the third sleep.
  int slept = 0;
  void sleep(double s) override {
    FAKE_CLOCK::sleep(s);
    if (++slept == 3) t->write_state("Saved");
  }
};

// The command returns with the log at "Saving", which does not end the wait. Three sleeps of one
// second follow; the third writes "Saved", the next look at the log finds the VM offline, and
// stop() returns 0 without a fourth sleep.
TEST_F(Lifecycle, StopWaitsUntilTheLogShowsTheVmSaved) {
  set_vm_condition(VM_CONDITION::running);
  // The log starts out empty, so that the state lines in it are just those that the runner and the
  // clock hook add.
  slot.write(vm_log_file(), "");
  SAVING_RUNNER runner;
  vm.tool.set_runner(&runner);
  runner.t = this;
  SAVED_AFTER_THREE_SLEEPS saved;
  saved.t = this;
  set_clock(&saved);
  int r = vm.stop();
  // The fixture's clock is put back before the local hook goes out of scope; a later sleep would
  // otherwise call into a destroyed object.
  set_clock(&clock.clock);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(runner.commands(), std::vector<std::string>{"controlvm " + vm_arg() + " savestate"});
  EXPECT_EQ(saved.sleeps(), (std::vector<double>{1, 1, 1}));
  EXPECT_FALSE(vm.state().online() || vm.state().is(VM_CONDITION::saving));
  EXPECT_THAT(log(), HasSubstr("Successfully stopped VM.\n"));
}

// The runner leaves the log at "Saving" for good, so the wait can end only by its time limit.
// stop() still returns 0, since killing the process did end the VM.
TEST_F(Lifecycle, StopGivesUpAfterFiveMinutesAndKills) {
  pid_t child = fork();
  if (child == 0) {
    // The child must never leave this loop, or it would go on running the tests as a second copy
    // of the program. The loop is needed because pause() returns after a handled signal.
    for (;;) pause();
  }
  vm.vm_pid = child;
  set_vm_condition(VM_CONDITION::running);
  slot.write(vm_log_file(), "");
  SAVING_RUNNER runner;
  vm.tool.set_runner(&runner);
  runner.t = this;
  EXPECT_EQ(vm.stop(), 0);
  int status = 0;
  // The child belongs to the test, so the test reaps it. The call returns its pid only if nothing
  // else has reaped it before, and the status then tells that a signal ended it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The total of the sleeps asked for, not real time. The range of 300 to 302 leaves room for a
  // last poll or two around the limit.
  EXPECT_GE(clock.clock.total_slept(), 300);
  EXPECT_LE(clock.clock.total_slept(), 302);
  std::string l = log();
  EXPECT_THAT(l, HasSubstr("VM did not stop when requested.\n"));
  EXPECT_THAT(l, HasSubstr("VM was successfully terminated.\n"));
}

TEST_F(Lifecycle, PoweroffEndsWhenTheVmIsOffline) {
  set_vm_condition(VM_CONDITION::running);
  slot.write(vm_log_file(), "");
  // Writes "PoweredOff" before the command returns, so the first look at the log already finds the
  // VM offline. That is why no sleep at all is expected below.
  struct OFF_RUNNER : ANSWERING_RUNNER {
    Lifecycle* t;
    int run(const std::vector<std::string>& argv, std::string& out, int& status) override {
      ANSWERING_RUNNER::run(argv, out, status);
      t->write_state("PoweredOff");
      return 0;
    }
  } runner;
  vm.tool.set_runner(&runner);
  runner.t = this;
  EXPECT_EQ(vm.poweroff(), 0);
  EXPECT_EQ(runner.commands(), std::vector<std::string>{"controlvm " + vm_arg() + " poweroff"});
  EXPECT_FALSE(vm.state().online());
  EXPECT_TRUE(clock.clock.sleeps().empty());
  std::string l = log();
  EXPECT_THAT(l, HasSubstr("Powering off VM.\n"));
  EXPECT_THAT(l, HasSubstr("Successfully stopped VM.\n"));
}

// The command fails and the log stays at "Running", so the VM counts as online and its process is
// killed. The result is 0 all the same: what counts is that the VM is gone, not how the command
// ended.
TEST_F(Lifecycle, PoweroffKillsAVmThatStaysOnline) {
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  vm.vm_pid = child;
  set_vm_condition(VM_CONDITION::running);
  slot.write(vm_log_file(), "00:00:00.1 Console: Machine state changed to 'Running'\n");
  vbox.on("poweroff", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  EXPECT_EQ(vm.poweroff(), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The signal has to be SIGKILL, which a process cannot catch or ignore.
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  std::string l = log();
  EXPECT_THAT(l, HasSubstr("VM did not power off when requested.\n"));
  EXPECT_THAT(l, HasSubstr("VM was successfully terminated.\n"));
}

// Guru meditation: the log says the VM is no longer online, but its process
// still holds the machine. Poweroff must still reach it.
TEST_F(Lifecycle, PoweroffReachesAVmStuckInGuruMeditation) {
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  vm.vm_pid = child;
  slot.write(vm_log_file(), "00:00:00.1 Console: Machine state changed to 'GuruMeditation'\n");
  // The VM takes its state from the log only when it polls. The two assertions after it pin down
  // the starting point: crashed and offline at once, the pair for which an "is it online" test
  // alone would skip the poweroff.
  ASSERT_EQ(vm.poll(false), 0);
  ASSERT_TRUE(vm.state().crashed());
  ASSERT_FALSE(vm.state().online());
  // Powered off, the VM process ends.
  struct OFF_RUNNER : ANSWERING_RUNNER {
    Lifecycle* t;
    pid_t process;
    int run(const std::vector<std::string>& argv, std::string& out, int& status) override {
      ANSWERING_RUNNER::run(argv, out, status);
      // The states of an ordinary shutdown follow the crash in the log. The last expectation of
      // the test shows that they do not wipe out the crash.
      t->write_state("Stopping");
      t->write_state("PoweredOff");
      kill(process, SIGKILL);
      // Reaped at once, because a killed child that nobody has waited for stays as a zombie, and
      // its pid would still look like an existing process.
      waitpid(process, nullptr, 0);
      return 0;
    }
  } runner;
  vm.tool.set_runner(&runner);
  runner.t = this;
  runner.process = child;
  EXPECT_EQ(vm.poweroff(), 0);
  EXPECT_EQ(runner.commands(), std::vector<std::string>{"controlvm " + vm_arg() + " poweroff"});
  EXPECT_THAT(log(), HasSubstr("Successfully stopped VM.\n"));
  EXPECT_TRUE(vm.state().crashed());  // still a premature end for the job
}

// The log says 'PoweredOff' while the VM process still tears down and holds
// the machine's lock: poweroff (which VirtualBox answers with "not
// currently running") waits for the process, and kills one that stays.
TEST_F(Lifecycle, PoweroffAwaitsAVmProcessThatOutlivesItsState) {
  struct {
    const char* name;
    // Number of sleeps after which the clock hook ends the process.
    int ends_after_sleeps;  // -1: never
    const char* logged;
    // Lower bound for the seconds slept; up to 2 more are accepted. The process that ends at the
    // third sleep gives 3 to 5, the one that stays gives 300 to 302.
    double slept_at_least;
  } cases[] = {
      {"ends by itself", 3, "Successfully stopped VM.\n", 3},
      {"never ends", -1, "VM was successfully terminated.\n", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t child = fork();
    if (child == 0) {
      for (;;) pause();
    }
    struct ENDS_AFTER : FAKE_CLOCK {
      pid_t process;
      int left;
      void sleep(double s) override {
        FAKE_CLOCK::sleep(s);
        // Counted down before the comparison: 3 goes to 2, 1, 0 and fires on the third sleep,
        // while -1 goes to -2 and further down and does not reach 0 during the wait.
        if (--left == 0) {
          kill(process, SIGKILL);
          waitpid(process, nullptr, 0);
        }
      }
    } clock_hook;
    clock_hook.process = child;
    clock_hook.left = c.ends_after_sleeps;
    set_clock(&clock_hook);
    vm.vm_pid = child;
    // The log is written anew for each case, so reading has to begin at its start again; from the
    // old position the second case would not see its "PoweredOff" line.
    vm.vm_log_position = 0;
    slot.write(vm_log_file(), "00:00:00.1 Console: Machine state changed to 'PoweredOff'\n");
    ASSERT_EQ(vm.poll(false), 0);
    ASSERT_FALSE(vm.state().online() || vm.state().crashed());
    // The calls of the case before are dropped, because the check below wants exactly one poweroff
    // command.
    vbox.calls.clear();
    vbox.on("poweroff", "VBoxManage: error: Machine '" + vm_arg() + "' is not currently running\n");
    EXPECT_EQ(vm.poweroff(), 0);
    // Back to the fixture's clock before the hook of this round is destroyed.
    set_clock(&clock.clock);
    EXPECT_EQ(vbox.commands(), std::vector<std::string>{"controlvm " + vm_arg() + " poweroff"});
    EXPECT_GE(clock_hook.total_slept(), c.slept_at_least);
    EXPECT_LE(clock_hook.total_slept(), c.slept_at_least + 2);
    EXPECT_THAT(log(), HasSubstr(c.logged));
    EXPECT_FALSE(vm.state().crashed());
    int status = 0;
    // In the first case the clock hook has already reaped the child, and waiting for it again
    // would fail. Only the process that poweroff() killed is left for the test.
    if (c.ends_after_sleeps < 0) {
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status));
    }
  }
}

// An aborted VM has no process left: nothing to power off.
TEST_F(Lifecycle, PoweroffOfAnAbortedVmRunsNothing) {
  // This is 2147483632, far above the highest pid that Linux gives out, so no process can have it.
  // It is set so that the VM does have a pid to check, and finds nobody behind it.
  vm.vm_pid = 0x7ffffff0;
  slot.write(vm_log_file(), "00:00:00.1 Console: Machine state changed to 'Aborted'\n");
  ASSERT_EQ(vm.poll(false), 0);
  ASSERT_TRUE(vm.state().crashed());
  EXPECT_EQ(vm.poweroff(), 0);
  EXPECT_TRUE(vbox.calls.empty());
}

// With the pid at 0 the VM process is unknown. Passing 0 on to kill() would signal the caller's
// whole process group, the test included, so stop() has to report -164 instead of trying.
TEST_F(Lifecycle, StopWithoutAKnownProcessKillsNothing) {
  set_vm_condition(VM_CONDITION::running);
  vm.vm_pid = 0;
  slot.write(vm_log_file(), "00:00:00.1 Console: Machine state changed to 'Running'\n");
  vbox.on("savestate", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  EXPECT_EQ(vm.stop(), -164);
  EXPECT_THAT(log(), HasSubstr("VM was NOT successfully terminated.\n"));
}

// The paused state follows the result of the command, with no line in the log: success sets or
// clears it, and a pause that fails leaves it as it was.
TEST_F(Lifecycle, PauseAndResumeSetSuspended) {
  EXPECT_EQ(vm.pause(), 0);
  EXPECT_TRUE(vm.state().is(VM_CONDITION::paused));
  EXPECT_EQ(vm.resume(), 0);
  EXPECT_FALSE(vm.state().is(VM_CONDITION::paused));
  vbox.on("pause", "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002)\n");
  // The code in parentheses in the error text comes back as the result. As a signed int 0x80bb0002
  // is -2135228414, so such a failure is a negative number like the VM's own error codes.
  EXPECT_EQ(vm.pause(), static_cast<int>(0x80bb0002u));
  EXPECT_FALSE(vm.state().is(VM_CONDITION::paused));
  EXPECT_THAT(vbox.commands(), testing::Contains("controlvm " + vm_arg() + " pause"));
  EXPECT_THAT(vbox.commands(), testing::Contains("controlvm " + vm_arg() + " resume"));
}

TEST_F(Lifecycle, SnapshotTakenAsCheckpoint) {
  slot.write(vm_log_file(), "");
  vbox.on("snapshot " + vm_arg() + " list",
          "   Name: quirn_100 (UUID: aaaa)\n   Name: quirn_1234 (UUID: bbbb) *\n");
  // The fraction of the elapsed time is cut off, not rounded: 1234.9 gives the name quirn_1234.
  EXPECT_EQ(vm.create_snapshot(1234.9), 0);
  // The order matters: the VM is paused while the snapshot is taken and resumed before the
  // clean-up, so it does not stand still while old snapshots are deleted. Of the two listed,
  // quirn_1234 has the "*" of the current one and is kept; quirn_100 is deleted by its UUID, aaaa.
  EXPECT_THAT(vbox.commands(),
              ElementsAre("controlvm " + vm_arg() + " pause", "snapshot " + vm_arg() + " take quirn_1234",
                          "controlvm " + vm_arg() + " resume", "snapshot " + vm_arg() + " list",
                          "snapshot " + vm_arg() + " delete aaaa"));
  EXPECT_FALSE(vm.state().is(VM_CONDITION::paused));
  // Complete only once the checkpoint file is written, which is not the VM's.
  EXPECT_THAT(log(), Not(HasSubstr("Checkpoint completed.")));
}

// A failed "take" ends create_snapshot() at once with VirtualBox's code. Neither the resume nor
// the clean-up of old snapshots is reached, so a caller that goes on with this VM finds it paused.
TEST_F(Lifecycle, FailedSnapshotLeavesTheVmPaused) {
  vbox.on("take", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  EXPECT_EQ(vm.create_snapshot(10), static_cast<int>(0x80004005u));
  EXPECT_TRUE(vm.state().is(VM_CONDITION::paused));
  EXPECT_EQ(vbox.count("resume"), 0);
}

// Both calls report success without a single command, so callers need not check the setting
// themselves.
TEST_F(Lifecycle, DisabledCheckpointsTakeAndRestoreNothing) {
  vm.job.disable_automatic_checkpoints = true;
  EXPECT_EQ(vm.create_snapshot(10), 0);
  EXPECT_EQ(vm.restore_snapshot(), 0);
  EXPECT_TRUE(vbox.calls.empty());
}

// The indentation of the list shows the nesting: three is a child of two, and two a child of one.
// Going from the last line up deletes a child before its parent. The argument false keeps the
// current snapshot, marked "*", so 3333 and 1111 go; true deletes 2222 as well, in its place
// between them.
TEST_F(Lifecycle, StaleSnapshotsDeletedLastListedFirst) {
  vbox.on(" list",
          "   Name: one (UUID: 1111)\n"
          "      Name: two (UUID: 2222) *\n"
          "         Name: three (UUID: 3333)\n");
  EXPECT_EQ(vm.cleanup_snapshots(false), 0);
  EXPECT_THAT(vbox.commands(), ElementsAre("snapshot " + vm_arg() + " list",
                                           "snapshot " + vm_arg() + " delete 3333",
                                           "snapshot " + vm_arg() + " delete 1111"));
  vbox.calls.clear();
  EXPECT_EQ(vm.cleanup_snapshots(true), 0);
  EXPECT_THAT(vbox.commands(), ElementsAre("snapshot " + vm_arg() + " list",
                                           "snapshot " + vm_arg() + " delete 3333",
                                           "snapshot " + vm_arg() + " delete 2222",
                                           "snapshot " + vm_arg() + " delete 1111"));
}

TEST_F(Lifecycle, SnapshotListsOnRealOutputs) {
  READ_FIXTURE_OR_SKIP(none, "snapshot/snapshot-list-no-snapshots-4.3.txt");
  vbox.on(" list", none);
  EXPECT_EQ(vm.cleanup_snapshots(false), 0);
  // A list without snapshots is no error and leads to no deletion: the list command is the only
  // call.
  EXPECT_EQ(vbox.calls.size(), 1u);

  READ_FIXTURE_OR_SKIP(tree, "snapshot/v6.1-showvminfo-snapshots-tree-with-descriptions.txt");
  // The earlier rule for " list" has to go, as it would keep answering with the empty list before
  // the new one got its turn.
  vbox.rules.clear();
  vbox.calls.clear();
  vbox.on(" list", tree);
  EXPECT_EQ(vm.cleanup_snapshots(false), 0);
  EXPECT_THAT(vbox.commands(), ElementsAre("snapshot " + vm_arg() + " list",
                                           "snapshot " + vm_arg() + " delete d4c5a498-a1ad-4283-867a-3a09066b1174",
                                           "snapshot " + vm_arg() + " delete a1310cac-adab-44e2-b7fe-af7d1a6d8bf6"));
}

// Deletion begins with the last listed, so b fails and a is not tried. The code of the failed
// deletion becomes the result of the clean-up.
TEST_F(Lifecycle, FailedSnapshotDeletionStopsTheCleanup) {
  vbox.on(" list", "Name: a (UUID: 1)\nName: b (UUID: 2)\n");
  vbox.on("delete", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  EXPECT_EQ(vm.cleanup_snapshots(true), static_cast<int>(0x80004005u));
  EXPECT_EQ(vbox.count("delete"), 1);
}

// No answer is scripted here; a command that no rule matches counts as successful.
TEST_F(Lifecycle, RestoreCurrentSnapshot) {
  EXPECT_EQ(vm.restore_snapshot(), 0);
  EXPECT_EQ(vbox.commands(), std::vector<std::string>{"snapshot " + vm_arg() + " restorecurrent"});
  EXPECT_THAT(log(), HasSubstr("Restore completed.\n"));
}

TEST_F(Lifecycle, StartWaitsForTheProcessId) {
  slot.write(vm_log_file(), "00:00:00.1 Process ID: 4242\n");
  // A position left from an earlier log. VirtualBox begins a new log with each start, so start()
  // must read from 0 again, or it could miss the "Process ID:" line.
  vm.vm_log_position = 77;
  EXPECT_EQ(vm.start(), 0);
  EXPECT_EQ(vbox.commands(), std::vector<std::string>{"startvm " + vm_arg() + " --type headless"});
  EXPECT_EQ(vm.vm_pid, 4242);
  EXPECT_TRUE(vm.vm_pid_valid);
  EXPECT_EQ(vm.vm_log_position, 0);
  // The process id is in the log from the beginning, yet there is one sleep: the wait sleeps
  // before it looks.
  EXPECT_EQ(clock.clock.sleeps(), std::vector<double>{1});
  std::string l = log();
  EXPECT_THAT(l, HasSubstr("Starting VM using VBoxManage interface. (quirn_0123456789abcdef, slot#7)\n"));
  EXPECT_THAT(l, HasSubstr("Successfully started VM. (PID = '4242')\n"));
}

// The log never names a process, so the wait runs out after 46 sleeps and gives -182. Without
// headless the command also has no "--type headless".
TEST_F(Lifecycle, StartTimesOutWithoutAProcessId) {
  vm.headless = false;
  EXPECT_EQ(vm.start(), -182);
  EXPECT_EQ(vbox.commands(), std::vector<std::string>{"startvm " + vm_arg()});
  EXPECT_EQ(clock.clock.sleeps().size(), 46u);
  EXPECT_FALSE(vm.vm_pid_valid);
  EXPECT_TRUE(vm.state().online());  // started all the same: to be powered off
  EXPECT_THAT(log(), HasSubstr("VM failed to start.\n"));
}

// A VM log without its "Process ID:" line: the start-up log's pid is taken;
// without one, a VM that ran and went off ends the wait as started (its end
// is the job's), and a stop or an abort ends the wait at once.
TEST_F(Lifecycle, StartWithoutAProcessIdInTheVmLog) {
  const std::string startup = vm.vm_master_name + "/Logs/VBoxStartup.log";
  slot.write(vm_log_file(), "00:00:00.1 Console: Machine state changed to 'Running'\n");
  slot.write(startup, "00:00:00.0 VBoxHeadless startup: Process ID: 4242\n");
  EXPECT_EQ(vm.start(), 0);
  EXPECT_EQ(vm.vm_pid, 4242);
  EXPECT_THAT(log(), HasSubstr("Successfully started VM. (PID = '4242')\n"));

  // A new VM object, since the first one already has a process id from the start above. It shares
  // the client and the runner.
  vboxmanage::VBOX_VM ran{client};
  ran.vm_master_name = ran.vm_name = vm.vm_master_name;
  ran.tool.set_runner(&vbox);
  // Without this the pid 4242 in the start-up log would be found again and the wait would not have
  // to end by the VM's state.
  remove(startup.c_str());
  slot.write(vm_log_file(),
             "00:00:00.1 Console: Machine state changed to 'Running'\n"
             "00:00:02.0 Console: Machine state changed to 'PoweredOff'\n");
  EXPECT_EQ(ran.start(), 0);
  // A start can thus succeed with the pid still 0; whoever uses vm_pid after start() has to allow
  // for that.
  EXPECT_EQ(ran.vm_pid, 0);
  EXPECT_FALSE(ran.state().online());
  EXPECT_THAT(log(), HasSubstr("NOTE: The VM ran to its end before its process id was found.\n"));

  for (bool abort : {false, true}) {
    vboxmanage::VBOX_VM asked{client};
    asked.vm_master_name = asked.vm_name = vm.vm_master_name;
    asked.tool.set_runner(&vbox);
    // "Starting" names no process and no end of the VM, so only the client's request can cut the
    // wait short.
    slot.write(vm_log_file(), "00:00:00.1 Console: Machine state changed to 'Starting'\n");
    (abort ? client.abort : client.stop) = true;
    // The clock still holds the sleeps of the starts above, so the check is for one more than
    // before, not for a total of one.
    size_t sleeps = clock.clock.sleeps().size();
    EXPECT_EQ(asked.start(), vm_run_stop_requested);
    EXPECT_EQ(clock.clock.sleeps().size(), sleeps + 1);
    EXPECT_TRUE(asked.state().online());  // started all the same: to be powered off
    EXPECT_THAT(log(), Not(HasSubstr("VM failed to start.")));
    // Both flags are cleared, or the stop of the first round would still be set in the second,
    // which is there to test the abort alone.
    client.abort = client.stop = false;
  }
}

// A VM that the client has suspended is snapshotted as it is: no second
// pause, no resume.
TEST_F(Lifecycle, SnapshotOfAPausedVmKeepsItPaused) {
  slot.write(vm_log_file(), "00:00:00.1 Console: Machine state changed to 'Paused'\n");
  ASSERT_EQ(vm.pause(), 0);
  // The client's own pause is dropped from the record, so that the count of zero below speaks for
  // create_snapshot() alone.
  vbox.calls.clear();
  EXPECT_EQ(vm.create_snapshot(60), 0);
  EXPECT_EQ(vbox.count("pause"), 0);
  EXPECT_EQ(vbox.count("resume"), 0);
  EXPECT_EQ(vbox.count("take quirn_60"), 1);
  EXPECT_TRUE(vm.state().is(VM_CONDITION::paused));
}

// One call and no sleep: the error goes straight back to the caller, and the wait for a process id
// does not begin.
TEST_F(Lifecycle, StartFailureIsNotRetried) {
  vbox.on("startvm", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  EXPECT_EQ(vm.start(), static_cast<int>(0x80004005u));
  EXPECT_EQ(vbox.calls.size(), 1u);
  EXPECT_TRUE(clock.clock.sleeps().empty());
}

// The media are closed after "unregistervm", since VirtualBox does not close a medium that is
// still attached to a registered VM. The scripted failure of "unregistervm" does not stop the
// rest, and the result is still 0: removal goes as far as it can.
TEST_F(Lifecycle, DeregisterRemovesEverythingTheJobAdded) {
  vm.job.enable_isocontextualization = true;
  vm.job.enable_cache_disk = true;
  vm.job.enable_floppyio = true;
  vm.iso_image_filename = "vm_isocontext.iso";
  vm.cache_disk_filename = "vm_cache.vdi";
  vm.floppy_image_filename = "vm_floppy.img";
  vbox.on("unregistervm", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  EXPECT_EQ(vm.deregister_vm(true), 0);
  std::string s = slot.dir;
  std::string n = vm_arg();
  EXPECT_THAT(vbox.commands(),
              ElementsAre("snapshot " + n + " list", "bandwidthctl " + n + " remove " + n + "_net",
                          "storagectl " + n + " --name Floppy Controller --remove",
                          "unregistervm " + n + " --delete",
                          "closemedium dvd " + s + "/vm_isocontext.iso --delete",
                          "closemedium disk " + s + "/vm_cache.vdi --delete",
                          "closemedium floppy " + s + "/vm_floppy.img --delete"));
  EXPECT_EQ(vbox.calls.size(), 7u);  // failures are not retried
}

// A VM that VirtualBox no longer knows (an earlier run removed it) is not
// removed again; the media it had still are.
TEST_F(Lifecycle, DeregisterOfAVmVirtualBoxNoLongerKnows) {
  vm.job.enable_floppyio = true;
  vm.floppy_image_filename = "vm_floppy.img";
  // The rule matches the snapshot list, the first command of the removal. Its answer is what tells
  // that the VM is unknown, so the commands for the controller, the bandwidth group and
  // "unregistervm" are left out.
  vbox.on("snapshot", "VBoxManage: error: Could not find a registered machine named 'x'\n"
                      "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n");
  EXPECT_EQ(vm.deregister_vm(true), 0);
  EXPECT_THAT(vbox.commands(), ElementsAre("snapshot " + vm_arg() + " list",
                                           "closemedium floppy " + std::string(slot.dir) + "/vm_floppy.img --delete"));
  std::string l = log();
  EXPECT_THAT(l, HasSubstr("NOTE: VirtualBox no longer knows the VM; only its media are removed.\n"));
  EXPECT_THAT(l, Not(HasSubstr("Removing VM from VirtualBox.")));
}

// With version 4.2.0 the bandwidth group is not removed either, so only the snapshot list and
// "unregistervm" remain.
TEST_F(Lifecycle, DeregisterWithoutMediaDeletionOnOldVirtualBox) {
  vm.virtualbox_version_raw = "4.2.0";
  EXPECT_EQ(vm.deregister_vm(false), 0);
  // Without media deletion the VM's disks are kept: no "--delete".
  EXPECT_THAT(vbox.commands(), ElementsAre("snapshot " + vm_arg() + " list",
                                           "unregistervm " + vm_arg()));
}

// The disk tells which VM holds it. That VM's UUID, 1234, replaces vm_name and not its name "old",
// so the commands that follow reach exactly that VM. The name stays changed after the call, so a
// caller must set it back before it handles its own VM.
TEST_F(Lifecycle, StaleVmHoldingTheDiskIsUnregistered) {
  vbox.on("showhdinfo", "UUID: x\nIn use by VMs: old (UUID: 1234)\n");
  EXPECT_EQ(vm.deregister_stale_vm(), 0);
  EXPECT_EQ(vm.vm_name, "1234");
  EXPECT_EQ(vbox.commands()[0], "showhdinfo " + slot.dir + "/vm_image.vdi");
  // Unregistered without "--delete", which would delete this job's disk too.
  EXPECT_THAT(vbox.commands(), testing::Contains("unregistervm 1234"));
}

TEST_F(Lifecycle, StaleVmOnRealDiskInfo) {
  READ_FIXTURE_OR_SKIP(text, "showhdinfo/v4.x-mac-fixed-vdi-in-use.txt");
  vbox.on("showhdinfo", text);
  EXPECT_EQ(vm.deregister_stale_vm(), 0);
  EXPECT_EQ(vm.vm_name, "0e44d03f-7824-46f6-855d-81fbf9b31fc5");
}

// No "In use by VMs" line means that no VM has to be unregistered, and only the media are closed.
// There is no "--delete" here: VirtualBox forgets the media, but their files stay for the job.
TEST_F(Lifecycle, LooseMediaAreClosedWhenNoVmHoldsThem) {
  vm.job.enable_floppyio = true;
  vm.floppy_image_filename = "vm_floppy.img";
  vbox.on("showhdinfo", "UUID: x\nState: created\n");
  EXPECT_EQ(vm.deregister_stale_vm(), 0);
  EXPECT_THAT(vbox.commands(), ElementsAre("showhdinfo " + slot.dir + "/vm_image.vdi",
                                           "closemedium disk " + slot.dir + "/vm_image.vdi",
                                           "closemedium floppy " + slot.dir + "/vm_floppy.img"));

  vbox.calls.clear();
  // With the ISO and the cache disk switched on, VirtualBox is asked about vm_cache.vdi in place
  // of vm_image.vdi, and that file and the ISO are the ones closed.
  vm.job.enable_isocontextualization = true;
  vm.job.enable_cache_disk = true;
  vm.iso_image_filename = "vm_isocontext.iso";
  vm.cache_disk_filename = "vm_cache.vdi";
  EXPECT_EQ(vm.deregister_stale_vm(), 0);
  EXPECT_THAT(vbox.commands(), ElementsAre("showhdinfo " + slot.dir + "/vm_cache.vdi",
                                           "closemedium dvd " + slot.dir + "/vm_isocontext.iso",
                                           "closemedium disk " + slot.dir + "/vm_cache.vdi"));
}

// register_vm() sets vm_name back to the VM's own name first. The expected path is put together
// after the call, so vm_arg() already gives that name for both the folder and the file.
TEST_F(Lifecycle, RegisterLeftOverVmFolder) {
  vm.vm_name = "other";
  EXPECT_EQ(vm.register_vm(), 0);
  EXPECT_EQ(vm.vm_name, vm.vm_master_name);
  EXPECT_EQ(vbox.commands(), std::vector<std::string>{"registervm " + slot.dir + "/" + vm_arg() +
                                                      "/" + vm_arg() + ".vbox"});
  EXPECT_THAT(log(), HasSubstr("Register VM. (quirn_0123456789abcdef, slot#7)\n"));
}

// The answer for a machine that VirtualBox does not know. Given with a count of 1 it answers once
// and the next rule for the same text takes over, which plays a VM that is unknown at first and
// known after it was registered or created.
const char* not_found = "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n";

// The four commands in order: the look-up that finds nothing, the registration of the folder on
// disk, a second look-up for the state, and the start.
TEST_F(Lifecycle, RunRegistersALeftOverFolderAndStarts) {
  vbox.on("showvminfo", not_found, 1);
  vbox.on("showvminfo", "VMState=\"poweroff\"\n");
  slot.write(vm.vm_master_name + "/" + vm.vm_master_name + ".vbox", "<VirtualBox/>");
  slot.write(vm_log_file(), "00:00:00.1 Process ID: 99\n");
  EXPECT_EQ(vm.run(false), 0);
  std::vector<std::string> c = vbox.commands();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_THAT(c[1], HasSubstr("registervm "));
  EXPECT_THAT(c[2], HasSubstr("showvminfo "));
  EXPECT_THAT(c[3], HasSubstr("startvm "));
}

// The registration is done, and -108 tells the caller that the run ended there on purpose, without
// a start.
TEST_F(Lifecycle, RunWithRegisterOnlyStopsAfterRegistration) {
  vbox.on("showvminfo", not_found);
  slot.write(vm.vm_master_name + "/" + vm.vm_master_name + ".vbox", "<VirtualBox/>");
  vm.register_only = true;
  EXPECT_EQ(vm.run(false), -108);
  EXPECT_EQ(vbox.count("startvm"), 0);
}

TEST_F(Lifecycle, RunPowersOffAVmLeftRunningAndRestoresTheSnapshot) {
  vbox.on("showvminfo", "name=\"quirn_0123456789abcdef\"\nVMState=\"running\"\n");
  struct OFF_RUNNER : ANSWERING_RUNNER {
    Lifecycle* t;
    int run(const std::vector<std::string>& argv, std::string& out, int& status) override {
      ANSWERING_RUNNER::run(argv, out, status);
      // This runner also answers the look-ups, the restore and the start. Only the poweroff may
      // write the state, or the VM would be offline before it was asked to be.
      if (join(argv).find("poweroff") != std::string::npos) {
        t->write_state("PoweredOff");
      }
      return 0;
    }
  } runner;
  vm.tool.set_runner(&runner);
  runner.t = this;
  // The rules were given to the fixture's runner, which no longer gets the calls, so they are
  // copied over.
  runner.rules = vbox.rules;
  slot.write(vm_log_file(), "00:00:00.1 Process ID: 99\n");
  EXPECT_EQ(vm.run(true), 0);
  std::vector<std::string> c = runner.commands();
  // The restore comes after the poweroff and before the start, because VirtualBox restores a
  // snapshot only for a VM that is not running.
  ASSERT_EQ(c.size(), 5u);
  EXPECT_THAT(c[2], HasSubstr("poweroff"));
  EXPECT_THAT(c[3], HasSubstr("restorecurrent"));
  EXPECT_THAT(c[4], HasSubstr("startvm"));
  EXPECT_THAT(log(), HasSubstr("VM was running\n"));
}

// The VM is registered and off, so only the client's request keeps run() from starting it.
TEST_F(Lifecycle, RunDoesNotStartWhenTheClientAsksToStop) {
  vbox.on("showvminfo", "name=\"quirn_0123456789abcdef\"\nVMState=\"poweroff\"\n");
  client.stop = true;
  EXPECT_EQ(vm.run(false), vm_run_stop_requested);
  EXPECT_EQ(vbox.count("startvm"), 0);
}

TEST_F(Lifecycle, RunRemovesAStaleVmThenCreates) {
  vbox.on("showvminfo", not_found);
  vbox.on("showhdinfo", "In use by VMs: old (UUID: 77)\n");
  // Creation then fails at once, which is enough to see the order.
  vbox.on("createvm", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  EXPECT_EQ(vm.run(false), static_cast<int>(0x80004005u));
  std::vector<std::string> c = vbox.commands();
  EXPECT_THAT(c[1], HasSubstr("showhdinfo"));
  EXPECT_THAT(c, testing::Contains("unregistervm 77"));
  EXPECT_THAT(c.back(), HasSubstr("createvm"));
  // Removing the stale VM had set vm_name to 77. It has to be the VM's own name again by the time
  // the new VM is created.
  EXPECT_EQ(vm.vm_name, vm.vm_master_name);
  EXPECT_THAT(log(), HasSubstr("Could not create VM\n"));
}

// A checkpoint may ask for a restore that the VM can no longer give: it was
// created afresh in this run, or VirtualBox lists no snapshot. Either way it
// boots cold instead of failing the start.
TEST_F(Lifecycle, RunBootsColdWhenThereIsNoSnapshot) {
  vbox.on("showvminfo", not_found, 1);
  vbox.on("showvminfo", "VMState=\"poweroff\"\n");
  // The query about the disk fails, so there is no other VM to remove and run() goes on to create
  // its own.
  vbox.on("showhdinfo", "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n");
  slot.write(vm_log_file(), "00:00:00.1 Process ID: 99\n");
  EXPECT_EQ(vm.run(true), 0);
  EXPECT_EQ(vbox.count("createvm"), 1);
  EXPECT_EQ(vbox.count("restorecurrent"), 0);
  EXPECT_EQ(vbox.count("startvm"), 1);
  std::string l = log();
  EXPECT_THAT(l, HasSubstr("WARNING: The VM has no snapshot to restore (it was created afresh)"));
  EXPECT_THAT(l, Not(HasSubstr("Restore completed.")));

  // Registered, but its snapshots are gone.
  READ_FIXTURE_OR_SKIP(none, "snapshot/snapshot-list-no-snapshots-4.3.txt");
  // Here the restore command itself is answered with the text of an empty snapshot list.
  // restore_snapshot() takes that as "nothing to restore" and returns 0.
  vbox.on("restorecurrent", none);
  EXPECT_EQ(vm.restore_snapshot(), 0);
  l = log();
  EXPECT_THAT(l, HasSubstr("WARNING: The VM has no snapshot to restore; starting it from the beginning.\n"));
  EXPECT_THAT(l, Not(HasSubstr("Restore completed.")));
}

// A left-over VM folder whose settings file VirtualBox refuses is set aside
// and the VM created afresh; a refusal that is VirtualBox's own state, or
// that does not name the file, stays a failed start.
TEST_F(Lifecycle, RunSetsAsideASettingsFileThatCannotBeRegistered) {
  std::string settings = vm.vm_master_name + "/" + vm.vm_master_name + ".vbox";
  std::string path = slot.dir + "/" + settings;
  struct Case {
    std::string output;
    // Needs two things: the output names the settings file, and the code is not one of
    // VirtualBox's own state. The locked file and the duplicate UUID name the path but fail by
    // their code. The second and the last case share the code 0x80004005, and only the path tells
    // them apart.
    bool set_aside;
  } cases[] = {
      {"VBoxManage: error: Machine settings file '" + path + "' is not valid\n"
       "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), component MachineWrap, interface IMachine\n",
       true},
      {"VBoxManage: error: Error in " + path + " (line 2) -- Premature end of data in tag VirtualBox line 2.\n"
       "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, interface IMachine\n",
       true},
      {"VBoxManage: error: The machine settings file '" + path + "' is locked\n"
       "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n",
       false},
      {"VBoxManage: error: Trying to open a VM config '" + path + "' which has the same UUID as an existing virtual "
       "machine\nVBoxManage: error: Details: code VBOX_E_OBJECT_IN_USE (0x80bb000c)\n",
       false},
      {"VBoxManage: error: Details: code E_FAIL (0x80004005)\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    vbox.rules.clear();
    vbox.calls.clear();
    // A file set aside in an earlier round would make the check for the "-damaged" file pass by
    // itself.
    std::filesystem::remove(settings + "-damaged");
    slot.write(settings, "<?xml version=\"1.0\"?>\n<VirtualBox");
    slot.write(vm_log_file(), "00:00:00.1 Process ID: 99\n");
    vbox.on("showvminfo", not_found, 1);
    vbox.on("showvminfo", "VMState=\"poweroff\"\n");
    vbox.on("registervm", c.output);
    int r = vm.run(true);
    std::string l = log();
    EXPECT_EQ(vbox.count("createvm"), c.set_aside ? 1 : 0);
    // The restore was asked for in each round, but none may reach it: a VM made afresh has no
    // snapshot, and a failed registration ends the run before.
    EXPECT_EQ(vbox.count("restorecurrent"), 0);
    if (c.set_aside) {
      EXPECT_EQ(r, 0);
      EXPECT_FALSE(std::filesystem::exists(settings));
      EXPECT_TRUE(std::filesystem::exists(settings + "-damaged"));
      EXPECT_THAT(l, HasSubstr("WARNING: The VM's settings file cannot be registered ("));
    } else {
      EXPECT_NE(r, 0);
      EXPECT_TRUE(std::filesystem::exists(settings));
      EXPECT_THAT(l, HasSubstr("Could not register\n"));
    }
  }
}

// The VM registered under the job's name must be the one in this slot: one
// registered from another slot's folder is left alone (temporary exit), one
// whose settings file is gone is unregistered and set up again.
TEST_F(Lifecycle, RunUsesOnlyTheVmOfThisSlot) {
  std::string ours = slot.dir + "/" + vm.vm_master_name + "/" + vm.vm_master_name + ".vbox";
  std::string elsewhere = slot.dir + "/other/" + vm.vm_master_name + ".vbox";
  // This file really exists, which is the difference between the second case and the third: a VM
  // with a present settings file belongs to someone else, one whose file is missing can be
  // unregistered.
  slot.write("other/" + vm.vm_master_name + ".vbox", "<VirtualBox/>");
  struct Case {
    std::string cfg_file;  // as showvminfo tells it
    bool ours_present;
    int result;
    // How often each command is expected. For the missing file that is 1, 1, 1: unregister the old
    // entry, create the VM, start it. For the other folder it is 0, 0, 0.
    int unregistered, created, started;
  } cases[] = {
      {ours, true, 0, 0, 0, 1},
      {elsewhere, false, static_cast<int>(0x80BB0007u), 0, 0, 0},
      {slot.dir + "/gone/" + vm.vm_master_name + ".vbox", false, 0, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg_file);
    vbox.rules.clear();
    vbox.calls.clear();
    // Each round starts without the VM's folder from the round before; only the first case puts a
    // settings file back.
    std::filesystem::remove_all(vm.vm_master_name);
    if (c.ours_present) slot.write(vm.vm_master_name + "/" + vm.vm_master_name + ".vbox", "<VirtualBox/>");
    slot.write(vm_log_file(), "00:00:00.1 Process ID: 99\n");
    vbox.on("showvminfo",
            "name=\"quirn_0123456789abcdef\"\nCfgFile=\"" + c.cfg_file + "\"\nVMState=\"poweroff\"\n", 1);
    vbox.on("showvminfo", "VMState=\"poweroff\"\n");
    vbox.on("showhdinfo", "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n");
    EXPECT_EQ(vm.run(false), c.result);
    EXPECT_EQ(vbox.count("unregistervm"), c.unregistered);
    // Unregistering with "--delete" would delete the disks along with the VM.
    EXPECT_EQ(vbox.count("unregistervm " + vm.vm_master_name + " --delete"), 0);
    EXPECT_EQ(vbox.count("createvm"), c.created);
    EXPECT_EQ(vbox.count("startvm"), c.started);
    EXPECT_EQ(vbox.count("poweroff"), 0);
    std::string l = log();
    // Compares two truth values, so the message must be there when the run fails and must be
    // absent when it succeeds.
    EXPECT_EQ(l.find("registered from another folder") != std::string::npos, c.result != 0);
    EXPECT_EQ(l.find("WARNING: The VM is registered from a settings file that is gone") != std::string::npos,
              c.unregistered == 1);
  }
}

// A start that VirtualBox stopped answering half-way through making the VM
// leaves the marker; the next start unregisters what was made (media kept),
// drops its settings file and makes the VM again.
TEST_F(Lifecycle, RunMakesAnUnfinishedVmAgain) {
  struct {
    const char* name;
    bool registered;
  } cases[] = {{"registered", true}, {"only its folder left", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runner for each round, so that no rules or recorded commands carry over.
    ANSWERING_RUNNER runner;
    vm.tool.set_runner(&runner);
    // Added before the rule for not_found, as the rules answer in order: the first look-up finds
    // the VM, later ones do not, as after a successful "unregistervm".
    if (c.registered) runner.on("showvminfo", "name=\"quirn_0123456789abcdef\"\nVMState=\"poweroff\"\n", 1);
    runner.on("showvminfo", not_found);
    runner.on("createvm", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    std::string settings = vm.vm_master_name + "/" + vm.vm_master_name + ".vbox";
    slot.write(settings, "<VirtualBox/>");
    // The marker lies in the slot and holds the VM's name. It outweighs the settings file just
    // written, which would otherwise be registered as a left-over VM.
    slot.write("vbox_unfinished_vm", vm.vm_master_name + "\n");
    EXPECT_EQ(vm.run(false), static_cast<int>(0x80004005u));
    std::vector<std::string> commands = runner.commands();
    EXPECT_EQ(runner.count("unregistervm"), c.registered ? 1 : 0);
    EXPECT_EQ(runner.count("--delete"), 0) << "the job's disk must survive";
    // rfind() from position 0 matches only at the very start of the command. A plain search would
    // also find "registervm" inside "unregistervm" and reject the first case.
    for (const std::string& command : commands) EXPECT_NE(command.rfind("registervm", 0), 0u) << command;
    EXPECT_THAT(commands.back(), HasSubstr("createvm"));
    EXPECT_FALSE(std::filesystem::exists(settings));
    EXPECT_THAT(log(), HasSubstr("NOTE: The VM was left unfinished by an earlier start; it is made again.\n"));
    // Still unfinished: the creation failed again.
    EXPECT_TRUE(std::filesystem::exists("vbox_unfinished_vm"));
    // The local runner is destroyed at the end of the round, so the VM must not keep pointing to
    // it.
    vm.tool.set_runner(&vbox);
  }
}

// The counterpart of the failed creation above: once "createvm" and the steps after it succeed,
// the marker is gone, and the next start does not make the VM again.
TEST_F(Lifecycle, RunLeavesNoMarkerOnceTheVmIsMade) {
  vbox.on("showvminfo", not_found, 1);
  vbox.on("showvminfo", "VMState=\"poweroff\"\n");
  slot.write(vm_log_file(), "00:00:00.1 Process ID: 99\n");
  EXPECT_EQ(vm.run(false), 0);
  EXPECT_EQ(vbox.count("createvm"), 1);
  EXPECT_FALSE(std::filesystem::exists("vbox_unfinished_vm"));
}

// The VM is already off, so only the removal and one sleep of 5 seconds are expected.
TEST_F(Lifecycle, CleanupPowersOffDeregistersAndWaits) {
  set_vm_condition(VM_CONDITION::off);
  vm.cleanup();
  EXPECT_EQ(vbox.count("unregistervm"), 1);
  EXPECT_EQ(clock.clock.sleeps(), std::vector<double>{5});
}

TEST_F(Lifecycle, AuxiliaryProcessIsNotSupported) { EXPECT_EQ(vm.launch_auxiliary_process(), -148); }

// The call returns 0 and a pid even though the program cannot be run. The failure shows only in
// the child's exit status, so the test has to wait for the child to see it.
TEST_F(Lifecycle, LaunchVmProcessTracesItsCommandLine) {
  vm.headless = true;
  EXPECT_EQ(vm.launch_vm_process(), 0);
  ASSERT_GT(vm.vm_pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(vm.vm_pid, &status, 0), vm.vm_pid);
  EXPECT_EQ(WEXITSTATUS(status), ENOENT);  // no such program here
  EXPECT_EQ(TEMP_SLOT::read("vbox_replay.txt"),
            "VboxHeadless.exe --startvm quirn_0123456789abcdef --vrde config\n");
}

}  // namespace

namespace {

// A VBox.log line "Log opened" with the time seconds from now.
std::string log_opened_line(double seconds) {
  time_t t = static_cast<time_t>(real_now_seconds() + seconds);
  struct tm utc;
  gmtime_r(&t, &utc);
  char buf[128];
  strftime(buf, sizeof buf, "00:00:00.1 Log opened %Y-%m-%dT%H:%M:%S.000000000Z\n", &utc);
  return buf;
}

// A process of the test's own whose command line is sh -c ... and args,
// once it has exec'd.
pid_t start_process(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // its sleep is killed with it, so that nothing holds the test's output
    // The ":" after the sleep keeps the shell alive. With a single command, some shells replace
    // themselves by it, and the arguments would vanish from the command line. The second "sh"
    // becomes $0, so the arguments given here follow as $1 and up.
    std::vector<std::string> all = {"sh", "-c", "sleep 60; :", "sh"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of all, which must not change from here on. execv() needs
    // the null pointer added below as the end of the list.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv("/bin/sh", argv.data());
    // Reached only if execv() fails. _exit() leaves without the exit handlers and buffered output
    // that the child has copied from the test.
    _exit(127);
  }
  std::string cmdline;
  double deadline = real_now_seconds() + 30;
  // Until the exec, the child still shows the test's own command line, and a check made too early
  // would take it for another program. The wait ends when the last argument appears, or after 30
  // seconds at the latest, and the pid is returned in both cases.
  while (cmdline.find(args.back()) == std::string::npos && real_now_seconds() < deadline) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (cmdline.find(args.back()) == std::string::npos) real_sleep_seconds(0.01);
  }
  return pid;
}

// After VirtualBox stopped answering, the VM process is the one the log
// names, and only when it is this VM's: its command line names the VM (or
// its UUID, from the slot's settings file), and, with no start of this run
// before, it started no later than the log was opened. A number that now
// belongs to another program, or to a process that names another VM, or
// one that started after that log, is not taken.
TEST_F(Lifecycle, StartedVmProcessIsTakenOnlyWhenItIsThisVms) {
  const std::string uuid = "4b5f0a8e-1c2d-4e3f-9a0b-0123456789ab";
  slot.write("quirn_0123456789abcdef/quirn_0123456789abcdef.vbox",
             "<VirtualBox>\n  <Machine uuid=\"{" + uuid + "}\" name=\"quirn_0123456789abcdef\">\n");
  // The VM's name appears only as the comment here, while "--startvm" names x: a mention anywhere
  // on the command line is enough.
  pid_t by_name = start_process({"--comment", "quirn_0123456789abcdef", "--startvm", "x"});
  pid_t by_uuid = start_process({"--startvm", uuid});
  pid_t other_vm = start_process({"--startvm", "my own VM"});
  struct {
    const char* name;
    int pid;
    // At 60 the log is opened after the processes just started, so they pass the time check; at
    // -3600 they are all too young for it.
    double log_opened;   // seconds from now
    bool after_a_start;  // a start of this run began (now)
    int result;
    const char* named_by = "VBox.log";  // or the start-up log, VBox.log naming none
  } cases[] = {
      {"this VM's process, by its name", by_name, 60, false, 0},
      {"this VM's process, by its UUID", by_uuid, 60, false, 0},
      {"a process of another VM", other_vm, 60, false, -161},
      {"another program", getpid(), 60, false, -161},
      {"this VM's, started after the log was opened", by_uuid, -3600, false, -161},
      {"this VM's, started before this start", by_uuid, 60, true, -161},
      {"this VM's, named by the start-up log", by_uuid, 60, false, 0, "VBoxStartup.log"},
      {"another program, named by the start-up log", getpid(), 60, false, -161, "VBoxStartup.log"},
  };
  const std::string startup = vm.vm_master_name + "/Logs/VBoxStartup.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vm.vm_pid = 0;
    release_process(vm.vm_process);
    // The processes began before this moment, so with the current ticks even the right VM's
    // process counts as one from before the start. With 0 there is no such limit, and the time of
    // the log decides.
    vm.vm_process_started_after = c.after_a_start ? boot_clock_ticks() : 0;
    std::string pid_line = "00:00:00.1 Process ID: " + std::to_string(c.pid) + "\n";
    bool in_startup_log = std::string(c.named_by) == "VBoxStartup.log";
    slot.write(vm_log_file(), log_opened_line(c.log_opened) + (in_startup_log ? "" : pid_line));
    if (in_startup_log)
      slot.write(startup, pid_line);
    else
      remove(startup.c_str());
    // Reads and drops what was logged so far, so that err holds the output of this case alone.
    log();
    EXPECT_EQ(vm.find_started_vm_process(), c.result);
    std::string err = log();
    EXPECT_EQ(vm.vm_pid, c.result == 0 ? c.pid : 0);
    // A process older than this run's own start gives the same -161, but no warning is checked for
    // in that case.
    if (c.result != 0 && !c.after_a_start) {
      EXPECT_NE(err.find("WARNING: Process " + std::to_string(c.pid) + ", which " + c.named_by +
                         " names, is not this VM's"),
                std::string::npos)
          << err;
    }
  }
  for (pid_t p : {by_name, by_uuid, other_vm}) {
    // The negative pid addresses the process group that the child made for itself, so the sleep
    // started by the shell ends too.
    kill(-p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
}

}  // namespace
