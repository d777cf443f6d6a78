// Injected faults: failing, silent, slow and hanging VBoxManage commands, and
// VM processes that fail to power up, never run, hide their process id or
// linger after their end.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "sim/vbox/sim_harness.h"

namespace vboxsim {
namespace {

class Faults : public SimTest {};

// Counts grow with each matching command, so the order of the calls below is part of the test. An
// extra matching call would shift which one meets its fault.
TEST_F(Faults, CommandFaultsOnChosenOccurrences) {
  // Two complete lines, each with its newline, because the answer is later compared whole and not
  // searched.
  const std::string multiattach =
      "VBoxManage: error: Cannot attach medium '/p.vdi' {0f0e0d0c-0000-4000-8000-000000000000}: the media type "
      "'MultiAttach' can only be attached to machines that were created with VirtualBox 4.0 or later\n"
      "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component SessionMachine, "
      "interface IMachine, callee nsISupports\n";
  std::string escaped;
  // The settings file is read line by line, so a raw newline would cut the rule in two. Written as
  // backslash and n, it stays on one line and the parser turns it back.
  for (char ch : multiattach) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  // The rules cover the ways to choose occurrences: a single number, "from 2" for the second and
  // later, and "always".
  settings("fault modifyvm \"* --cableconnected1 *\" 1 code 0x80bb0007\n"
           "fault list \"list hostinfo\" 2 error VBoxManage: error: RPC_S_SERVER_UNAVAILABLE\n"
           "fault storageattach \"*--mtype multiattach*\" always error " + escaped + "\n"
           "fault showvminfo \"*\" from 2 code 0x80080005\n"
           "fault list \"list extpacks\" always silent\n"
           "fault --version \"*\" always slow 0.01\n");
  make_vm("vm1", "");
  RunResult first = vbm("modifyvm \"vm1\" --cableconnected1 on ");
  EXPECT_NE(first.out.find("VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"), std::string::npos) << first.out;
  EXPECT_NE(first.status, 0);
  EXPECT_EQ(vbm("modifyvm \"vm1\" --cableconnected1 on ").out, "");

  // Three identical calls around a rule for occurrence 2: the first and third answer normally, and
  // only the middle one fails.
  EXPECT_NE(vbm("list hostinfo ").out.find("Processor count:"), std::string::npos);
  RunResult rpc = vbm("list hostinfo ");
  EXPECT_EQ(rpc.out, "VBoxManage: error: RPC_S_SERVER_UNAVAILABLE\n");
  EXPECT_NE(vbm("list hostinfo ").out.find("Processor count:"), std::string::npos);

  write(slot + "/p.vdi", "parent");
  // The medium named here lies under slot while the expected text says '/p.vdi', so a match shows
  // that the rule's own text is printed and not one built from the arguments.
  RunResult ma = vbm("storageattach \"vm1\" --storagectl \"Hard Disk Controller\" --port 1 --device 0 --type hdd "
                     "--mtype multiattach --medium \"" + slot + "/p.vdi\" ");
  EXPECT_EQ(ma.out, multiattach);

  // With "from 2" the first query still answers, and the two in the loop, the second and third,
  // both fail.
  EXPECT_NE(vbm("showvminfo \"vm1\" --machinereadable ").out.find("VMState="), std::string::npos);
  for (int i = 0; i < 2; ++i) {
    RunResult r = vbm("showvminfo \"vm1\" --machinereadable ");
    EXPECT_NE(r.out.find("CO_E_SERVER_EXEC_FAILURE (0x80080005)"), std::string::npos) << r.out;
  }

  // A silent fault leaves the exit status as the only sign of failure.
  RunResult silent = vbm("list extpacks");
  EXPECT_EQ(silent.out, "");
  EXPECT_NE(silent.status, 0);
  // A slow fault only delays the command; the answer is still the default version.
  EXPECT_EQ(vbm("--version ").out, "7.0.14r161095\n");
}

// Each trial (one run of slotrun) meets "the first time" afresh; without a
// trial name the count is the home's.
TEST_F(Faults, OccurrencesCountPerTrial) {
  settings("fault list \"list hostinfo\" 1 code 0x80bb0007\n");
  auto fails = [&](const std::string& trial) {
    // The assignment before the command sets the variable for that one command. The trial name
    // goes into the shell line as it is, so a name with special characters has to bring its own
    // quotes.
    return sh((trial.empty() ? std::string() : "VBOXSIM_TRIAL=" + trial + " ") + "VBoxManage -q list hostinfo").status != 0;
  };
  // trial-a fails at count 1 and passes at count 2. trial-b starts again at 1 and fails, and so
  // does the home's own count, which the named trials have not touched.
  EXPECT_TRUE(fails("trial-a"));
  EXPECT_FALSE(fails("trial-a"));
  EXPECT_TRUE(fails("trial-b"));
  EXPECT_TRUE(fails(""));
  EXPECT_FALSE(fails(""));
  // The home has been counted twice by now, so this is its third occurrence and passes. A fresh
  // count under that name would be at 1 and fail.
  EXPECT_FALSE(fails("'../escape'"));  // not a trial name: the home's count
  EXPECT_FALSE(exists(root + "/escape"));
}

TEST_F(Faults, HangingCommandEndsWithItsHome) {
  settings("fault list \"list hostinfo\" always hang\n");
  RunResult r;
  // The command blocks until its home is gone, so it needs its own thread while this one watches
  // the count file and removes the directory.
  std::thread runner([&] { r = vbm("list hostinfo ", 60); });
  // The fault has fired once the count file holds it.
  EXPECT_TRUE(wait_for([&] { return read(home + "/vboxsim-faults.count").find("hang") != std::string::npos; }));
  // Removal fails if a file appears in the directory meanwhile, so it is tried again until rm
  // reports success.
  EXPECT_TRUE(wait_for([&] { return system(("rm -rf '" + home + "' 2>/dev/null").c_str()) == 0; }));
  // r is written by the other thread and may be read only after the join.
  runner.join();
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(Faults, HangForSecondsThenFailsAsAnUnreachableService) {
  // With a number of seconds the hang gives up by itself, and with occurrence 1 the next call is
  // answered normally.
  settings("fault list \"list hostinfo\" 1 hang 0.5\n");
  RunResult r = vbm("list hostinfo ");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("VBoxManage: error: Failed to create the VirtualBox object!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(0x80004004)"), std::string::npos) << r.out;
  EXPECT_NE(vbm("list hostinfo ").out.find("Processor count:"), std::string::npos);
}

// The command's work is done, its answer never comes: the VM is made, and
// the tool fails as when the service can't be reached.
TEST_F(Faults, HangAfterDoesTheWorkThenGivesNoAnswer) {
  settings("fault createvm \"*\" 1 hang_after 0.5\n");
  RunResult r = vbm("createvm --name \"vm1\" --basefolder \"" + root + "\" --ostype \"Linux26\" --register");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("VBoxManage: error: Failed to create the VirtualBox object!"), std::string::npos) << r.out;
  // The lookup succeeds only if the VM was registered, so a failed createvm does not prove that
  // nothing was made.
  EXPECT_EQ(vbm("showvminfo \"vm1\" --machinereadable ").status, 0);
}

TEST_F(Faults, StalledServiceHoldsEveryCommandUntilItAnswersAgain) {
  settings("fault showvminfo \"*\" 1 stall 2\n");
  make_vm("vm1", "");
  RunResult first, during;
  std::thread stalled([&] { first = vbm("showvminfo \"vm1\" --machinereadable "); });
  // The second command must start inside the stall, which has begun once this file holds its end
  // time.
  ASSERT_TRUE(wait_for([&] { return !read(home + "/vboxsim-stall-until").empty(); }));
  double until = atof(read(home + "/vboxsim-stall-until").c_str());
  during = vbm("list hostinfo ");
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // The file's time is in seconds on the realtime clock, so the two clock fields are joined into
  // one number: 1000 s and 600000000 ns give 1000.6. The second command may not return before the
  // stall ends.
  EXPECT_GE(static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9, until);
  stalled.join();
  // Both answer normally once the service is back.
  EXPECT_NE(first.out.find("VMState=\"poweroff\""), std::string::npos) << first.out;
  EXPECT_NE(during.out.find("Processor count:"), std::string::npos) << during.out;
  EXPECT_EQ(first.status, 0);
}

TEST_F(Faults, VmProcessFaults) {
  // Each VM is named after its fault, so a rule hits only its own VM. "nologs" has two rules, and
  // both must apply.
  settings("vmfault \"nopower\" powerup_failure VERR_VMX_NO_VMX\n"
           "vmfault \"nopid\" no_process_id\n"
           "vmfault \"nologs\" no_process_id\nvmfault \"nologs\" no_startup_log\n"
           "vmfault \"stuck\" never_running\n"
           "vmfault \"oom\" log EXIT_OUT_OF_MEMORY\n");
  for (const char* vm : {"nopower", "nopid", "nologs", "stuck", "oom"}) make_vm(vm, "");

  RunResult r = vbm("startvm \"nopower\" --type headless");
  EXPECT_NE(r.out.find("VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, interface IConsole"),
            std::string::npos) << r.out;
  EXPECT_EQ(state("nopower"), "poweroff");
  std::string log = vm_log("nopower");
  EXPECT_NE(log.find("Console: Machine state changed to 'PoweredOff'"), std::string::npos);
  // The log writes the code with 0X and startvm's message with 0x, so the two texts can't share
  // one search string.
  EXPECT_NE(log.find("Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))"), std::string::npos);
  EXPECT_EQ(log.find("'Running'"), std::string::npos);

  // Only VBox.log lacks the process id here; VBoxStartup.log still has it, so a reader can fall
  // back on that.
  r = vbm("startvm \"nopid\" --type headless");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(state("nopid"), "running");
  EXPECT_EQ(vm_log("nopid").find("Process ID:"), std::string::npos);
  EXPECT_NE(vm_log("nopid", "VBoxStartup.log").find("Process ID:"), std::string::npos);
  EXPECT_EQ(vbm("controlvm \"nopid\" poweroff").status, 0);

  // With both faults neither log gives the id, yet startvm succeeds and the VM can be powered off.
  r = vbm("startvm \"nologs\" --type headless");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(vm_log("nologs").find("Process ID:"), std::string::npos);
  EXPECT_EQ(vm_log("nologs", "VBoxStartup.log"), "");
  EXPECT_EQ(vbm("controlvm \"nologs\" poweroff").status, 0);

  // startvm reports success although the VM stays in "starting", so its exit status alone does not
  // prove that the guest runs.
  r = vbm("startvm \"stuck\" --type headless");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(state("stuck"), "starting");
  EXPECT_EQ(vm_log("stuck").find("'Running'"), std::string::npos);
  EXPECT_EQ(vbm("controlvm \"stuck\" poweroff").status, 0);
  EXPECT_EQ(state("stuck"), "poweroff");

  ASSERT_EQ(vbm("startvm \"oom\" --type headless").status, 0);
  EXPECT_NE(vm_log("oom").find("EXIT_OUT_OF_MEMORY\n"), std::string::npos);
  EXPECT_EQ(vbm("controlvm \"oom\" poweroff").status, 0);
}

// The VM process outlives its last state line and holds the lock meanwhile.
TEST_F(Faults, LingeringVmProcessKeepsTheMachineLocked) {
  // The guest powers off at once, and the linger is long enough to span the checks; the test then
  // ends the process itself.
  settings("vmfault \"slow\" linger 60\n");
  make_vm("slow", "#!vboxsim-guest\npoweroff 0\n");
  ASSERT_EQ(vbm("startvm \"slow\" --type headless").status, 0);
  ASSERT_TRUE(wait_for([&] { return state("slow") == "poweroff"; }));
  int pid = vm_pid("slow");
  EXPECT_TRUE(pid_alive(pid));
  RunResult r = vbm("unregistervm \"slow\" --delete");
  EXPECT_NE(r.out.find("Cannot unregister the machine 'slow' while it is locked"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(0x80bb0007)"), std::string::npos) << r.out;
  // Meanwhile the machine is in between: too locked to unregister, yet no longer running, so
  // poweroff is refused as well.
  r = vbm("controlvm \"slow\" poweroff");
  EXPECT_NE(r.out.find("is not currently running"), std::string::npos) << r.out;
  // Once the process is gone the machine can go.
  kill(pid, SIGKILL);
  ASSERT_TRUE(wait_for([&] { return !pid_alive(pid); }));
  EXPECT_EQ(vbm("unregistervm \"slow\" --delete").status, 0);
}

}  // namespace
}  // namespace vboxsim
