// vmcarrier-sim-clean: the leftovers of trials in the stand-in's home, listed
// and removed; a real VirtualBox's home is never touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "sim/vbox/sim_harness.h"

namespace vboxsim {
namespace {

// A guest that never finishes by itself, so the VM process is there until something ends it.
const char kIdle[] = "#!vboxsim-guest\nrepeat forever\n  sleep 1\nend\n";

class Clean : public SimTest {};

// One VM is started and the other only registered, so that the listing has to show both states and
// the removal has to deal with a live process as well as files.
TEST_F(Clean, ListsThenRemovesVmsAndTheirProcesses) {
  make_vm("quirn_0123456789abcdef", kIdle);
  make_vm("quirn_fedcba9876543210", kIdle);
  ASSERT_EQ(vbm("startvm \"quirn_0123456789abcdef\" --type headless").status, 0);
  int pid = vm_pid("quirn_0123456789abcdef");
  ASSERT_GT(pid, 0);

  RunResult list = sh("vmcarrier-sim-clean");
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_NE(list.out.find("\"quirn_0123456789abcdef\" {"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("}  running\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("}  registered\n"), std::string::npos) << list.out;
  // Ties the listed process to the pid read above, under the home the tool was run for.
  EXPECT_NE(list.out.find("VM processes of " + home + ":\n  " + std::to_string(pid) + " "), std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("vmcarrier-sim-clean --remove removes them."), std::string::npos) << list.out;
  EXPECT_TRUE(pid_alive(pid));  // listing changes nothing

  RunResult removed = sh("vmcarrier-sim-clean --remove");
  EXPECT_EQ(removed.status, 0) << removed.out;
  EXPECT_EQ(vbm("list vms").out, "");
  // The process may take a moment to go after the command returns, hence a wait and not a single
  // look.
  EXPECT_TRUE(wait_for([&] { return !pid_alive(pid); }));
  EXPECT_FALSE(exists(slot + "/quirn_0123456789abcdef"));
  RunResult again = sh("vmcarrier-sim-clean");
  EXPECT_EQ(again.out, "No VMs registered in " + home + ".\n");
}

TEST_F(Clean, ARealVirtualBoxHomeIsLeftAlone) {
  std::string real = root + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  write(real + "/VirtualBox.xml", "<VirtualBox/>");
  // The assignment applies to this one command, so the later calls run with the fixture's own
  // environment again.
  RunResult r = sh("VBOX_USER_HOME='" + real + "' vmcarrier-sim-clean --remove");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("is a real VirtualBox's home; nothing is changed there."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("VBoxManage unregistervm NAME --delete"), std::string::npos) << r.out;
  // The settings file must come through unchanged although --remove was given.
  EXPECT_EQ(read(real + "/VirtualBox.xml"), "<VirtualBox/>");
  EXPECT_EQ(sh("vmcarrier-sim-clean --bogus").status, 2);
  RunResult help = sh("vmcarrier-sim-clean --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("With a real VirtualBox"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace vboxsim
