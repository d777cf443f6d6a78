/*
 * Runs the factory once for each job file in a table, in a temporary directory of its own, and
 * tells by dynamic type which hypervisor came back.
 */
#include "vm/vm_object.h"

#include <memory>

#include <gtest/gtest.h>

#include "lib/testing/temp_dir.h"
#include "vm/qemu/qemu_vm.h"
#include "vm/vbox/vbox_hypervisor.h"

namespace {

// The job file in the working directory (the slot) chooses the hypervisor.
TEST(VmObject, TheJobFileChoosesTheHypervisor) {
  struct CASE {
    const char* job;  // nullptr: no job file
    // The refusing hypervisor derives from VBOX_HYPERVISOR, so the xen row expects vbox as well as
    // refused; only its find sets it apart.
    bool qemu, vbox, refused;
  } cases[] = {
      {nullptr, false, true, false},
      {"<vbox_job><os_name>Linux26</os_name></vbox_job>", false, true, false},
      {"<vbox_job><hypervisor>virtualbox</hypervisor></vbox_job>", false, true, false},
      {"<vbox_job><hypervisor>qemu</hypervisor></vbox_job>", true, false, false},
      {"<vbox_job><hypervisor>xen</hypervisor></vbox_job>", false, true, true},
  };
  for (const CASE& c : cases) {
    // Must be entered before the factory is called, which reads the job file from the working
    // directory.
    SCOPED_TEMP_DIR slot("vmc_vm_object_", SCOPED_TEMP_DIR::ENTER);
    if (c.job) write_file(slot.file("vbox_job.xml"), c.job);
    std::unique_ptr<HYPERVISOR> hv(new_hypervisor(quirn_runtime_port()));
    const char* what = c.job ? c.job : "no job file";
    EXPECT_EQ(dynamic_cast<QEMU_VM*>(hv.get()) != nullptr, c.qemu) << what;
    EXPECT_EQ(dynamic_cast<VBOX_HYPERVISOR*>(hv.get()) != nullptr, c.vbox) << what;
    if (c.refused) {
      std::string display;
      HV_RESULT r = hv->find(display);
      EXPECT_EQ(r.cause, HV_CAUSE::other) << what;
      EXPECT_EQ(r.code, -178) << what;
    }
  }
}

}  // namespace
