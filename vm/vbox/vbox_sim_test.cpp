// The VM object against the VirtualBox stand-in, through the real process
// runner: a full job from creation to cleanup, and a hostile result name.
// Skipped when the stand-in programs are not built.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include "vm/vbox/vm_test_support.h"

using testing::HasSubstr;

namespace {

// Time moves with the program's sleeps, each of which lets the stand-in run
// for a moment of real time, so that waits of minutes take a few seconds.
struct STEPPING_CLOCK : FAKE_CLOCK {
  // A sleep of 10 takes 0.2 s of real time but moves the fake clock by the full 10; one of 0.05
  // really takes 0.05.
  void sleep(double s) override {
    real_sleep_seconds(std::min(s, 0.2));
    FAKE_CLOCK::sleep(s);
  }
};

// The clock, PATH and VBOX_USER_HOME are shared by the whole process, so SetUp replaces them and
// TearDown puts them back. client is declared before vm because the VM object is built on it and
// must go first.
struct StandIn : testing::Test {
  std::string bin = VMC_SIM_BIN_DIR;
  std::string old_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  std::string old_home = getenv("VBOX_USER_HOME") ? getenv("VBOX_USER_HOME") : "";
  std::unique_ptr<TEMP_SLOT> slot;
  std::string home;
  STEPPING_CLOCK clock;
  std::unique_ptr<FAKE_RUNTIME> client;
  std::unique_ptr<vboxmanage::VBOX_VM> vm;

  void SetUp() override {
    // A skip leaves SetUp here, but GoogleTest still calls TearDown, which is why that one must
    // cope with a null vm.
    if (access((bin + "/VBoxManage").c_str(), X_OK) != 0) GTEST_SKIP() << "stand-in not built in " << bin;
    slot = std::make_unique<TEMP_SLOT>();
    home = slot->dir + "/vbox-home";
    std::filesystem::create_directories(home);
    slot->write(home + "/vboxsim.conf", "time_scale 100\ntick 0.005\nversion 6.1.38r153438\n");
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    // The simulator's directory goes first, so a PATH search finds its VBoxManage before an
    // installed one, and the old entries still serve for other programs.
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    set_clock(&clock);
    client = std::make_unique<FAKE_RUNTIME>();
    snprintf(client->aid.project_dir, sizeof client->aid.project_dir, "%s/project", slot->dir.c_str());
    std::filesystem::create_directories(slot->dir + "/project/scratch");
    vm = std::make_unique<vboxmanage::VBOX_VM>(*client);
    vm->vm_master_name = "quirn_00112233aabbccdd";
    vm->vm_master_description = "result_1";
    vm->vm_cpu_count = "2";
    vm->image_filename = "vm_image.vdi";
    vm->job.os_name = "Linux26_64";
    vm->job.memory_size_mb = 512;
  }
  void TearDown() override {
    // A powered-off VM's process ends a moment after its log says so.
    double deadline = real_now_seconds() + 10;
    // Real time is used because the process ends by itself, while the fake clock moves only when
    // something sleeps on it.
    while (vm && vm->vm_pid > 0 && process_exists(vm->vm_pid) && real_now_seconds() < deadline) {
      real_sleep_seconds(0.01);
    }
    // A process that outlives the wait fails the test, and is then killed so that it does not
    // disturb the tests after it.
    if (vm && vm->vm_pid > 0 && process_exists(vm->vm_pid)) {
      ADD_FAILURE() << "VM process left running";
      kill(vm->vm_pid, SIGKILL);
    }
    // The VM object goes before the runtime it was given, and the global clock is reset before the
    // clock member is destroyed with the fixture.
    vm.reset();
    client.reset();
    set_clock(nullptr);
    setenv("PATH", old_path.c_str(), 1);
    if (old_home.empty()) {
      unsetenv("VBOX_USER_HOME");
    } else {
      setenv("VBOX_USER_HOME", old_home.c_str(), 1);
    }
    slot.reset();
  }
  // Polls the VM log until cond holds, with a deadline in real time.
  bool poll_until(const std::function<bool()>& cond) {
    double deadline = real_now_seconds() + 30;
    while (real_now_seconds() < deadline) {
      // cond is asked only after a poll that succeeded, so it judges a state just read; a failed
      // poll, as when there is no log yet, is simply tried again.
      if (vm->poll(false) == 0 && cond()) return true;
      real_sleep_seconds(0.01);
    }
    return false;
  }
  std::vector<std::string> replay() const {
    std::vector<std::string> lines;
    std::istringstream in(TEMP_SLOT::read("vbox_replay.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(StandIn, FullJobFromCreationToCleanup) {
  testing::internal::CaptureStderr();
  vm->job.enable_network = true;
  vm->job.enable_shared_directory = true;
  vm->job.enable_scratch_directory = true;
  vm->job.enable_floppyio = true;
  vm->job.pf_guest_port = 80;
  vm->floppy_image_filename = "vm_floppy.img";
  std::filesystem::create_directories("shared");
  // The disk image doubles as the simulated guest's script: it logs one line, then loops forever,
  // so the VM stays up until the test stops it.
  slot->write("vm_image.vdi", "#!vboxsim-guest\nguestlog job started\nnet 1500 300\nrepeat forever\n  sleep 10\nend\n");

  ASSERT_EQ(vm->initialize(), 0);
  EXPECT_EQ(vm->virtualbox_version_raw, "6.1.38");
  std::string message;
  EXPECT_TRUE(vm->is_system_ready(message)) << message;

  ASSERT_EQ(vm->run(false), 0);
  EXPECT_TRUE(vm->vm_pid_valid);
  EXPECT_GT(vm->vm_pid, 0);
  ASSERT_TRUE(poll_until([&] { return vm->state().online(); }));
  // Only the guest port was set above, so a positive host port here was chosen during the run.
  EXPECT_GT(vm->job.pf_host_port, 0);

  std::vector<std::string> r = replay();
  ASSERT_FALSE(r.empty());
  // A creation that was given up and tried again would show as a second createvm.
  EXPECT_EQ(std::count_if(r.begin(), r.end(), [](const std::string& l) { return l.find("createvm") != std::string::npos; }), 1);
  EXPECT_THAT(r, testing::Contains("VBoxManage -q startvm \"quirn_00112233aabbccdd\" --type headless"));

  ASSERT_EQ(vm->pause(), 0);
  ASSERT_TRUE(poll_until([&] { return vm->state().is(VM_CONDITION::paused); }));
  ASSERT_EQ(vm->resume(), 0);
  ASSERT_TRUE(poll_until([&] { return vm->state().online() && !vm->state().is(VM_CONDITION::paused); }));

  EXPECT_EQ(vm->set_network_access(false), 0);
  EXPECT_EQ(vm->set_cpu_usage(50), 0);
  EXPECT_EQ(vm->set_network_usage(500), 0);
  double sent = -1;
  EXPECT_EQ(vm->get_network_bytes_sent(sent), 0);
  EXPECT_GE(sent, 0);

  // The later checkpoint must take the place of the earlier: after 100.5 and 200 the listing holds
  // quirn_200 and no quirn_100.
  EXPECT_EQ(vm->create_snapshot(100.5), 0);
  EXPECT_EQ(vm->create_snapshot(200), 0);
  VBOX_COMMAND list("snapshot \"");
  // The literal parts carry the quotes, and val adds the name between them.
  list.val(vm->vm_name).lit("\" list ");
  std::string out;
  vm->tool.run(list, out, "list", false, false, false);
  EXPECT_THAT(out, HasSubstr("quirn_200"));
  EXPECT_THAT(out, testing::Not(HasSubstr("quirn_100")));

  // VirtualBox restores a snapshot only while the VM is not running, so stop comes first; start
  // then brings the same machine back.
  ASSERT_EQ(vm->stop(), 0);
  EXPECT_FALSE(vm->state().online());
  EXPECT_EQ(vm->restore_snapshot(), 0);
  ASSERT_EQ(vm->start(), 0);
  ASSERT_TRUE(poll_until([&] { return vm->state().online(); }));

  vm->cleanup();
  EXPECT_FALSE(vm->state().online());
  // Here -161 is the wanted answer: VirtualBox no longer knows the machine.
  EXPECT_EQ(vm->is_registered(), -161);
  std::string l = testing::internal::GetCapturedStderr();
  EXPECT_THAT(l, HasSubstr("Guest Log: job started"));
  // This also catches commands whose failure was logged but never reached a result checked above.
  EXPECT_THAT(l, testing::Not(HasSubstr("Error in ")));
  // stderr was captured from the start, so the log is seen only when SHOW_LOG asks for it.
  if (getenv("SHOW_LOG")) fprintf(stderr, "%s", l.c_str());
}

TEST_F(StandIn, ResultNameWithShellTextReachesVirtualBoxVerbatim) {
  testing::internal::CaptureStderr();
  // Inside double quotes a shell would still act on the quote that ends them, on the dollar form
  // and on the backquotes, and the last backslash would escape a closing quote.
  std::string hostile = "r\"; touch marker1; $(touch marker2) `touch marker3` 'x' \\";
  vm->vm_master_description = hostile;
  slot->write("vm_image.vdi", "idle system\n");
  ASSERT_EQ(vm->create_vm(), 0);
  VBOX_COMMAND show("showvminfo \"");
  show.val(vm->vm_name).lit("\" --machinereadable ");
  std::string out;
  ASSERT_EQ(vm->tool.run(show, out, "show", false, false, false), 0);
  EXPECT_THAT(out, HasSubstr("marker2) `touch marker3` 'x' "));
  // The touch commands name relative paths, so if a shell had run one, its marker would lie in the
  // working directory.
  for (const char* marker : {"marker1", "marker2", "marker3"}) {
    EXPECT_FALSE(std::filesystem::exists(marker)) << marker;
  }
  vm->deregister_vm(true);
  testing::internal::GetCapturedStderr();
}

}  // namespace

namespace {

// Each way of building a VM, as the stand-in's VBoxManage takes its commands.
TEST_F(StandIn, EveryCreationBranchIsAccepted) {
  // settings are lines added to the simulator's configuration, configure changes the new VM object
  // after initialize, and result is what create_vm must return. The case refused once expects 0,
  // so creation has to get past that refusal.
  struct CASE {
    const char* what;
    const char* settings;
    std::function<void(vboxmanage::VBOX_VM&)> configure;
    int result;
  };
  std::vector<CASE> cases = {
      {"ISO contextualization with cache disk and guest additions", "", [](vboxmanage::VBOX_VM& v) {
         v.job.enable_isocontextualization = true;
         v.job.enable_cache_disk = true;
         v.job.vm_disk_controller_type = "ide";
         v.job.vm_disk_controller_model = "PIIX4";
         v.job.boot_iso = true;
         v.iso_image_filename = "vm_isocontext.iso";
         v.cache_disk_filename = "vm_cache.vdi";
         v.virtualbox_guest_additions = std::filesystem::current_path().string() + "/additions.iso";
       }, 0},
      {"bridged networking", "bridgedif eth7\n", [](vboxmanage::VBOX_VM& v) {
         v.job.network_bridged_mode = true;
         v.job.enable_network = true;
       }, 0},
      {"remote desktop", "extpack oracle\n", [](vboxmanage::VBOX_VM& v) {
         // configure runs after initialize, so this replaces the version found there and the case
         // does not depend on what the simulator reports.
         v.virtualbox_version_raw = "6.1.38";
         v.job.enable_remotedesktop = true;
       }, 0},
      {"multi-attach parent", "", [](vboxmanage::VBOX_VM& v) {
         v.job.multiattach_vdi_file = "parent.vdi";
       }, 0},
      {"multi-attach refused once",
       "fault storageattach \"*--mtype multiattach*\" 1 error VBoxManage: error: Cannot attach medium "
       "'/p.vdi' {x}: the media type 'MultiAttach' can only be attached to machines that were created "
       "with VirtualBox 4.0 or later\\nVBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE "
       "(0x80bb0007), component SessionMachine, interface IMachine\n",
       [](vboxmanage::VBOX_VM& v) { v.job.multiattach_vdi_file = "parent.vdi"; }, 0},
      {"64-bit guest without acceleration", "", [this](vboxmanage::VBOX_VM&) {
         // This overwrites the "fpu vmx" set before configure, so the host shows no vmx for the
         // 64-bit Linux26_64 guest and create_vm answers -178.
         snprintf(client->aid.host_info.p_features, sizeof client->aid.host_info.p_features, "fpu sse2");
       }, -178},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    // The configuration is written anew for each case, so a fault or setting of one does not reach
    // the next.
    slot->write(home + "/vboxsim.conf", std::string("time_scale 100\ntick 0.005\n") + c.settings);
    slot->write("vm_image.vdi", "idle system\n");
    slot->write("vm_isocontext.iso", "iso\n");
    slot->write("vm_cache.vdi", "cache\n");
    slot->write("additions.iso", "additions\n");
    // The parent disk goes into the project directory that client names, while the other images
    // lie in the slot itself.
    slot->write("project/parent.vdi", "parent system\n");
    vm = std::make_unique<vboxmanage::VBOX_VM>(*client);
    vm->vm_master_name = "quirn_00112233aabbccdd";
    vm->vm_cpu_count = "2";
    vm->image_filename = "vm_image.vdi";
    vm->job.os_name = "Linux26_64";
    vm->job.memory_size_mb = 512;
    // client is shared by the cases, so its processor features are set again before each.
    snprintf(client->aid.host_info.p_features, sizeof client->aid.host_info.p_features, "fpu vmx");
    ASSERT_EQ(vm->initialize(), 0);
    c.configure(*vm);
    int r = vm->create_vm();
    std::string l = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result) << l;
    if (c.result == 0) {
      EXPECT_EQ(vm->is_registered(), 0);
      EXPECT_EQ(l.find("Error in "), std::string::npos) << l;
    }
    testing::internal::CaptureStderr();
    // This runs after the refused case too, and the check below shows that no case leaves a
    // machine registered.
    vm->deregister_vm(true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(vm->is_registered(), -161);
    std::filesystem::remove("vbox_replay.txt");
  }
}

TEST_F(StandIn, RunReregistersALeftOverFolderAndRemovesAStaleVm) {
  testing::internal::CaptureStderr();
  slot->write("vm_image.vdi", "idle system\n");
  ASSERT_EQ(vm->initialize(), 0);
  ASSERT_EQ(vm->create_vm(), 0);

  // The VM folder stays in the slot while VirtualBox forgets the machine.
  VBOX_COMMAND forget("unregistervm \"");
  // Without --delete, unregistervm drops the registration and leaves the machine's files in place.
  forget.val(vm->vm_name).lit("\" ");
  std::string out;
  ASSERT_EQ(vm->tool.run(forget, out, "forget", true, false, false), 0) << out;
  vm->register_only = true;
  // For a register-only run -108 is the expected end, not a failed registration, as the next check
  // shows.
  EXPECT_EQ(vm->run(false), -108);
  EXPECT_EQ(vm->is_registered(), 0);
  EXPECT_THAT(TEMP_SLOT::read("vbox_replay.txt"), HasSubstr("registervm "));

  // A machine of another name holding the job's disk is removed first.
  vm->vm_master_name = "quirn_ffeeddccbbaa9988";
  // The image is still attached to the machine under the old name, so this run has to remove that
  // machine before it can create its own.
  int r = vm->run(false);
  std::string l = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, -108) << l;
  EXPECT_THAT(l, HasSubstr("Create VM. (quirn_ffeeddccbbaa9988"));
  // The job's disk survives the stale VM's removal.
  EXPECT_EQ(TEMP_SLOT::read("vm_image.vdi"), "idle system\n");
  EXPECT_EQ(vm->is_registered(), 0);
  // is_registered goes by this name, so the old one is put back for a moment to show that its
  // machine is gone.
  vm->vm_master_name = "quirn_00112233aabbccdd";
  EXPECT_EQ(vm->is_registered(), -161);
  vm->vm_master_name = "quirn_ffeeddccbbaa9988";
  // Both names must mean the machine that is left, so that deregister_vm removes that one.
  vm->vm_name = vm->vm_master_name;
  testing::internal::CaptureStderr();
  vm->deregister_vm(true);
  testing::internal::GetCapturedStderr();
}

}  // namespace
