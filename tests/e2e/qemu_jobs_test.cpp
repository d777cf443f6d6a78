// Jobs on real QEMU, end to end: vmcarrier under slotrun runs the test guest
// of guest/qemu/ (Debian's kernel, a busybox initramfs, a job script on its
// disk) under TCG, as the job's host forces it. Each scenario is a whole
// run or two, several behaviours to a run, since a boot alone takes 2.5 s.
// Skipped, saying why, where QEMU or the guest's packages are missing.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lib/proc.h"
#include "lib/testing/temp_dir.h"
#include "tests/e2e/cost.h"
#include "tests/e2e/scenario.h"
#include "vm/qemu/test_guest.h"

namespace {

// The guest, built once per test program (build-guest keeps it between
// programs and lets parallel builders take turns).
struct GUEST_BUILD {
  std::string skip;   // why the scenarios can't run here
  std::string error;  // build-guest's words when it failed
  TEST_GUEST guest;
};

const GUEST_BUILD& guest_build() {
  static const GUEST_BUILD built = [] {
    GUEST_BUILD b;
    b.skip = test_guest_missing();
    if (!b.skip.empty()) return b;
    std::string output;
    int r = build_test_guest(VMC_SOURCE_DIR, VMC_QEMU_GUEST_CACHE, b.guest, output);
    if (r == 2) b.skip = "the guest's kernel package can't be downloaded: " + output;
    if (r == 1) b.error = output;
    return b;
  }();
  return built;
}

#define NEED_QEMU_GUEST()                                            \
  do {                                                               \
    if (!guest_build().skip.empty()) GTEST_SKIP() << guest_build().skip; \
    ASSERT_EQ(guest_build().error, "") << "build-guest failed";      \
  } while (0)

std::string source_file(const std::string& name) { return text_of_file(std::string(VMC_SOURCE_DIR) + "/" + name); }

// The job disk: a tar archive of the job script (and job.env), with room
// after it, where the step job keeps its step.
std::string job_disk(const std::string& script, const std::string& env) {
  SCOPED_TEMP_DIR dir("vmc_qemu_disk_");
  std::string content = dir.file("content");
  mkdir(content.c_str(), 0755);
  if (!write_text_file(content + "/job", script, 0755)) return "";
  if (!env.empty() && !write_text_file(content + "/job.env", env)) return "";
  PROCESS_RUNNER runner;
  std::string output;
  int status = 0;
  if (runner.run({"tar", "-cf", dir.file("disk"), "-C", content, "."}, output, status) != 0 || status != 0) return "";
  return text_of_file(dir.file("disk")) + std::string(64 * 1024, '\0');
}

// A QEMU job of the test guest with the shared folder, and more elements.
std::string qemu_job(const std::string& elements) {
  return "<vbox_job>\n<hypervisor>qemu</hypervisor>\n<memory_size_mb>256</memory_size_mb>\n"
         "<qemu_disk_image>job_disk.img</qemu_disk_image>\n<qemu_disk_format>raw</qemu_disk_format>\n"
         "<qemu_kernel>vmlinux</qemu_kernel>\n<qemu_initrd>initramfs.cpio</qemu_initrd>\n"
         "<qemu_kernel_append>console=ttyS0 quiet</qemu_kernel_append>\n<enable_shared_directory/>\n" +
         elements + "</vbox_job>\n";
}

// A slot for job: the guest's kernel and initramfs linked in, the script on
// its disk, TCG forced as a host forces it.
SCENARIO_SETUP qemu_setup(const std::string& job, const std::string& script, const std::string& env) {
  SCENARIO_SETUP s;
  s.job = job;
  s.files = {{"job_disk.img", job_disk(script, env)}};
  s.links = {{"vmlinux", guest_build().guest.kernel}, {"initramfs.cpio", guest_build().guest.initrd}};
  s.environment = {"VMCARRIER_QEMU_ACCEL=tcg"};
  s.deadline = 60;
  return s;
}

// The same slot run again: its files are there.
SCENARIO_SETUP again(SCENARIO_SETUP s, const SCENARIO_RESULT& before) {
  s.files.clear();
  s.links.clear();
  s.root = before.root;
  return s;
}

// The QEMU process whose command line names the slot; 0 when none runs.
int qemu_of_slot(const std::string& slot) {
  int found = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string base = "/proc/" + std::string(e->d_name);
    if (text_of_file(base + "/comm").rfind("qemu-system", 0) != 0) continue;
    std::string cmdline = text_of_file(base + "/cmdline");
    if (cmdline.find(slot + "/") != std::string::npos) found = pid;
  }
  closedir(d);
  return found;
}

// The process's CPU seconds (user and system), from /proc; -1 once gone.
double cpu_seconds(int pid) {
  std::string stat = text_of_file("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  std::vector<std::string> f = words(stat.substr(at + 1));
  // After the name: state is field 3, utime 14 and stime 15.
  if (f.size() < 13) return -1;
  return (atof(f[11].c_str()) + atof(f[12].c_str())) / double(sysconf(_SC_CLK_TCK));
}

// Ended: no such process, or one that only waits to be collected.
bool gone(int pid) {
  std::string stat = text_of_file("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(") ");
  return at == std::string::npos || stat[at + 2] == 'Z';
}

// The step job's "BOOT STEP" in shared/step.
struct GUEST_STEP {
  std::string boot;
  long step = -1;
  bool operator==(const GUEST_STEP& o) const { return boot == o.boot && step == o.step; }
};

GUEST_STEP step_of(const std::string& slot) {
  std::vector<std::string> w = words(text_of_file(slot + "/shared/step"));
  GUEST_STEP s;
  if (w.size() == 2) {
    s.boot = w[0];
    s.step = strtol(w[1].c_str(), nullptr, 10);
  }
  return s;
}

// What the scenario saw while a run went on, every 50 ms.
struct SAMPLE {
  double t;          // real seconds, monotonic
  bool carrier;      // vmcarrier runs in the slot
  int qemu;          // QEMU's pid, 0 when none
  double qemu_cpu;   // its CPU seconds
  GUEST_STEP step;
};

// The distinct steps in order, as they changed.
std::vector<GUEST_STEP> step_changes(const std::vector<SAMPLE>& samples) {
  std::vector<GUEST_STEP> out;
  for (const SAMPLE& s : samples) {
    if (s.step.step < 0) continue;
    if (out.empty() || !(out.back() == s.step)) out.push_back(s.step);
  }
  return out;
}

// Samples into samples. The processes are looked for in /proc only while
// not known: a look at every process each 50 ms would cost a core a good
// part of its time.
std::function<void(const std::string&)> sampler(std::vector<SAMPLE>& samples) {
  struct KNOWN {
    int carrier = 0, qemu = 0;
  };
  auto known = std::make_shared<KNOWN>();
  return [&samples, known](const std::string& slot) {
    if (known->carrier && gone(known->carrier)) known->carrier = 0;
    if (!known->carrier) known->carrier = carrier_in_slot(slot);
    if (known->qemu && gone(known->qemu)) known->qemu = 0;
    if (!known->qemu) known->qemu = qemu_of_slot(slot);
    int qemu = known->qemu;
    samples.push_back({real_monotonic_seconds(), known->carrier != 0, qemu, qemu ? cpu_seconds(qemu) : -1,
                       step_of(slot)});
  };
}

// The VM's files a final end removes with it.
void expect_vm_removed(const SCENARIO_RESULT& r) {
  for (const char* name : {"qemu_overlay.qcow2", "qemu_saved_state", "qemu_qmp.sock"})
    EXPECT_FALSE(r.exists(name)) << name << " is left in the slot";
  EXPECT_EQ(qemu_of_slot(r.slot), 0) << "QEMU still runs";
  EXPECT_TRUE(r.leftover_pids.empty()) << "processes left behind: " << r.leftover_pids.size();
}

// The sample job's QEMU twin (examples/qemu/) to its end, with a suspend
// in the middle: progress and a trickle reach the client, and while the job
// is suspended the guest makes no step and QEMU spends no CPU time.
E2E_COST(QemuJobs, SampleJobRunsToItsEndAndASuspendStopsTheVm, 60);
TEST(QemuJobs, SampleJobRunsToItsEndAndASuspendStopsTheVm) {
  NEED_QEMU_GUEST();
  std::vector<SAMPLE> samples;
  SCENARIO_SETUP setup = qemu_setup(source_file("examples/qemu/vbox_job.xml"), source_file("guest/qemu/sample-job"), "");
  setup.client_args = words("--at 6 suspend --at 18 resume");
  setup.deadline = 90;
  setup.during = sampler(samples);
  SCENARIO_RUN run(setup);
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.finish, "0\n");
  EXPECT_EQ(r.file("trickle_up_1.xml"), "<variety>status_trickle</variety>\n<progress>first step done</progress>\n");
  EXPECT_NE(r.record.find("<fraction_done>1.0"), std::string::npos) << "the last progress never reached slotrun";
  EXPECT_NE(r.record.find("<fraction_done>5.0"), std::string::npos) << "half way never reached slotrun";
  expect_vm_removed(r);

  // From vmcarrier's start, as slotrun counts its --at times: suspended from
  // 6 s to 18 s; looked at from 9 s to 17 s, which leaves the loop its
  // second to obey. Running, this guest costs QEMU 0.3 CPU-s in 8 s; paused,
  // nothing that /proc's 10 ms ticks show.
  double start = -1;
  for (const SAMPLE& s : samples) {
    if (s.carrier) {
      start = s.t;
      break;
    }
  }
  ASSERT_GE(start, 0) << "vmcarrier was never seen";
  const SAMPLE* first = nullptr;
  const SAMPLE* last = nullptr;
  for (const SAMPLE& s : samples) {
    if (s.t < start + 9 || s.t > start + 17 || s.qemu == 0) continue;
    if (!first) first = &s;
    last = &s;
  }
  ASSERT_TRUE(first && last && last->t - first->t > 7) << "QEMU was not seen through the suspend";
  EXPECT_EQ(first->qemu, last->qemu) << "QEMU was restarted during the suspend";
  EXPECT_LT(last->qemu_cpu - first->qemu_cpu, 0.05) << "QEMU computed while the job was suspended";
  EXPECT_EQ(first->step, last->step) << "the guest made a step while the job was suspended";
}

// The step job through a periodic checkpoint, a kill -9 of vmcarrier and
// of QEMU, a start that restores the checkpoint, a quit that saves the VM,
// and the start after it that goes on from the saved state, to the end.
// The guest's boot id shows a restored guest; its steps show where it went
// on; its disk and memory agree throughout.
E2E_COST(QemuJobs, ACheckpointSurvivesKillsAndAQuitGoesOnWhereTheGuestWas, 80);
TEST(QemuJobs, ACheckpointSurvivesKillsAndAQuitGoesOnWhereTheGuestWas) {
  NEED_QEMU_GUEST();
  SCENARIO_SETUP setup = qemu_setup(qemu_job("<enable_vm_savestate_usage/>\n"
                                             "<fraction_done_filename>progress</fraction_done_filename>\n"
                                             "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n"),
                                    source_file("guest/qemu/step-job"), "STEPS=24\nSTEP_SECONDS=1\n");
  setup.client_args = words("--checkpoint-period 4 --max-checkpoint-offset 0.9");
  GUEST_STEP at_checkpoint, at_kill;
  bool killed = false;
  setup.during = [&](const std::string& slot) {
    if (killed) return;
    GUEST_STEP now = step_of(slot);
    if (at_checkpoint.step < 0) {
      if (text_of_file(slot + "/stderr.txt").find("Checkpoint completed.") != std::string::npos) at_checkpoint = now;
      return;
    }
    if (now.step < at_checkpoint.step + 2) return;
    int carrier = carrier_in_slot(slot), qemu = qemu_of_slot(slot);
    if (carrier) kill(carrier, SIGKILL);
    if (qemu) kill(qemu, SIGKILL);
    killed = carrier && qemu;
    // The step the slot keeps is the one QEMU left as it died.
    double deadline = real_monotonic_seconds() + 10;
    while (!gone(qemu) && real_monotonic_seconds() < deadline) real_sleep_seconds(0.01);
    at_kill = step_of(slot);
  };
  SCENARIO_RUN first(setup);
  {
    SCOPED_TRACE(first.trace());
    ASSERT_TRUE(killed) << "no checkpoint to kill after";
    EXPECT_FALSE(first.r.has_finish);
    EXPECT_EQ(first.r.exit_status, 128 + SIGKILL);
  }

  std::vector<SAMPLE> samples;
  SCENARIO_SETUP next = again(setup, first.r);
  next.client_args = words("--restart 1 --max-delay 0 --at 8 quit");
  next.deadline = 90;
  next.during = sampler(samples);
  SCENARIO_RUN run(next);
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.finish, "0\n");
  EXPECT_NE(r.log.find("NOTE: The client asked the job to quit."), std::string::npos);
  EXPECT_NE(r.client_output.find("run 2 ended"), std::string::npos) << "no start after the quit";
  EXPECT_EQ(r.file("shared/completion"), "0\n0\nStep job: done at step 24\n");
  EXPECT_FALSE(r.exists("shared/mismatch")) << r.file("shared/mismatch");
  expect_vm_removed(r);

  // One boot from the first step to the last: each start restored the
  // guest, none booted it anew. The first start went on from the
  // checkpoint, not from before it nor from past the kill; the second from
  // the step the quit saved, each step once.
  std::vector<GUEST_STEP> steps = step_changes(samples);
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps.front(), at_kill) << "the slot's last step before the kill";
  for (const GUEST_STEP& s : steps) EXPECT_EQ(s.boot, at_kill.boot) << "a new boot at step " << s.step;
  EXPECT_GE(steps[1].step, at_checkpoint.step) << "went on from before the checkpoint";
  EXPECT_LE(steps[1].step, at_kill.step + 1) << "went on from past the kill";
  for (size_t i = 2; i < steps.size(); i++) EXPECT_EQ(steps[i].step, steps[i - 1].step + 1) << "after step " << steps[i - 1].step;
  EXPECT_EQ(steps.back().step, 24);
}

// vmcarrier alone killed after a checkpoint: its QEMU runs on. The next
// start finds that QEMU by its pid file, stops it, and restores the
// checkpoint: the guest goes back to it, in its boot, and on to the end.
E2E_COST(QemuJobs, AQemuThatOutlivedItsKilledCarrierIsStoppedAndTheCheckpointRestored, 50);
TEST(QemuJobs, AQemuThatOutlivedItsKilledCarrierIsStoppedAndTheCheckpointRestored) {
  NEED_QEMU_GUEST();
  SCENARIO_SETUP setup = qemu_setup(qemu_job("<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n"),
                                    source_file("guest/qemu/step-job"), "STEPS=16\nSTEP_SECONDS=1\n");
  // One checkpoint before the kill: the next would come 8 s after it.
  setup.client_args = words("--checkpoint-period 8 --max-checkpoint-offset 0.9");
  setup.keep_processes = true;
  GUEST_STEP at_checkpoint;
  int left_qemu = 0;
  // A QEMU left by a failed case does not outlive the test.
  struct STOPPED_AT_END {
    int& pid;
    ~STOPPED_AT_END() {
      if (pid > 0 && !gone(pid)) kill(pid, SIGKILL);
    }
  } stopped_at_end{left_qemu};
  setup.during = [&](const std::string& slot) {
    if (left_qemu) return;
    GUEST_STEP now = step_of(slot);
    if (at_checkpoint.step < 0) {
      if (text_of_file(slot + "/stderr.txt").find("Checkpoint completed.") != std::string::npos) at_checkpoint = now;
      return;
    }
    if (now.step < at_checkpoint.step + 2) return;
    int carrier = carrier_in_slot(slot);
    if (carrier && kill(carrier, SIGKILL) == 0) left_qemu = qemu_of_slot(slot);
  };
  SCENARIO_RUN first(setup);
  {
    SCOPED_TRACE(first.trace());
    ASSERT_NE(left_qemu, 0) << "no checkpoint to kill after, or no QEMU";
    EXPECT_FALSE(gone(left_qemu)) << "QEMU ended with its vmcarrier";
  }

  std::vector<SAMPLE> samples;
  SCENARIO_SETUP next = again(setup, first.r);
  next.client_args = {};
  next.keep_processes = false;
  next.during = sampler(samples);
  SCENARIO_RUN run(next);
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.finish, "0\n");
  EXPECT_NE(r.log.find("VM was running (QEMU " + std::to_string(left_qemu) + " of an earlier run); stopping it."),
            std::string::npos);
  EXPECT_NE(r.log.find("Restore from previously saved snapshot"), std::string::npos);
  EXPECT_TRUE(gone(left_qemu)) << "the earlier run's QEMU still runs";
  EXPECT_EQ(r.file("shared/completion"), "0\n0\nStep job: done at step 16\n");
  EXPECT_FALSE(r.exists("shared/mismatch")) << r.file("shared/mismatch");
  expect_vm_removed(r);

  // The left QEMU's steps, then one step back to the checkpoint, then on
  // one at a time, all in the first run's boot.
  std::vector<GUEST_STEP> steps = step_changes(samples);
  ASSERT_FALSE(steps.empty());
  size_t back = 0;
  for (size_t i = 1; i < steps.size(); i++) {
    EXPECT_EQ(steps[i].boot, at_checkpoint.boot) << "a new boot at step " << steps[i].step;
    if (steps[i].step <= steps[i - 1].step) {
      EXPECT_EQ(back, 0u) << "went back twice, at step " << steps[i].step;
      back = i;
    } else if (back) {
      EXPECT_EQ(steps[i].step, steps[i - 1].step + 1) << "after step " << steps[i - 1].step;
    }
  }
  ASSERT_NE(back, 0u) << "the guest did not go back to its checkpoint";
  EXPECT_GE(steps[back].step, at_checkpoint.step) << "went back past the checkpoint";
  EXPECT_EQ(steps.back().step, 16);
}

// Ends of a QEMU job, each its own short run of the step job.
struct ENDING_CASE {
  const char* name = "";
  std::string elements{};     // more of the job file
  std::string env{};          // the step job's job.env
  std::string client_args{};
  bool bad_kernel = false;    // the kernel is no kernel: QEMU never runs the VM
  int exit_status = 0;
  std::string finish{};       // the finish file; "" for a temporary exit
  std::vector<std::string> log{};
  std::vector<std::string> not_log{};
  int cost = 0;
};

void PrintTo(const ENDING_CASE& c, std::ostream* os) { *os << c.name; }

class QemuEndings : public ::testing::TestWithParam<ENDING_CASE> {};

TEST_P(QemuEndings, End) {
  NEED_QEMU_GUEST();
  const ENDING_CASE& c = GetParam();
  SCENARIO_SETUP setup = qemu_setup(qemu_job(c.elements), source_file("guest/qemu/step-job"), c.env);
  setup.client_args = words(c.client_args);
  if (c.bad_kernel) {
    setup.links.erase("vmlinux");
    setup.files["vmlinux"] = "not a kernel\n";
  }
  SCENARIO_RUN run(setup);
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.exit_status, c.exit_status);
  if (!c.finish.empty()) {
    EXPECT_EQ(r.finish, c.finish);
  } else {
    EXPECT_FALSE(r.has_finish) << r.finish;
    EXPECT_TRUE(r.has_temporary_exit);
  }
  for (const std::string& line : c.log) EXPECT_NE(r.log.find(line), std::string::npos) << "log: " << line;
  for (const std::string& line : c.not_log) EXPECT_EQ(r.log.find(line), std::string::npos) << "log: " << line;
  EXPECT_FALSE(r.exists("shared/completion")) << "the guest ran to its end";
  expect_vm_removed(r);
}

std::vector<ENDING_CASE> ending_cases() {
  return {
      // The client's abort: the VM is stopped and removed.
      {.name = "AbortRemovesTheVm",
       .env = "STEPS=60\n",
       .client_args = "--at 6 abort",
       .exit_status = 194,
       .finish = "194\n",
       .log = {"NOTE: The client asked the job to abort."},
       .cost = 20},
      // The guest's kernel panics (pvpanic tells QEMU): a crash.
      {.name = "KernelPanicIsACrash",
       .env = "STEPS=60\nPANIC_AT_STEP=2\n",
       .exit_status = 194,
       .finish = "194\n",
       .not_log = {"NOTE: The client asked"},
       .cost = 20},
      // The heartbeat goes on for 8 steps, then stops while the guest
      // runs on: checks at 8 s (there), 16 s (advanced), 24 s (not).
      {.name = "HeartbeatLossIsNoticed",
       .elements = "<heartbeat_filename>heartbeat</heartbeat_filename>\n"
                   "<minimum_heartbeat_interval>8</minimum_heartbeat_interval>\n",
       .env = "STEPS=60\nHEARTBEAT_STEPS=8\n",
       .exit_status = 194,
       .finish = "194\n",
       .log = {"VM Heartbeat file specified, but missing heartbeat."},
       .not_log = {"VM Heartbeat file specified, but missing."},
       .cost = 35},
      // QEMU can't load the kernel and ends at once: a start that failed,
      // for good (the job's files are wrong), with QEMU's exit status and
      // reason; not a VM that ran and stopped, nor one waited for.
      {.name = "AVmThatNeverComesUpIsAStartFailure",
       .env = "STEPS=60\n",
       .bad_kernel = true,
       .exit_status = 1,
       .finish = "1\n",
       .log = {"VM failed to start: QEMU ended at once (status 1).",
               "QEMU said: qemu: linux kernel too old to load a ram disk", "ERROR: VM failed to start"},
       .not_log = {"VM Premature Shutdown Detected.", "QEMU's QMP socket did not answer."},
       .cost = 10},
  };
}

INSTANTIATE_TEST_SUITE_P(Runs, QemuEndings, ::testing::ValuesIn(ending_cases()), e2e_case_name<ENDING_CASE>);

}  // namespace
