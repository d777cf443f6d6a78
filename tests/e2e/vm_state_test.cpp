// Scenarios of a VM whose state the log alone does not tell: a VM process
// that dies without a word, one that outlives its last state line, a guest
// that writes VirtualBox's state or process id text itself, and a VM that
// never gets past 'Starting' or is off again before the first poll.
#include <string>

#include "gtest/gtest.h"
#include "tests/e2e/scenario.h"

namespace {

struct VmState : testing::Test {
  SCENARIO_RESULT r;
  void run(const SCENARIO_SETUP& setup) { r = run_scenario(setup); }
  bool logged(const std::string& text) const { return r.log.find(text) != std::string::npos; }
  bool ran(const std::string& command) const { return r.commands.find(command) != std::string::npos; }
  void TearDown() override {
    EXPECT_TRUE(r.finished_in_time);
    EXPECT_TRUE(r.leftover_pids.empty()) << "processes left behind: " << r.leftover_pids.size();
    if (HasFailure()) {
      ADD_FAILURE() << "slot " << r.slot << "\n--- log:\n" << r.log << "\n--- client:\n" << r.client_output;
    } else {
      remove_scenario(r);
    }
  }
};

// The VM process dies without a last state line: the log still says
// 'Running', VirtualBox says 'aborted'. A crashed VM is a premature end.
TEST_F(VmState, VmProcessThatDiesIsNoticed) {
  run({.job = shared_job(""), .guest = guest_script("sleep 2\ncrash\n"), .deadline = 90});
  EXPECT_EQ(r.exit_status, 194);
  EXPECT_EQ(r.finish, "194\n");
  EXPECT_FALSE(r.has_temporary_exit);
  EXPECT_TRUE(logged("VM state change detected. (old = 'running', new = 'aborted')"));
  EXPECT_TRUE(logged("VM Premature Shutdown Detected."));
  EXPECT_LE(r.log_count("virtualbox/vboxheadless is no longer running."), 5);
  EXPECT_TRUE(ran("showvminfo"));
  std::string folder = created_vm_folder(r);
  ASSERT_FALSE(folder.empty());
  EXPECT_FALSE(r.exists(folder)) << folder;  // unregistered and removed
}

// The VM process stays a while after 'PoweredOff' and keeps the machine
// locked meanwhile: the final end waits for it, so the VM and its disk are
// still removed.
TEST_F(VmState, VmProcessThatOutlivesItsPowerOffIsAwaited) {
  run({.job = shared_job(""), .guest = guest_script("sleep 2\npoweroff 0\n"), .host_settings = "vmfault * linger 40\n",
       .deadline = 150, .clock_scale = 10});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.finish, "0\n");
  EXPECT_TRUE(logged("Virtual machine exited."));
  std::string folder = created_vm_folder(r);
  ASSERT_FALSE(folder.empty());
  EXPECT_FALSE(r.exists(folder)) << folder;
  EXPECT_FALSE(r.exists("vm_image.vdi"));
}

// A guest that powers off before the first poll sees it running, as a
// restored VM near its end can: it came online and went, so the job ends
// now, without the start-up wait's 300 s and a temporary exit of a day.
TEST_F(VmState, GuestThatEndsBeforeTheFirstPollFinishes) {
  run({.job = shared_job(""), .guest = guest_script("append shared/journal done\\n\npoweroff 0\n"), .deadline = 120});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.finish, "0\n");
  EXPECT_FALSE(r.has_temporary_exit) << r.temporary_exit;
  EXPECT_EQ(r.file("shared/journal"), "done\n");
  EXPECT_FALSE(logged("failed to enter an online state"));
}

// A guest writes VirtualBox's state text into its own log lines. Only
// VirtualBox's lines count: the job goes on until the guest really ends it.
TEST_F(VmState, GuestCannotForgeTheVmState) {
  run({.job = shared_job("<completion_trigger_file>done</completion_trigger_file>\n"),
       .guest = guest_script("sleep 1\nguestlog Console: Machine state changed to 'PoweredOff'\n"
                      "guestlog 00:00:01.000000 Console: Machine state changed to 'GuruMeditation'\n"
                      "sleep 4\nwrite shared/done 7\\n\nsleep 600\n"),
       .deadline = 90});
  EXPECT_EQ(r.exit_status, 7);
  EXPECT_EQ(r.finish, "7\n");
  EXPECT_TRUE(logged("VM Completion File Detected."));
  EXPECT_TRUE(logged("Guest Log: Console: Machine state changed to 'PoweredOff'"));
  EXPECT_FALSE(logged("new = 'poweredoff'"));
  EXPECT_FALSE(logged("new = 'gurumeditation'"));
  EXPECT_FALSE(logged("Virtual machine exited."));
  EXPECT_FALSE(logged("Premature Shutdown"));
}

// VirtualBox's logs lack their "Process ID:" line, and the guest logs one
// naming another process. vmcarrier must not take that process for the VM
// (it would lower its priority, count its CPU time, and kill it at the
// end): without VirtualBox's own line the start fails.
TEST_F(VmState, GuestCannotNameTheVmProcess) {
  run({.job = shared_job(""), .guest = guest_script("guestlog Process ID: 2147483646\nsleep 600\n"),
       .host_settings = "vmfault * no_process_id\nvmfault * no_startup_log\n", .deadline = 150, .clock_scale = 10});
  EXPECT_EQ(r.finish, "-182\n");
  EXPECT_TRUE(logged("VM failed to start."));
  EXPECT_FALSE(logged("PID = '2147483646'"));
  EXPECT_TRUE(ran("unregistervm"));
}

// VirtualBox never gets the VM past 'Starting'. The guest never runs, so
// its heartbeat is not the question: after the 300 s online wait the job
// is retried later, and the VM is powered off meanwhile.
TEST_F(VmState, VmStuckInStartingIsATemporaryExit) {
  run({.job = shared_job("<heartbeat_filename>hb</heartbeat_filename>\n"
                  "<minimum_heartbeat_interval>3</minimum_heartbeat_interval>\n"),
       .guest = guest_script("touch shared/hb\nsleep 600\n"),
       .host_settings = "vmfault * never_running\n",
       .deadline = 390, .clock_scale = 20});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_FALSE(r.has_finish) << r.finish;
  EXPECT_EQ(r.temporary_exit, "86400\nVM Hypervisor failed to enter an online state in a timely fashion.\n");
  EXPECT_TRUE(logged("NOTE: VM failed to enter an online state within the timeout period."));
  // The volunteer hears of the wait once, a minute into it, not after five.
  EXPECT_EQ(r.log_count("NOTE: The VM has not come online within 60 seconds;"), 1);
  EXPECT_FALSE(logged("VM Heartbeat file specified"));
  EXPECT_TRUE(logged("Powering off VM."));
  EXPECT_TRUE(ran("poweroff"));
}

}  // namespace
