/*
 * Pins down the CPU count, the VM and media names, and the refused versions. The CPU and version
 * tests walk tables of inputs and expected results; the naming test fills two VM objects on one
 * fake runtime, first as a client job and then standalone.
 */
#include <cstdio>

#include "gtest/gtest.h"
#include "vm/vbox/choices.h"
#include "vm/vbox/vbox_vm.h"
#include "vm/vbox/vm_test_support.h"

TEST(ChooseCpuCount, Table) {
  struct Case {
    double ncpus, nthreads;
    const char* count;
  } cases[] = {{8, 40, "32"}, {8, 2.5, "3"}, {6, 0, "6"}, {40, 0, "40"}, {1, 0, "1"}, {0, 0, "1"}, {1, 1, "1"},
               {1, 4, "4"}, {1e300, 0, "2147483647"}};
  for (const Case& c : cases) {
    // choose_cpu_count may lower its second argument, so it gets a copy and the const table row
    // stays intact for the failure message.
    double n = c.nthreads;
    EXPECT_EQ(choose_cpu_count(c.ncpus, n), c.count) << c.ncpus << " " << c.nthreads;
  }
}

TEST(ChooseVmNames, ClientAndStandalone) {
  APP_INIT_DATA aid;
  snprintf(aid.result_name, sizeof aid.result_name, "%s", "r1");
  aid.slot = 5;
  FAKE_RUNTIME client;
  vboxmanage::VBOX_VM vm(client);
  vm.job.enable_floppyio = vm.job.enable_cache_disk = vm.job.enable_isocontextualization = true;
  choose_vm_names(vm, aid, false, 3);
  EXPECT_EQ(vm.image_filename, "vm_image_3.vdi");
  EXPECT_EQ(vm.floppy_image_filename, "vm_floppy_5.img");
  EXPECT_EQ(vm.cache_disk_filename, "vm_cache.vdi");
  EXPECT_EQ(vm.iso_image_filename, "vm_isocontext.iso");
  // The prefix quirn_ has 6 characters and the cut MD5 text 16, which makes 22.
  EXPECT_EQ(vm.vm_master_name.size(), 22u);
  // A fresh object, so no name set for the client job can carry over.
  vboxmanage::VBOX_VM alone(client);
  alone.job.enable_floppyio = true;
  // The image number 3 is passed again to show that standalone mode ignores it.
  choose_vm_names(alone, aid, true, 3);
  EXPECT_EQ(alone.vm_master_name, "quirn_standalone");
  EXPECT_EQ(alone.vm_master_description, "standalone");
  EXPECT_EQ(alone.image_filename, "vm_image.vdi");
  EXPECT_EQ(alone.floppy_image_filename, "vm_floppy.img");
}

TEST(VersionRefused, TheBrokenReleasesOnly) {
  struct Case {
    const char* version;
    bool refused;
  } cases[] = {{"4.2.6r82870", true}, {"4.2.18", true}, {"4.3.0", true}, {"4.2.60", true},
               {"7.0.14r161095", false}, {"", false}};
  FAKE_RUNTIME client;
  for (const Case& c : cases) {
    vboxmanage::VBOX_VM vm(client);
    vm.virtualbox_version_raw = c.version;
    // Declared inside the loop because an accepted version leaves both strings untouched, and the
    // check below expects an empty reason then.
    std::string log_text, reason;
    EXPECT_EQ(version_refused(vm, log_text, reason), c.refused) << c.version;
    EXPECT_EQ(reason, c.refused ? "Incompatible version of VirtualBox detected; please upgrade." : "") << c.version;
  }
}
