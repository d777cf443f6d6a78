/*
 * Checks the defaults of a freshly made VM object, then, through the shared VM_TEST fixture, how
 * the slot directory is found and which two conditions a floppy read or write needs.
 */
#include "vm/vbox_base.h"

#include <gtest/gtest.h>

#include "floppyio/floppyio.h"
#include "vm/vbox/vm_test_support.h"

namespace {

TEST(VboxObject, FreshObjectDefaults) {
  FAKE_RUNTIME client;
  vboxmanage::VBOX_VM vm(client);
  EXPECT_TRUE(vm.headless);
  EXPECT_EQ(vm.state(), VM_STATE());
  EXPECT_FALSE(vm.network_suspended || vm.vm_pid_valid || vm.register_only);
  EXPECT_EQ(vm.vm_pid, 0);
  EXPECT_EQ(vm.vm_log_position, 0);
  EXPECT_EQ(vm.rd_host_port, 0);
  EXPECT_EQ(vm.vm_cpu_time, 0);
  EXPECT_EQ(vm.floppy, nullptr);
  EXPECT_EQ(vm.job.vm_disk_controller_type, "sata");
}

using VboxBase = VM_TEST;

TEST_F(VboxBase, SlotDirectoryIsTheWorkingDirectory) {
  std::string dir;
  EXPECT_TRUE(vm.get_slot_directory(dir));
  EXPECT_EQ(std::filesystem::path(dir), std::filesystem::current_path());

  // A slot deeper than 255 characters is still named whole.
  std::string deep = std::string(120, 'a') + "/" + std::string(120, 'b') + "/" + std::string(120, 'c');
  // Each name keeps under the usual 255-character limit for one path component, while the three
  // with their slashes add 362 characters to the path.
  std::filesystem::create_directories(deep);
  std::filesystem::current_path(deep);
  EXPECT_TRUE(vm.get_slot_directory(dir));
  EXPECT_EQ(dir, slot.dir + "/" + deep);
  // The working directory belongs to the whole process, so it is put back for whatever runs next.
  std::filesystem::current_path(slot.dir);
}

TEST_F(VboxBase, FloppyAccessNeedsTheJobFlagAndTheChannel) {
  std::string data = "unchanged";
  EXPECT_EQ(vm.read_floppy(data), 1);
  EXPECT_EQ(vm.write_floppy("x"), 1);
  vm.floppy.reset(new FloppyIONS::FloppyIO("vm_floppy.img", 0));
  EXPECT_EQ(vm.read_floppy(data), 1);  // job does not enable it
  EXPECT_EQ(vm.write_floppy("x"), 1);
  EXPECT_EQ(data, "unchanged");
  vm.job.enable_floppyio = true;
  EXPECT_EQ(vm.write_floppy("hello guest"), 0);
  EXPECT_EQ(vm.read_floppy(data), 0);
  EXPECT_NE(data, "unchanged");
}

}  // namespace
