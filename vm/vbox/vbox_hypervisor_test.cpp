// VirtualBox behind the supervisor's interface: the setup reaching the VM
// object, the logs' facts in one look, results as causes.
#include "vm/vbox/vbox_hypervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "vm/vbox/vm_test_support.h"

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

struct VboxHypervisor : VM_TEST {
  VBOX_HYPERVISOR hv{vm};
};

TEST_F(VboxHypervisor, PrepareGivesTheVmItsNamesCpusMemoryAndPorts) {
  HV_SETUP setup;
  setup.job.enable_floppyio = true;
  setup.job.memory_size_mb = 512;
  setup.job.pf_host_port = 8080;
  snprintf(setup.aid.result_name, sizeof setup.aid.result_name, "%s", "job_result_0");
  setup.aid.ncpus = 8;
  setup.aid.slot = 5;
  setup.nthreads = 40;
  setup.memory_mb = 2048;
  setup.vm_image_number = 2;
  setup.register_only = true;
  setup.headless = false;
  setup.remote_desktop_port = 3390;
  setup.tool_time_limit = 90;
  hv.prepare(setup);
  EXPECT_EQ(vm.vm_master_name, hv.vm_name_of(setup.aid, false));
  EXPECT_EQ(vm.vm_master_description, "job_result_0");
  EXPECT_EQ(vm.image_filename, "vm_image_2.vdi");
  EXPECT_EQ(vm.floppy_image_filename, "vm_floppy_5.img");
  // VirtualBox's limit of 32 processors lowers the threads too.
  EXPECT_EQ(vm.vm_cpu_count, "32");
  EXPECT_EQ(setup.nthreads, 32);
  EXPECT_THAT(log(), HasSubstr("only allows up to 32 processors"));
  EXPECT_EQ(vm.job.memory_size_mb, 2048);
  EXPECT_TRUE(vm.register_only);
  EXPECT_FALSE(vm.headless);
  EXPECT_EQ(hv.remote_desktop_port(), 3390);
  EXPECT_EQ(hv.web_port(), 8080);
  EXPECT_EQ(vm.tool.limits().query, 90);

  HV_SETUP alone;
  alone.standalone = true;
  alone.nthreads = 2;
  hv.prepare(alone);
  EXPECT_EQ(vm.vm_master_name, "quirn_standalone");
  EXPECT_EQ(vm.vm_master_description, "standalone");
  EXPECT_EQ(vm.image_filename, "vm_image.vdi");
  EXPECT_EQ(vm.vm_cpu_count, "2");
  EXPECT_EQ(vm.job.memory_size_mb, alone.job.memory_size_mb);  // the job's own
}

// One look says what the log says: VirtualBox's failures, not the guest's
// lines that quote them, and the guest's own out-of-memory exit.
TEST_F(VboxHypervisor, OneLookGathersTheLogsFacts) {
  struct {
    const char* line;
    bool host_oom, guest_oom, disabled, unsupported, in_use;
  } cases[] = {
      {"Console: Machine state changed to 'Running'", 0, 0, 0, 0, 0},
      {"VMSetError: VERR_EM_NO_MEMORY", 1, 0, 0, 0, 0},
      {"VMMDev: Guest Log: VERR_NO_MEMORY", 0, 0, 0, 0, 0},
      {"VMMDev: Guest Log: EXIT_OUT_OF_MEMORY", 0, 1, 0, 0, 0},
      {"Power up failed (vrc=VERR_SVM_DISABLED, rc=E_FAIL (0X80004005))", 0, 0, 1, 0, 0},
      {"Power up failed (vrc=VERR_VMX_NO_VMX, rc=E_FAIL (0X80004005))", 0, 0, 0, 1, 0},
      {"Power up failed (vrc=VERR_SVM_IN_USE, rc=E_FAIL (0X80004005))", 0, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    vm.vm_log_position = 0;
    vm.vm_log.clear();
    slot.write(vm_log_file(), std::string("00:00:00.1 Console: Machine state changed to 'Running'\n00:00:00.2 ") +
                                  c.line + "\n");
    VM_OBSERVATION o = hv.observe(false);
    EXPECT_TRUE(o.looked);
    EXPECT_EQ(o.state.condition, VM_CONDITION::running);
    EXPECT_EQ(o.host_out_of_memory, c.host_oom);
    EXPECT_EQ(o.guest_out_of_memory, c.guest_oom);
    EXPECT_EQ(o.acceleration_disabled, c.disabled);
    EXPECT_EQ(o.acceleration_unsupported, c.unsupported);
    EXPECT_EQ(o.acceleration_in_use, c.in_use);
    // A second look at the same log finds the same.
    VM_OBSERVATION again = hv.observe(false);
    EXPECT_EQ(again.host_out_of_memory, c.host_oom);
    EXPECT_EQ(again.guest_out_of_memory, c.guest_oom);
  }
}

TEST_F(VboxHypervisor, ALookThatFailsKeepsTheStateAndSaysWhy) {
  set_vm_condition(VM_CONDITION::running);
  VM_OBSERVATION o = hv.observe(false);  // no log to read
  EXPECT_FALSE(o.looked);
  EXPECT_EQ(o.code, -148);
  EXPECT_EQ(o.state.condition, VM_CONDITION::running);
}

TEST_F(VboxHypervisor, PauseAndResumeAsCausesAndWhoPaused) {
  set_vm_condition(VM_CONDITION::running);
  set_vm_condition(VM_CONDITION::running);
  EXPECT_FALSE(hv.pause().failed());
  EXPECT_EQ(hv.state().condition, VM_CONDITION::paused);
  slot.write(vm_log_file(), "00:00:00.1 Console: Machine state changed to 'Paused'\n");
  EXPECT_TRUE(hv.observe(false).paused_by_us);
  EXPECT_FALSE(hv.resume().failed());
  vbox.on("controlvm", "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
  HV_RESULT r = hv.pause();
  EXPECT_EQ(r.cause, HV_CAUSE::session_locked);
  EXPECT_EQ(r.code, static_cast<int>(0x80BB0007u));
}

TEST_F(VboxHypervisor, ThrottlesAndNetworkCounts) {
  hv.set_throttles(50, -1);
  hv.set_throttles(100, 4);
  std::string n = vm.vm_master_name;
  EXPECT_THAT(vbox.commands(), ElementsAre("controlvm " + n + " cpuexecutioncap 50", "controlvm " + n +
                                           " cpuexecutioncap 100", "bandwidthctl " + n + " set " + n +
                                           "_net --limit 4K"));
  vbox.rules.clear();
  vbox.on("TransmitBytes", "c=\"100\" c=\"20\"\n");
  vbox.on("ReceiveBytes", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  double sent = 1, received = 2;
  EXPECT_FALSE(hv.network_bytes(sent, received));
  EXPECT_EQ(sent, 120);
  EXPECT_EQ(received, 2);  // unread: as it was
}

// The client hears of the VM process only while it may be the VM's: not
// once it is known to have ended, nor when it is another program's.
TEST_F(VboxHypervisor, ThePidForTheClientIsNoneOnceTheProcessIsKnownGone) {
  EXPECT_EQ(hv.pid(), 0);
  vm.vm_pid = 4242;
  vm.vm_process.pid = 4242;
  EXPECT_EQ(hv.pid(), 4242);
  vm.vm_process.ended = true;
  EXPECT_EQ(hv.pid(), 0);
  vm.vm_process.pid = 0;  // the handle is not this pid's
  EXPECT_EQ(hv.pid(), 4242);
}

}  // namespace
