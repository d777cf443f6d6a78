// The QEMU backend: its start plan and its readings of QEMU's answers from
// recorded texts, and the whole life of a VM on real QEMU under TCG with the
// test guest (skipped where QEMU or the guest's packages are not to be had).
#include "vm/qemu/qemu_vm.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "lib/fs.h"
#include "lib/proc.h"
#include "lib/testing/temp_dir.h"
#include "vm/qemu/qemu_process.h"
#include "vm/qemu/test_guest.h"

namespace {

// Whether process pid has path open, by its descriptors' links in /proc
// (looking takes no lock on the file).
bool has_file_open(int pid, const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  std::string want = real;
  free(real);
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    char link[4096];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, static_cast<size_t>(n)) == want) found = true;
  }
  closedir(d);
  return found;
}

QEMU_VM_INPUT input_for(const std::string& slot) {
  QEMU_VM_INPUT in;
  in.slot = slot;
  in.job.hypervisor = "qemu";
  in.job.qemu_disk_image = "job.tar";
  in.job.qemu_disk_format = "raw";
  in.job.qemu_kernel = "vmlinux";
  in.job.qemu_initrd = "initramfs.cpio";
  in.job.qemu_kernel_append = "console=ttyS0 quiet";
  in.job.enable_shared_directory = true;
  in.accel = choose_qemu_accel("tcg", false, false);
  return in;
}

bool has(const std::vector<std::string>& argv, const std::string& word) {
  for (const std::string& a : argv) {
    if (a == word) return true;
  }
  return false;
}

TEST(QemuStartPlan, TheJobsFilesAndChoicesOnQemusCommandLine) {
  SCOPED_TEMP_DIR slot("vmc_qemu_plan_");
  write_file(slot.file("base.qcow2"), "");
  QEMU_VM_INPUT in = input_for(slot.path());
  in.job.qemu_disk_image = "base.qcow2";
  in.job.qemu_disk_format = "qcow2";
  in.job.enable_network = true;
  in.job.pf_guest_port = 80;
  in.job.pf_host_port = 5000;
  in.job.port_forward.push_back({6000, 22, false, 0});
  QEMU_START_PLAN plan;
  ASSERT_EQ(qemu_start_plan(in, "quirn_x", 512, 2, "", "", false, plan), 0) << plan.why;
  EXPECT_EQ(plan.base_image, slot.file("base.qcow2"));
  EXPECT_EQ(plan.create_overlay,
            (std::vector<std::string>{"qemu-img", "create", "-q", "-f", "qcow2", "-b", slot.file("base.qcow2"), "-F",
                                      "qcow2", slot.file(qemu_overlay_filename)}));
  const std::vector<std::string>& argv = plan.command_line;
  EXPECT_TRUE(has(argv, "q35,accel=tcg"));
  EXPECT_TRUE(has(argv, "512"));
  EXPECT_TRUE(has(argv, "user,id=net0,hostfwd=tcp:127.0.0.1:5000-:80,hostfwd=tcp:127.0.0.1:6000-:22"));
  EXPECT_TRUE(has(argv, "virtio-9p-pci,fsdev=shared,mount_tag=shared"));
  EXPECT_TRUE(has(argv, "panic=pause"));
  EXPECT_EQ(plan.qmp_steps, (std::vector<std::string>{"qmp_capabilities", "query-kvm", "query-status"}));

  // A restart: the overlay is there, the state comes in and goes on.
  write_file(slot.file(qemu_overlay_filename), "");
  ASSERT_EQ(qemu_start_plan(in, "quirn_x", 512, 2, "", "", true, plan), 0);
  EXPECT_TRUE(plan.create_overlay.empty());
  EXPECT_TRUE(has(plan.command_line, "fd:3"));
  EXPECT_TRUE(has(plan.qmp_steps, "cont"));
  ASSERT_EQ(qemu_start_plan(in, "quirn_x", 512, 2, "", "quirn_120", false, plan), 0);
  EXPECT_TRUE(has(plan.command_line, "-loadvm"));
  EXPECT_TRUE(has(plan.command_line, "quirn_120"));
}

TEST(QemuStartPlan, AJobNamesFilesOfItsSlotOnly) {
  SCOPED_TEMP_DIR slot("vmc_qemu_plan_");
  struct CASE {
    const char* what;
    std::function<void(VBOX_JOB&)> edit;
    const char* why;
  } cases[] = {
      {"a path for the disk", [](VBOX_JOB& j) { j.qemu_disk_image = "/etc/shadow"; }, "qemu_disk_image"},
      {"the parent folder", [](VBOX_JOB& j) { j.qemu_disk_image = "../other/disk.qcow2"; }, "qemu_disk_image"},
      {"a path for the kernel", [](VBOX_JOB& j) { j.qemu_kernel = "/boot/vmlinuz"; }, "qemu_kernel"},
      {"an initrd elsewhere", [](VBOX_JOB& j) { j.qemu_initrd = ".."; }, "qemu_initrd"},
      {"another format", [](VBOX_JOB& j) { j.qemu_disk_format = "vmdk"; }, "neither qcow2 nor raw"},
      {"options without a kernel",
       [](VBOX_JOB& j) {
         j.qemu_kernel.clear();
         j.qemu_initrd.clear();
       },
       "QEMU can't run this VM"},
  };
  for (const CASE& c : cases) {
    QEMU_VM_INPUT in = input_for(slot.path());
    c.edit(in.job);
    QEMU_START_PLAN plan;
    EXPECT_EQ(qemu_start_plan(in, "quirn_x", 256, 1, "", "", false, plan), -178) << c.what;
    EXPECT_NE(plan.why.find(c.why), std::string::npos) << c.what << ": " << plan.why;
    EXPECT_TRUE(plan.command_line.empty()) << c.what;
  }
}

// QEMU 7.2's answers, as recorded.
const char kImageInfo[] =
    "{\"virtual-size\": 10240, \"filename\": \"qemu_overlay.qcow2\", \"format\": \"qcow2\", \"snapshots\": ["
    "{\"icount\": 0, \"vm-clock-nsec\": 2950429478, \"name\": \"quirn_60\", \"date-sec\": 1799080561, "
    "\"id\": \"1\", \"vm-state-size\": 233834496},"
    "{\"name\": \"before-update\", \"id\": \"2\"},"
    "{\"name\": \"quirn_660\", \"id\": \"3\", \"vm-state-size\": 233834496}]}";
const char kQueryBlock[] =
    "[{\"device\": \"\", \"qdev\": \"/machine/peripheral-anon/device[0]/virtio-backend\", \"inserted\": "
    "{\"image\": {\"filename\": \"qemu_overlay.qcow2\", \"format\": \"qcow2\", \"snapshots\": ["
    "{\"name\": \"quirn_60\", \"id\": \"1\"}, {\"name\": \"mine\", \"id\": \"2\"}, {\"name\": \"quirn_660\", "
    "\"id\": \"3\"}]}}}, {\"device\": \"floppy0\", \"removable\": true}]";

TEST(QemuAnswers, TheCheckpointsSnapshotsAmongOthers) {
  JSON_VALUE info, blocks;
  ASSERT_EQ(parse_json(kImageInfo, info), 0);
  EXPECT_EQ(last_checkpoint_snapshot(info), "quirn_660");
  ASSERT_EQ(parse_json(kQueryBlock, blocks), 0);
  EXPECT_EQ(checkpoint_snapshots(blocks), (std::vector<std::string>{"quirn_60", "quirn_660"}));
  JSON_VALUE none;
  ASSERT_EQ(parse_json("{\"format\": \"qcow2\"}", none), 0);
  EXPECT_EQ(last_checkpoint_snapshot(none), "");
}

TEST(QemuAnswers, WhatAFailedStartSays) {
  struct CASE {
    const char* output;
    bool memory, unsupported, in_use;
  } cases[] = {
      {"qemu-system-x86_64: cannot set up guest memory 'pc.ram': Cannot allocate memory\n", true, false, false},
      {"Could not access KVM kernel module: No such file or directory\nqemu-system-x86_64: -machine "
       "q35,accel=kvm: failed to initialize kvm: No such file or directory\n",
       false, true, false},
      {"ioctl(KVM_CREATE_VM) failed: 16 Device or resource busy\nqemu-system-x86_64: -machine q35,accel=kvm: "
       "failed to initialize kvm: Device or resource busy\n",
       false, false, true},
      {"qemu-system-x86_64: -drive file=x: Could not open 'x': No such file or directory\n", false, false, false},
  };
  for (const CASE& c : cases) {
    QEMU_FAILURE_FACTS f = qemu_failure_facts(c.output);
    EXPECT_EQ(f.no_memory, c.memory) << c.output;
    EXPECT_EQ(f.acceleration_unsupported, c.unsupported) << c.output;
    EXPECT_EQ(f.acceleration_in_use, c.in_use) << c.output;
  }
  EXPECT_TRUE(console_shows_guest_out_of_memory(
      "[    3.1] Kernel panic - not syncing: Out of memory and no killable processes...\n"));
  EXPECT_FALSE(console_shows_guest_out_of_memory("[    3.1] Kernel panic - not syncing: sysrq triggered crash\n"));
}

// The whole life of a VM on real QEMU: one VM through the cases that can
// share it, a fresh one where a case needs its own start.
class QemuVm : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = test_guest_missing();
    if (!skip_.empty()) return;
    std::string output;
    int r = build_test_guest(VMC_SOURCE_DIR, VMC_QEMU_GUEST_CACHE, guest_, output);
    if (r == 2) skip_ = "the guest's kernel package can't be downloaded: " + output;
    if (r == 1) build_error_ = output;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(build_error_, "") << "build-guest failed";
    ASSERT_TRUE(slot_.ok());
  }

  // A QEMU outlives its backend by design: one that a failed case left is
  // ended here, by the pid file, so that none runs on past the test.
  void TearDown() override {
    int pid = 0;
    long long start = 0;
    std::optional<std::string> text = read_file(slot_.file(qemu_pid_filename));
    if (text && parse_qemu_pid_file(*text, pid, start) && process_start_time(pid) == start) kill_child(pid);
  }

  // The slot of a job: its disk (a tar of the job script), the guest's
  // kernel and initramfs as the client's links, the shared folder.
  std::unique_ptr<QEMU_VM> make_vm(const std::string& job, const std::function<void(VBOX_JOB&)>& edit = {}) {
    std::string made = make_job_disk(slot_.path(), job, "");
    EXPECT_EQ(made, "");
    // The disk helper's overlay is not the backend's.
    unlink(slot_.file("overlay.qcow2").c_str());
    symlink(guest_.kernel.c_str(), slot_.file("vmlinux").c_str());
    symlink(guest_.initrd.c_str(), slot_.file("initramfs.cpio").c_str());
    mkdir(slot_.file("shared").c_str(), 0755);
    return vm_of_slot(edit);
  }

  std::unique_ptr<QEMU_VM> vm_of_slot(const std::function<void(VBOX_JOB&)>& edit = {}, double patience = 60) {
    QEMU_VM_INPUT in = input_for(slot_.path());
    in.mounted_folder_patience = patience;
    if (edit) edit(in.job);
    auto vm = std::make_unique<QEMU_VM>(in);
    HV_SETUP setup;
    setup.job = in.job;
    setup.standalone = true;
    setup.memory_mb = 256;
    vm->prepare(setup);
    return vm;
  }

  long shared_number(const char* name) {
    std::optional<std::string> text = read_file(slot_.file(std::string("shared/") + name));
    return text && !text->empty() ? strtol(text->c_str(), nullptr, 10) : -1;
  }

  // The condition after looks 20 ms of the backend's idle apart until it
  // is c, at most timeout s.
  bool observed(QEMU_VM& vm, VM_CONDITION c, double timeout) {
    double deadline = real_monotonic_seconds() + timeout;
    for (;;) {
      if (vm.observe(false).state.condition == c) return true;
      if (real_monotonic_seconds() > deadline) return false;
      vm.idle(0.02);
    }
  }

  std::string console() { return read_file(slot_.file(qemu_console_filename)).value_or("(no console)"); }

  static std::string skip_, build_error_;
  static TEST_GUEST guest_;
  SCOPED_TEMP_DIR slot_{"vmc_qemu_vm_"};
};
std::string QemuVm::skip_, QemuVm::build_error_;
TEST_GUEST QemuVm::guest_;

const char kCountingJob[] =
    "( while :; do :; done ) &\n"
    "i=0\nwhile :; do i=$((i+1)); vmc-shared write step $i; sleep 0.3; done\n";

// Start, pause, resume, checkpoint, a killed QEMU, a restore, a save and
// the start that resumes it, removal: one guest throughout.
TEST_F(QemuVm, ALifeFromStartToRemoval) {
  // With the floppy channel, whose image is attached read-only: a
  // writable one would block every checkpoint.
  std::unique_ptr<QEMU_VM> vm = make_vm(kCountingJob, [](VBOX_JOB& j) { j.enable_floppyio = true; });
  HV_RESULT r = vm->start(false);
  ASSERT_FALSE(r.failed()) << r.code << read_file(vm->slot_file(qemu_output_filename)).value_or("");
  int pid = vm->pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(vm->start_began_vm());
  EXPECT_EQ(read_file(vm->slot_file(qemu_pid_filename)).value_or(""),
            qemu_pid_file_text(pid, process_start_time(pid)));
  VM_OBSERVATION o = vm->observe(false);
  EXPECT_EQ(o.state.condition, VM_CONDITION::running);
  EXPECT_TRUE(o.state.ran_since_start);
  ASSERT_TRUE(poll_until(120, [&] { return shared_number("step") >= 2; })) << console();
  std::string floppy = vm->slot_file(vm->floppy_image().c_str());
  ASSERT_EQ(vm->floppy_image(), "vm_floppy.img");
  vm->write_floppy("init data for the guest");
  EXPECT_NE(read_file(floppy).value_or("").find("init data for the guest"), std::string::npos);

  // Low priority reaches QEMU's process.
  vm->set_low_priority(true);
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(pid)), PRIO_MAX - 1);

  // Paused: the look says so, and its CPU time stands still.
  ASSERT_FALSE(vm->pause().failed());
  EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(pid)), 0);
  o = vm->observe(false);
  EXPECT_EQ(o.state.condition, VM_CONDITION::paused);
  EXPECT_TRUE(o.paused_by_us);
  double cpu = vm->cpu_time();
  EXPECT_GT(cpu, 0);
  long paused_step = shared_number("step");
  ASSERT_FALSE(vm->resume().failed());
  EXPECT_EQ(vm->observe(false).state.condition, VM_CONDITION::running);
  ASSERT_TRUE(poll_until(60, [&] { return vm->cpu_time() > cpu + 0.2 && shared_number("step") > paused_step; }));

  // A checkpoint while the guest writes into the folder: refused while it is
  // mounted, retried; the VM runs on after it.
  ASSERT_FALSE(vm->checkpoint(60).failed());
  long after_first = shared_number("step");
  ASSERT_TRUE(poll_until(60, [&] { return shared_number("step") >= after_first + 2; }));
  ASSERT_FALSE(vm->checkpoint(120).failed());
  long saved_step = shared_number("step");
  EXPECT_EQ(vm->observe(false).state.condition, VM_CONDITION::running);
  ASSERT_TRUE(poll_until(60, [&] { return shared_number("step") >= saved_step + 3; }));

  // QEMU killed: a crash, as an aborted VM is.
  kill(pid, SIGKILL);
  ASSERT_TRUE(observed(*vm, VM_CONDITION::crashed, 30));
  EXPECT_EQ(vm->pid(), 0);
  // Killed, it has no exit code of its own.
  EXPECT_EQ(vm->exit_code(), 0u);
  EXPECT_FALSE(vm->start_began_vm());

  // The restore goes on from the last checkpoint, whose older one is gone.
  long last_step = shared_number("step");
  r = vm->start(true);
  ASSERT_FALSE(r.failed()) << r.code << read_file(vm->slot_file(qemu_output_filename)).value_or("");
  long next = -1;
  ASSERT_TRUE(poll_until(60, [&] { return (next = shared_number("step")) != last_step; })) << console();
  EXPECT_GE(next, saved_step);
  EXPECT_LE(next, saved_step + 2);
  o = vm->observe(false);
  EXPECT_EQ(o.state.condition, VM_CONDITION::running);
  EXPECT_FALSE(o.state.crashed_since_start);

  // Saved on a quit; the next start takes the state in, and only once.
  long before_save = shared_number("step");
  ASSERT_FALSE(vm->save_and_stop().failed());
  EXPECT_EQ(vm->pid(), 0);
  EXPECT_TRUE(path_exists(vm->slot_file(qemu_saved_state_filename).c_str()));
  long at_save = shared_number("step");
  EXPECT_GE(at_save, before_save);
  EXPECT_FALSE(vm->observe(false).state.crashed_since_start);
  r = vm->start(true);
  ASSERT_FALSE(r.failed()) << r.code << read_file(vm->slot_file(qemu_output_filename)).value_or("");
  EXPECT_FALSE(path_exists(vm->slot_file(qemu_saved_state_filename).c_str()));
  ASSERT_TRUE(poll_until(60, [&] { return (next = shared_number("step")) != at_save; })) << console();
  EXPECT_EQ(next, at_save + 1);

  // Removed: the process and every file of the VM gone.
  pid = vm->pid();
  ASSERT_FALSE(vm->remove().failed());
  EXPECT_FALSE(process_exists(pid) && process_start_time(pid) >= 0 && vm->pid() != 0);
  for (const char* name : {qemu_overlay_filename, qemu_socket_filename, qemu_pid_filename, qemu_saved_state_filename,
                           qemu_console_filename, qemu_output_filename})
    EXPECT_FALSE(path_exists(vm->slot_file(name).c_str())) << name;
  EXPECT_FALSE(path_exists(floppy.c_str()));
}

// A guest that powers off, and one that panics.
TEST_F(QemuVm, TheGuestsOwnEnds) {
  struct CASE {
    const char* job;
    VM_CONDITION c;
    bool crashed;
  } cases[] = {
      {"echo job ends\n", VM_CONDITION::off, false},
      {"echo c > /proc/sysrq-trigger\n", VM_CONDITION::crashed, true},
  };
  for (const CASE& c : cases) {
    std::unique_ptr<QEMU_VM> vm = make_vm(c.job);
    ASSERT_FALSE(vm->start(false).failed()) << c.job;
    ASSERT_TRUE(observed(*vm, c.c, 120)) << c.job << console();
    VM_OBSERVATION o = vm->observe(false);
    EXPECT_EQ(o.state.crashed_since_start, c.crashed) << c.job;
    EXPECT_TRUE(o.state.ran_since_start) << c.job;
    EXPECT_FALSE(o.guest_out_of_memory) << c.job;
    ASSERT_FALSE(vm->remove().failed()) << c.job;
    EXPECT_EQ(vm->pid(), 0) << c.job;
  }
}

// A VM an earlier run left running is found by the pid file and stopped; a
// pid file that names another process signals nobody.
TEST_F(QemuVm, AVmAnEarlierRunLeftAndAStrangersPid) {
  std::unique_ptr<QEMU_VM> earlier = make_vm(kCountingJob);
  ASSERT_FALSE(earlier->start(false).failed());
  int left = earlier->pid();
  // The earlier run ends without a word to its VM.
  earlier.reset();
  ASSERT_TRUE(process_exists(left));

  std::unique_ptr<QEMU_VM> now = vm_of_slot();
  ASSERT_FALSE(now->remove_left().failed());
  int status = 0;
  EXPECT_TRUE(poll_until(30, [&] { return collect_qemu_exit(left, status); }));
  EXPECT_FALSE(path_exists(now->slot_file(qemu_overlay_filename).c_str()));

  // A stranger: this test's own process, and a sleeping child of it.
  int sleeper = fork();
  if (sleeper == 0) {
    execlp("sleep", "sleep", "60", nullptr);
    _exit(127);
  }
  for (int pid : {int(getpid()), sleeper}) {
    ASSERT_EQ(write_file_whole(now->slot_file(qemu_pid_filename).c_str(),
                               qemu_pid_file_text(pid, process_start_time(pid))),
              0);
    EXPECT_FALSE(now->remove_left().failed());
  }
  EXPECT_FALSE(collect_qemu_exit(sleeper, status));
  kill_child(sleeper);
}

// A QEMU that stops answering (here: stopped by a signal) is told once;
// nothing more is asked of it, and its power-off ends in a kill.
TEST_F(QemuVm, AQemuThatStopsAnswering) {
  std::unique_ptr<QEMU_VM> vm = make_vm("sleep 60\n");
  ASSERT_FALSE(vm->start(false).failed());
  int pid = vm->pid();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  vm->set_question_time_limit(0.2);
  vm->status_interval = 0;
  VM_OBSERVATION o = vm->observe(false);
  EXPECT_FALSE(o.looked);
  EXPECT_EQ(o.code, -182);
  EXPECT_FALSE(vm->answering());
  // Still its process: no crash is made of it.
  EXPECT_EQ(vm->observe(false).state.condition, VM_CONDITION::running);
  EXPECT_FALSE(vm->power_off().failed());
  EXPECT_EQ(vm->pid(), 0);
}

// QEMU that refuses its VM (here a kernel that is no kernel) ends at once:
// the start fails at once, not at its time limit, with QEMU's words in the
// log and its exit code kept.
TEST_F(QemuVm, AStartQemuRefuses) {
  std::unique_ptr<QEMU_VM> vm = make_vm("true\n", [](VBOX_JOB& j) { j.qemu_kernel = "not-a-kernel"; });
  write_file(slot_.file("not-a-kernel"), "no kernel here\n");
  double began = real_monotonic_seconds();
  HV_RESULT r = vm->start(false);
  EXPECT_LT(real_monotonic_seconds() - began, 30);
  EXPECT_EQ(r.cause, HV_CAUSE::other);
  // QEMU's exit status is the start's result, for the job's end.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(vm->exit_code(), 1u);
  EXPECT_FALSE(vm->start_began_vm());
  EXPECT_EQ(vm->pid(), 0);
  EXPECT_FALSE(path_exists(vm->slot_file(qemu_pid_filename).c_str()));
}

// A guest that keeps its folder mounted blocks every snapshot: the
// checkpoint fails once its patience is spent, with QEMU's words, and the
// VM runs on as before.
TEST_F(QemuVm, AFolderMountedForGoodBlocksTheCheckpoint) {
  make_vm(
      "mkdir -p /mnt/shared && mount -t 9p -o trans=virtio,version=9p2000.L shared /mnt/shared\n"
      "i=0\nwhile :; do i=$((i+1)); echo $i > /mnt/shared/step; sleep 0.2; done\n");
  std::unique_ptr<QEMU_VM> vm = vm_of_slot({}, 1);
  ASSERT_FALSE(vm->start(false).failed());
  ASSERT_TRUE(poll_until(120, [&] { return shared_number("step") >= 2; })) << console();
  HV_RESULT r = vm->checkpoint(30);
  EXPECT_EQ(r.cause, HV_CAUSE::other);
  EXPECT_EQ(r.code, -243);
  VM_OBSERVATION o = vm->observe(false);
  EXPECT_EQ(o.state.condition, VM_CONDITION::running);
  EXPECT_FALSE(o.paused_by_us);
  long after = shared_number("step");
  EXPECT_TRUE(poll_until(60, [&] { return shared_number("step") > after; }));
  ASSERT_FALSE(vm->remove().failed());
}

// A disk held by another QEMU is the VM in use, never started on.
TEST_F(QemuVm, ADiskHeldByAnotherVm) {
  std::unique_ptr<QEMU_VM> vm = make_vm("sleep 60\n");
  ASSERT_FALSE(vm->start(false).failed());
  ASSERT_FALSE(vm->power_off().failed());
  // Another QEMU on the same disk, stopped before its first instruction.
  // The disk is looked at only once that QEMU has it open: a look while it
  // opens the disk holds the disk itself, and that QEMU, finding it held,
  // ends; one that ended so is started again.
  const std::string overlay = vm->slot_file(qemu_overlay_filename);
  const std::vector<std::string> other_argv = {"qemu-system-x86_64", "-S", "-nodefaults", "-display", "none",
                                               "-machine", "accel=tcg", "-drive",
                                               "file=" + overlay + ",if=virtio,format=qcow2"};
  int other = start_child(other_argv, slot_.file("other.log"));
  ASSERT_GT(other, 0);
  std::vector<std::string> info;
  qemu_img_info_argv("qemu-img", overlay, info);
  ASSERT_TRUE(poll_until(60, [&] {
    int status = 0;
    if (waitpid(other, &status, WNOHANG) == other) {
      other = start_child(other_argv, slot_.file("other.log"));
      return false;
    }
    if (!has_file_open(other, overlay)) return false;
    PROCESS_RUNNER runner;
    std::string output;
    return runner.run(info, output, status) == 0 && qemu_image_state(output, status) == QEMU_IMAGE_STATE::HELD;
  })) << read_file(slot_.file("other.log")).value_or("");
  HV_RESULT r = vm->start(false);
  EXPECT_EQ(r.cause, HV_CAUSE::vm_in_use);
  EXPECT_EQ(vm->pid(), 0);
  EXPECT_EQ(vm->remove_left().cause, HV_CAUSE::vm_in_use);
  kill_child(other);
}

}  // namespace
