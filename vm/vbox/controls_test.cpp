// Controls, notes and the two ends of a failed job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "vm/hypervisor.h"
#include "vm/vbox/vm_test_support.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

using Controls = VM_TEST;

// With the VM off, the cable setting is changed through modifyvm, and network_suspended holds the
// opposite of the last request: asking for false makes it true. ElementsAre fixes both order and
// number of commands, so an extra VBoxManage call would fail the test as well.
TEST_F(Controls, NetworkAccessOfAStoppedVmChangesTheCable) {
  set_vm_condition(VM_CONDITION::off);
  EXPECT_EQ(vm.set_network_access(false), 0);
  EXPECT_TRUE(vm.network_suspended);
  EXPECT_EQ(vm.set_network_access(true), 0);
  EXPECT_FALSE(vm.network_suspended);
  std::string n = vm.vm_master_name;
  EXPECT_THAT(vbox.commands(), ElementsAre("modifyvm " + n + " --cableconnected1 off",
                                           "modifyvm " + n + " --cableconnected1 on"));
  std::string l = log();
  EXPECT_THAT(l, HasSubstr("Disabling network access for VM.\n"));
  EXPECT_THAT(l, HasSubstr("Enabling network access for VM.\n"));
}

TEST_F(Controls, NetworkAccessOfARunningVmSetsTheLinkState) {
  // A running VM refuses modifyvm with a session lock, which would be retried
  // for half a minute and change nothing.
  vbox.on("modifyvm", "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
  set_vm_condition(VM_CONDITION::running);
  EXPECT_EQ(vm.set_network_access(false), 0);
  EXPECT_EQ(vm.set_network_access(true), 0);
  std::string n = vm.vm_master_name;
  EXPECT_THAT(vbox.commands(), ElementsAre("controlvm " + n + " setlinkstate1 off",
                                           "controlvm " + n + " setlinkstate1 on"));
  // An empty list of sleeps shows that neither call fell into a retry wait.
  EXPECT_TRUE(clock.clock.sleeps().empty());
}

// The result is the code VBoxManage prints in brackets, taken as a signed int, so 0x80004005 comes
// back negative; hence the cast. The flag takes the requested state although the command failed.
TEST_F(Controls, NetworkSuspensionFollowsTheRequestEvenOnFailure) {
  vbox.on("cableconnected1", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  EXPECT_EQ(vm.set_network_access(false), static_cast<int>(0x80004005u));
  EXPECT_TRUE(vm.network_suspended);
}

TEST_F(Controls, CpuThrottle) {
  EXPECT_EQ(vm.set_cpu_usage(50), 0);
  EXPECT_EQ(vbox.commands()[0], "controlvm " + vm.vm_master_name + " cpuexecutioncap 50");
  EXPECT_THAT(log(), HasSubstr("Setting CPU throttle for VM. (50%)\n"));
}

// The boundary lies just above 4.2.0: 4.2.1 limits the VM's bandwidth group, while 4.2.0 still
// sets the speed of the network card. A version that cannot be read, such as "Unknown", takes the
// older way. Zero kilobytes is logged as 1024GB in both cases, but goes out as 1024G to the group
// and as plain 0 to the card.
TEST_F(Controls, NetworkThrottleByVersion) {
  struct {
    const char* version;
    int kilobytes;
    std::string command;
    const char* logged;
  } cases[] = {
      {"4.2.1", 0, "bandwidthctl N set N_net --limit 1024G", "(1024GB)"},
      {"4.2.0", 0, "modifyvm N --nicspeed1 0", "(1024GB)"},
      {"5.0.0", 500, "bandwidthctl N set N_net --limit 500K", "(500KB)"},
      {"Unknown", 64, "modifyvm N --nicspeed1 64", "(64KB)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Calls pile up over the rows; clearing them lets ElementsAre see this row's command alone.
    vbox.calls.clear();
    vm.virtualbox_version_raw = c.version;
    EXPECT_EQ(vm.set_network_usage(c.kilobytes), 0);
    std::string expected = c.command;
    // Each capital N stands for the VM's name, so N_net becomes that name followed by _net. The
    // loop ends only if the name itself holds no capital N.
    for (size_t at; (at = expected.find('N')) != std::string::npos;) expected.replace(at, 1, vm.vm_master_name);
    EXPECT_THAT(vbox.commands(), ElementsAre(expected));
    EXPECT_THAT(log(), HasSubstr(std::string("Setting network throttle for VM. ") + c.logged + "\n"));
  }
}

TEST_F(Controls, PriorityOfTheVmProcess) {
  // A vm_pid of 0 counts as no process, and both methods report success. To the system's own
  // priority calls, 0 would name the calling process.
  vm.vm_pid = 0;
  EXPECT_EQ(vm.lower_vm_process_priority(), 0);
  EXPECT_EQ(vm.reset_vm_process_priority(), 0);

  // A real child that only waits gives the method something to renice; the loop keeps it alive
  // should a signal make pause return.
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  vm.vm_pid = child;
  EXPECT_EQ(vm.lower_vm_process_priority(), 0);
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(child)), 10);
  kill(child, SIGKILL);
  // Until waitpid collects it, the killed child stays a zombie and its pid still exists, so the
  // check below needs this call.
  waitpid(child, nullptr, 0);
  // Gone: nothing is reniced (its pid may be another process's by now), and
  // that is no failure.
  EXPECT_EQ(vm.lower_vm_process_priority(), 0);
  EXPECT_TRUE(vm.vm_process.ended);
}

TEST_F(Controls, MessageTexts) {
  // Walks the notes by number, so a note added between these two enumerators is checked too. The
  // reason texts further down have another shape: no indent and no line end.
  for (int i = static_cast<int>(FAILURE_NOTE::cleanup_needed); i <= static_cast<int>(FAILURE_NOTE::not_online); ++i) {
    SCOPED_TRACE(i);
    std::string t = note_text(static_cast<FAILURE_NOTE>(i));
    // ASSERT rather than EXPECT, since back() on an empty string is undefined.
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.substr(0, 3), "   ");
    EXPECT_EQ(t.back(), '\n');
  }
  EXPECT_EQ(note_text(FAILURE_NOTE::cleanup_needed),
            "   QUIRN will be notified that it needs to clean up the environment.\n"
            "         This is a temporary problem and so this job will be rescheduled for another time.\n");
  EXPECT_EQ(note_text(FAILURE_NOTE::session_locked),
            "   NOTE: VM session lock error encountered.\n"
            "               QUIRN will be notified that it needs to clean up the environment.\n"
            "               This might be a temporary problem and so this job will be rescheduled for "
            "another time.\n");
  EXPECT_THAT(note_text(FAILURE_NOTE::no_acceleration), HasSubstr("\n               This is a setting of this computer, not a fault of the job: "
                                                 "its owner can enable\n               VT-x (Intel) or AMD-V (AMD) in the "
                                                 "computer's BIOS, where the processor has it.\n"));
  EXPECT_THAT(note_text(FAILURE_NOTE::no_acceleration), Not(HasSubstr("report this issue")));
  EXPECT_THAT(note_text(FAILURE_NOTE::acceleration_disabled), HasSubstr("More information can be found here: http"));
  EXPECT_THAT(note_text(FAILURE_NOTE::acceleration_disabled), HasSubstr("\n               Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n"));
  EXPECT_EQ(note_text(FAILURE_NOTE::reason_cleanup), "VM environment needs to be cleaned up.");
  EXPECT_EQ(note_text(FAILURE_NOTE::reason_acceleration_taken), "Foreign VM Hypervisor locked hardware acceleration features.");
  EXPECT_EQ(note_text(FAILURE_NOTE::reason_no_memory), "VM Hypervisor was unable to allocate enough memory to start VM.");
  EXPECT_EQ(note_text(FAILURE_NOTE::reason_not_online), "VM Hypervisor failed to enter an online state in a timely fashion.");
  EXPECT_EQ(note_text(FAILURE_NOTE::none), "");
}

}  // namespace
