#include "supervisor/startup.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lib/fake_clock.h"
#include "lib/text.h"
#include "supervisor/decided_end.h"
#include "supervisor/testing/fake_vm.h"
#include "supervisor/testing/slot_dir.h"
#include "supervisor/testing/unanswered_hypervisor.h"
#include "vm/hypervisor.h"

namespace {

const char kJob[] = "<vbox_job>\n</vbox_job>\n";

class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    ctx.vm = &vm;
    ctx.runtime = &rt;
    snprintf(rt.init_data.result_name, sizeof rt.init_data.result_name, "%s", "job_result_0");
    rt.init_data.slot = 4;
    rt.init_data.major_version = 7;
    SLOT_DIR::put("vbox_job.xml", kJob);
  }
  ENDING start(std::vector<const char*> args = {}) {
    args.insert(args.begin(), "vmcarrier");
    return start_up(ctx, static_cast<int>(args.size()), args.data());
  }
  SLOT_DIR slot;
  SCOPED_FAKE_CLOCK clock;
  FAKE_VM vm;
  FAKE_RUNTIME rt;
  SUPERVISOR_CONTEXT ctx;
};

struct EarlyEnd {
  const char* name;
  std::function<void(FAKE_VM&, FAKE_RUNTIME&)> setup;
  ENDING::KIND kind;
  int status;
  const char* message;
  bool notice;
  bool unanswered = false;  // the hypervisor stopped answering first
};

const char kUnanswered[] = "The hypervisor did not answer. Will exit and restart in 300 sec.";

const EarlyEnd kEarlyEnds[] = {
    {"InitializeTimesOut", [](FAKE_VM& vm, FAKE_RUNTIME&) { vm.find_result = -182; },
     ENDING::temporary_exit, 300, kUnanswered, false, true},
    {"HostinfoTimesOut", [](FAKE_VM& vm, FAKE_RUNTIME&) { vm.system_ready = false; },
     ENDING::temporary_exit, 300, kUnanswered, false, true},
    {"InitializeFails", [](FAKE_VM& vm, FAKE_RUNTIME&) { vm.find_result = -182; },
     ENDING::finish, -182, "", false},
    {"SandboxWithWindow",
     [](FAKE_VM&, FAKE_RUNTIME& rt) { rt.init_data.using_sandbox = rt.init_data.vbox_window = true; },
     ENDING::temporary_exit, 86400, "Incompatible configuration detected.", false},
    {"RefusedVersion", [](FAKE_VM& vm, FAKE_RUNTIME&) { vm.refuse = true; }, ENDING::temporary_exit, 86400,
     "Refused version.", true},
    {"HostinfoFails", [](FAKE_VM& vm, FAKE_RUNTIME&) { vm.system_ready = false; },
     ENDING::finish, 1, "", false},
    {"JobFileMissing", [](FAKE_VM&, FAKE_RUNTIME&) { remove("vbox_job.xml"); }, ENDING::finish, -108, "",
     false},
    {"JobFileWrongRoot", [](FAKE_VM&, FAKE_RUNTIME&) { SLOT_DIR::put("vbox_job.xml", "<other/>\n"); },
     ENDING::finish, -112, "", false},
    {"DurationUsedUp",
     [](FAKE_VM&, FAKE_RUNTIME&) {
       SLOT_DIR::put("vbox_job.xml", "<vbox_job><job_duration>3600</job_duration></vbox_job>\n");
       SLOT_DIR::put("vbox_checkpoint.xml",
                     "<vbox_checkpoint><elapsed_time>4000</elapsed_time></vbox_checkpoint>\n");
     },
     ENDING::plain_exit, 197, "", false},
};

class StartupEarlyEndTest : public StartupTest, public ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(StartupEarlyEndTest, EndsBeforeTheVMIsStarted) {
  const EarlyEnd& c = GetParam();
  c.setup(vm, rt);
  std::unique_ptr<UNANSWERED_HYPERVISOR> unanswered;
  if (c.unanswered) unanswered = std::make_unique<UNANSWERED_HYPERVISOR>(vm);
  ENDING e = start();
  EXPECT_EQ(e.kind, c.kind);
  if (c.kind == ENDING::temporary_exit) {
    EXPECT_EQ(e.delay, static_cast<unsigned>(c.status));
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.notice, c.notice);
  } else {
    EXPECT_EQ(e.status, c.status);
    EXPECT_FALSE(e.has_message);
  }
  EXPECT_FALSE(vm.called("start"));
  EXPECT_FALSE(vm.prepared && c.kind != ENDING::plain_exit);
  EXPECT_FALSE(SLOT_DIR::exists("vbox_checkpoint.xml") && c.kind != ENDING::plain_exit);
}

INSTANTIATE_TEST_SUITE_P(FirstTable, StartupEarlyEndTest, ::testing::ValuesIn(kEarlyEnds),
                         [](const testing::TestParamInfo<EarlyEnd>& i) { return std::string(i.param.name); });

TEST_F(StartupTest, PlainStartBringsTheVMOnlineAndWritesTheCheckpoint) {
  vm.on_poll = [](FAKE_VM& v) { v.be(v.count("observe") >= 3 ? VM_CONDITION::running : VM_CONDITION::off); };
  ENDING e = start();
  EXPECT_EQ(e.kind, ENDING::none);
  EXPECT_FALSE(vm.run_restore);
  EXPECT_EQ(vm.count("observe"), 3);
  EXPECT_EQ(clock.clock.total_slept(), 2);
  ASSERT_EQ(rt.statuses.size(), 1u);
  EXPECT_EQ(rt.statuses[0].other_pid, 4242);
  EXPECT_TRUE(vm.called("low_priority"));
  EXPECT_EQ(rt.flags.reread_app_info.load(), 1);
  EXPECT_EQ(SLOT_DIR::get("vbox_checkpoint.xml"),
            "<vbox_checkpoint>\n    <elapsed_time>0.000000</elapsed_time>\n    <cpu_time>0.000000</cpu_time>\n"
            "    <webapi_port>0</webapi_port>\n    <remote_desktop_port>0</remote_desktop_port>\n"
            "</vbox_checkpoint>\n");
  ASSERT_TRUE(vm.prepared);
  EXPECT_EQ(std::string(vm.setup.aid.result_name), "job_result_0");
  EXPECT_FALSE(vm.setup.standalone);
  EXPECT_TRUE(vm.setup.headless);
  EXPECT_EQ(vm.setup.nthreads, 0);
  EXPECT_EQ(vm.setup.remote_desktop_port, 0);
}

// Starts up in a fresh slot that holds the checkpoint file given (null: none),
// the job and the more files given (name, text).
ENDING start_with_checkpoint(const char* checkpoint, SUPERVISOR_CONTEXT& x, FAKE_VM& v, FAKE_RUNTIME& r,
                             const char* job = kJob, std::vector<std::pair<const char*, const char*>> files = {}) {
  SLOT_DIR fresh;
  SLOT_DIR::put("vbox_job.xml", job);
  if (checkpoint) SLOT_DIR::put("vbox_checkpoint.xml", checkpoint);
  for (const auto& [name, text] : files) SLOT_DIR::put(name, text);
  x.vm = &v;
  x.runtime = &r;
  const char* argv[] = {"vmcarrier"};
  return start_up(x, 1, argv);
}

TEST_F(StartupTest, SnapshotIsRestoredExactlyWhenTheCheckpointHoldsCpuTime) {
  struct Case {
    const char* checkpoint;  // null: no file
    bool restore;
  } cases[] = {
      {nullptr, false},
      {"<vbox_checkpoint><elapsed_time>120.5</elapsed_time></vbox_checkpoint>\n", false},
      {"<vbox_checkpoint><cpu_time>0.01</cpu_time><webapi_port>8080</webapi_port>"
       "<remote_desktop_port>3390</remote_desktop_port></vbox_checkpoint>\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.checkpoint ? c.checkpoint : "none");
    FAKE_VM v;
    FAKE_RUNTIME r;
    SUPERVISOR_CONTEXT x;
    EXPECT_EQ(start_with_checkpoint(c.checkpoint, x, v, r).kind, ENDING::none);
    EXPECT_EQ(v.run_restore, c.restore);
    if (c.restore) {
      EXPECT_EQ(v.setup.job.pf_host_port, 8080);
      EXPECT_EQ(v.setup.remote_desktop_port, 3390);
      EXPECT_EQ(r.web_urls, std::vector<std::string>{"http://localhost:8080"});
      EXPECT_EQ(r.desktop_addrs, std::vector<std::string>{"localhost:3390"});
      EXPECT_EQ(x.state.starting_cpu_time, 0.01);
      EXPECT_EQ(x.state.last_checkpoint_cpu_time, 0.01);
    }
  }
}

// A restarted job's first report tells the client how far it got, from the
// job's duration or from the guest's progress file, not 0.
TEST_F(StartupTest, FirstReportCarriesTheProgress) {
  struct Case {
    const char* job;
    const char* progress;  // shared/progress; null: none
    double fraction;
  } cases[] = {
      {"<vbox_job><fraction_done_filename>progress</fraction_done_filename></vbox_job>\n", "0.25\n0.4\n", 0.4},
      {"<vbox_job><fraction_done_filename>progress</fraction_done_filename></vbox_job>\n", nullptr, 0.001},
      {"<vbox_job><job_duration>400</job_duration></vbox_job>\n", nullptr, 0.3},
      {"<vbox_job></vbox_job>\n", "0.4\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    FAKE_VM v;
    FAKE_RUNTIME r;
    SUPERVISOR_CONTEXT x;
    std::vector<std::pair<const char*, const char*>> files;
    if (c.progress) files.push_back({"shared/progress", c.progress});
    EXPECT_EQ(start_with_checkpoint("<vbox_checkpoint><elapsed_time>120</elapsed_time><cpu_time>100</cpu_time>"
                                    "</vbox_checkpoint>\n",
                                    x, v, r, c.job, files)
                  .kind,
              ENDING::none);
    ASSERT_EQ(r.statuses.size(), 1u);
    EXPECT_DOUBLE_EQ(r.statuses[0].fraction_done, c.fraction);
  }
}

// A VM that is slow to come online is named once, after 60 s of the wait.
TEST_F(StartupTest, SlowStartIsNotedOnceAfterAMinute) {
  for (int polls : {55, 70, 400}) {
    SCOPED_TRACE(polls);
    FAKE_VM v;
    v.on_poll = [polls](FAKE_VM& x) { x.be(x.count("observe") <= polls ? VM_CONDITION::starting : VM_CONDITION::running); };
    ctx.vm = &v;
    testing::internal::CaptureStderr();
    start();
    std::string err = testing::internal::GetCapturedStderr();
    const std::string note = "NOTE: The VM has not come online within 60 seconds; vmcarrier waits for it up to 300 seconds.";
    size_t at = err.find(note);
    if (polls < 60) {
      EXPECT_EQ(at, std::string::npos) << err;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(note, at + 1), std::string::npos) << err;
  }
}

// A checkpoint file that is there but cannot be read still has the VM's
// snapshot to go on from; whenever the file is of no use, the client's record
// of the CPU time (its wu_cpu_time) is the least that is reported.
TEST_F(StartupTest, UnusableCheckpointRestoresAndKeepsTheClientsCpuTime) {
  struct Case {
    const char* checkpoint;  // null: no file
    bool restore;
    double cpu_time;
    bool warned;
  } cases[] = {
      {nullptr, false, 7, false},
      {"<vbox_checkpoint>\n    <elapsed_ti", true, 7, true},
      {"<vbox_checkpoint><cpu_time>9</cpu_time><elapsed", true, 9, true},
      {"<other/>\n", true, 7, true},
      // A file that reads is the job's own record, below the client's or not.
      {"<vbox_checkpoint><cpu_time>2</cpu_time></vbox_checkpoint>\n", true, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.checkpoint ? c.checkpoint : "none");
    FAKE_VM v;
    FAKE_RUNTIME r;
    r.init_data.wu_cpu_time = 7;
    SUPERVISOR_CONTEXT x;
    testing::internal::CaptureStderr();
    ENDING end = start_with_checkpoint(c.checkpoint, x, v, r);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(end.kind, ENDING::none);
    EXPECT_EQ(v.run_restore, c.restore);
    EXPECT_EQ(x.state.starting_cpu_time, c.cpu_time);
    EXPECT_EQ(x.state.current_cpu_time, c.cpu_time);
    EXPECT_EQ(x.state.last_checkpoint_cpu_time, c.cpu_time);
    EXPECT_EQ(log.find("WARNING: vbox_checkpoint.xml cannot be read (-112)") != std::string::npos,
              c.warned);
  }
}

// A restored remote desktop port outside 1..65535 is as none: not announced,
// and the checkpoint written after the start holds 0.
TEST_F(StartupTest, RestoredRemoteDesktopPortMustBeAPort) {
  const struct {
    const char* port;
    const char* announced;  // null: none
    int kept;
  } cases[] = {
      {"3390", "localhost:3390", 3390}, {"65535", "localhost:65535", 65535}, {"1", "localhost:1", 1},
      {"0", nullptr, 0},                {"65536", nullptr, 0},               {"-3390", nullptr, 0},
      {"4294967295", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    SLOT_DIR::put("vbox_checkpoint.xml", std::string("<vbox_checkpoint><remote_desktop_port>") + c.port +
                                             "</remote_desktop_port></vbox_checkpoint>\n");
    FAKE_VM v;
    FAKE_RUNTIME r;
    SUPERVISOR_CONTEXT x;
    x.vm = &v;
    x.runtime = &r;
    const char* argv[] = {"vmcarrier"};
    testing::internal::CaptureStderr();
    ENDING e = start_up(x, 1, argv);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.kind, ENDING::none);
    EXPECT_EQ(r.desktop_addrs, c.announced ? std::vector<std::string>{c.announced} : std::vector<std::string>{});
    EXPECT_EQ(x.checkpoint.remote_desktop_port, c.kept);
    bool refused = c.kept == 0 && std::string(c.port) != "0";
    EXPECT_EQ(log.find("of the checkpoint is not a port (1 to 65535); taken as none.") != std::string::npos, refused)
        << log;
  }
}

// A failed start ends as a finish with the code, or as a temporary exit of a
// day with the reason and no notice; never anything else.
void expect_failure_end(const ENDING& e, bool fatal, int code, const std::string& reason) {
  if (fatal) {
    EXPECT_EQ(e.kind, ENDING::finish);
    EXPECT_EQ(e.status, code);
    EXPECT_FALSE(e.has_message);
    return;
  }
  EXPECT_EQ(e.kind, ENDING::temporary_exit);
  EXPECT_EQ(e.delay, 86400u);
  EXPECT_TRUE(e.has_message);
  EXPECT_EQ(e.message, reason);
  EXPECT_FALSE(e.notice);
}

// What a failed start's end does to the VM: a final end cleans it up unless
// told to skip it; a temporary one tells the client and waits, the VM left
// (or powered off when it did not come online in time).
void expect_vm_half(const ENDING& e, bool fatal, bool skip_cleanup, bool dump_logs, const std::string& note) {
  if (fatal) {
    EXPECT_EQ(e.vm, skip_cleanup ? DISPOSAL::leave : DISPOSAL::remove);
    EXPECT_FALSE(e.settle);
  } else {
    EXPECT_NE(e.vm, DISPOSAL::remove);
    EXPECT_TRUE(e.settle);
  }
  EXPECT_EQ(e.logs, dump_logs ? VM_LOGS::full : VM_LOGS::none);
  EXPECT_EQ(e.note, note.empty() ? "" : "\n" + note);
  EXPECT_FALSE(e.reset_priority);
}

struct StartFailure {
  HV_RESULT start_result;
  bool fatal, skip_cleanup, dump_logs;
  int exit_code;
  FAILURE_NOTE note, reason;
};

TEST_F(StartupTest, StartFailureTable) {
  using N = FAILURE_NOTE;
  const StartFailure cases[] = {
      {{HV_CAUSE::stop_requested, -1000}, false, false, false, 0, N::cleanup_needed, N::reason_cleanup},
      {{HV_CAUSE::vm_in_use, -149}, false, false, false, 0, N::already_running, N::reason_cleanup},
      {{HV_CAUSE::host_unfit, -178}, true, true, false, -148, N::no_acceleration, N::none},
      {{HV_CAUSE::service_down, -5}, true, true, false, -148, N::service_crashed, N::none},
      {{HV_CAUSE::session_locked, fake_locked}, false, false, false, 0, N::session_locked, N::reason_cleanup},
      // A power-up the host refused: its cause, not the hypervisor's code.
      {{HV_CAUSE::acceleration_missing, -5}, true, false, true, -148, N::no_acceleration, N::none},
      {{HV_CAUSE::acceleration_disabled, -5}, true, false, true, -148, N::acceleration_disabled, N::none},
      {{HV_CAUSE::acceleration_taken, -5}, false, false, true, 0, N::acceleration_taken,
       N::reason_acceleration_taken},
      {{HV_CAUSE::host_out_of_memory, -5}, false, false, true, 0, N::no_memory, N::reason_no_memory},
      {{HV_CAUSE::other, -108}, true, false, true, -108, N::none, N::none},
      {{HV_CAUSE::other, -1}, true, false, true, -1, N::none, N::none},
  };
  for (const StartFailure& c : cases) {
    SCOPED_TRACE(c.start_result.code);
    FAKE_VM v;
    v.start_result = c.start_result;
    v.be(VM_CONDITION::running);  // as after a start that failed late
    ctx.vm = &v;
    remove("vbox_checkpoint.xml");
    ENDING e = start();
    expect_failure_end(e, c.fatal, c.exit_code, note_text(c.reason));
    expect_vm_half(e, c.fatal, c.skip_cleanup, c.dump_logs, note_text(c.note));
    EXPECT_EQ(e.screenshot, c.fatal);
    // A final end leaves the checkpoint written; a temporary one does not.
    EXPECT_EQ(SLOT_DIR::exists("vbox_checkpoint.xml"), c.fatal);
    EXPECT_FALSE(v.called("observe"));
  }
}

// However the start failed, once the hypervisor stopped answering the start
// is tried again later, the VM left as it is.
TEST_F(StartupTest, StartFailureAfterATimeoutIsATemporaryExit) {
  for (int code : {-182, -1, fake_locked}) {
    SCOPED_TRACE(code);
    FAKE_VM v;
    UNANSWERED_HYPERVISOR unanswered(v);
    v.start_result = fake_result(code);
    ctx.vm = &v;
    ENDING e = start();
    EXPECT_EQ(e.kind, ENDING::temporary_exit);
    EXPECT_EQ(e.delay, 300u);
    EXPECT_EQ(e.message, kUnanswered);
    EXPECT_EQ(e.vm, DISPOSAL::leave);
    EXPECT_FALSE(e.settle);
    EXPECT_FALSE(v.called("remove"));
  }
}

TEST_F(StartupTest, LateFailureTable) {
  using N = FAILURE_NOTE;
  struct Case {
    std::function<void(FAKE_VM&)> log_says;
    bool fatal, dump_logs;
    FAILURE_NOTE note, reason;
  } cases[] = {
      {[](FAKE_VM& v) { v.ext_disabled = v.ext_in_use = true; }, true, false, N::acceleration_disabled, N::none},
      {[](FAKE_VM& v) { v.ext_unsupported = v.host_oom = true; }, true, false, N::no_acceleration, N::none},
      {[](FAKE_VM& v) { v.ext_in_use = v.host_oom = true; }, false, false, N::acceleration_taken,
       N::reason_acceleration_taken},
      {[](FAKE_VM& v) { v.host_oom = true; }, false, false, N::no_memory, N::reason_no_memory},
      {[](FAKE_VM&) {}, false, true, N::not_online, N::reason_not_online},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.note));
    FAKE_VM v;
    v.online_after_poll = false;
    c.log_says(v);
    ctx.vm = &v;
    double t0 = now_seconds();
    ENDING e = start();
    // The wait gives the VM 300 s of (fake) time, one poll a second.
    EXPECT_GE(now_seconds() - t0, 300);
    EXPECT_LE(now_seconds() - t0, 302);
    EXPECT_GE(v.count("observe"), 300);
    expect_failure_end(e, c.fatal, -148, note_text(c.reason));
    expect_vm_half(e, c.fatal, false, c.dump_logs, note_text(c.note));
    EXPECT_FALSE(e.screenshot);
  }
}

// "starting" counts as online, but a VM that stays there never powered up:
// the wait runs out, the VM is powered off and the job retried later.
TEST_F(StartupTest, VMStuckInStartingIsALateFailure) {
  struct {
    const char* name;
    int polls_starting;  // -1: for ever
    ENDING::KIND kind;
  } cases[] = {
      {"comes online", 4, ENDING::none},
      {"stays starting", -1, ENDING::temporary_exit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FAKE_VM v;
    v.on_poll = [&c](FAKE_VM& x) { x.be(c.polls_starting < 0 || x.count("observe") <= c.polls_starting ? VM_CONDITION::starting : VM_CONDITION::running); };
    ctx.vm = &v;
    double t0 = now_seconds();
    ENDING e = start();
    EXPECT_EQ(e.kind, c.kind);
    if (c.kind == ENDING::none) {
      EXPECT_EQ(v.count("observe"), c.polls_starting + 1);
      continue;
    }
    EXPECT_GE(now_seconds() - t0, 300);
    EXPECT_LE(now_seconds() - t0, 302);
    EXPECT_EQ(e.vm, DISPOSAL::poweroff);
    expect_vm_half(e, false, false, true, note_text(FAILURE_NOTE::not_online));
    expect_failure_end(e, false, -148, note_text(FAILURE_NOTE::reason_not_online));
  }
}

// The wall clock set back five minutes, then forward an hour, while the VM
// stays 'starting': the online wait still lasts its 300 s.
TEST_F(StartupTest, SettingTheWallClockMovesNoOnlineWait) {
  FAKE_VM v;
  v.on_poll = [this](FAKE_VM& x) {
    x.be(VM_CONDITION::starting);
    if (x.count("observe") == 10) clock.clock.step_wall(-300);
    if (x.count("observe") == 20) clock.clock.step_wall(3600);
  };
  ctx.vm = &v;
  double t0 = monotonic_seconds();
  EXPECT_EQ(start().kind, ENDING::temporary_exit);
  EXPECT_GE(monotonic_seconds() - t0, 300);
  EXPECT_LE(monotonic_seconds() - t0, 302);
}

// A VM whose log showed it running, found off at the next poll (a restored
// guest that powers off at once), came online: the loop ends the job, with
// no 300 s wait and no late failure; one that never ran still waits it out.
TEST_F(StartupTest, VMThatRanAndWentOffBetweenPollsIsNoLateFailure) {
  struct {
    const char* name;
    bool ran;
    ENDING::KIND kind;
  } cases[] = {
      {"ran, then powered off", true, ENDING::none},
      {"never ran", false, ENDING::temporary_exit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FAKE_VM v;
    v.online_after_poll = false;
    v.on_poll = [&c](FAKE_VM& x) { x.be(VM_CONDITION::off, c.ran); };
    ctx.vm = &v;
    double t0 = now_seconds();
    ENDING e = start();
    EXPECT_EQ(e.kind, c.kind);
    if (c.ran) {
      EXPECT_EQ(v.count("observe"), 1);
      EXPECT_LT(now_seconds() - t0, 2);
    } else {
      EXPECT_GE(now_seconds() - t0, 300);
    }
  }
}

TEST_F(StartupTest, RestoringVMIsAwaited) {
  vm.on_poll = [](FAKE_VM& v) { v.be(v.count("observe") < 5 ? VM_CONDITION::restoring : VM_CONDITION::running); };
  EXPECT_EQ(start().kind, ENDING::none);
  EXPECT_EQ(vm.count("observe"), 5);
}

TEST_F(StartupTest, OptionsReachTheVM) {
  rt.init_data.ncpus = 8;
  SLOT_DIR::put("vbox_job.xml", "<vbox_job><memory_size_mb>512</memory_size_mb><vboxmanage_timeout>90</vboxmanage_timeout>"
                                "</vbox_job>\n");
  EXPECT_EQ(start({"--nthreads", "40", "--memory_size_mb", "2048", "--vmimage", "2", "--register_only"}).kind,
            ENDING::none);
  ASSERT_TRUE(vm.prepared);
  EXPECT_EQ(vm.setup.aid.ncpus, 8);
  EXPECT_EQ(vm.setup.nthreads, 40);
  EXPECT_EQ(vm.setup.memory_mb, 2048);
  EXPECT_EQ(vm.setup.job.memory_size_mb, 512);
  EXPECT_EQ(vm.setup.vm_image_number, 2);
  EXPECT_EQ(vm.setup.tool_time_limit, 90);
  EXPECT_TRUE(vm.setup.register_only);
}

TEST_F(StartupTest, StandaloneShowsTheWindow) {
  rt.standalone = true;
  EXPECT_EQ(start({"--vmimage", "3"}).kind, ENDING::none);
  EXPECT_FALSE(vm.setup.headless);
  EXPECT_TRUE(vm.setup.standalone);
  EXPECT_EQ(vm.setup.vm_image_number, 3);
}

TEST_F(StartupTest, SharedDirectoryPreparedAndFilesCopiedOnce) {
  rmdir("shared");
  SLOT_DIR::put("vbox_job.xml",
                "<vbox_job><enable_shared_directory/><copy_to_shared>a.txt</copy_to_shared>"
                "<copy_to_shared>b.txt</copy_to_shared><copy_to_shared>missing</copy_to_shared>"
                "<copy_cmdline_to_shared/></vbox_job>\n");
  SLOT_DIR::put("a.txt", "new a");
  SLOT_DIR::put("b.txt", "new b");
  mkdir("proj", 0755);
  snprintf(rt.init_data.project_dir, sizeof rt.init_data.project_dir, "%s", "proj");
  // "shared" does not exist yet: start-up creates it; then pre-seed b.
  testing::internal::CaptureStderr();
  EXPECT_EQ(start({"--trickle", "60", "x y"}).kind, ENDING::none);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(SLOT_DIR::get("shared/a.txt"), "new a");
  EXPECT_EQ(SLOT_DIR::get("shared/cmdline"), "--trickle 60 x y ");
  EXPECT_TRUE(SLOT_DIR::exists("proj/scratch"));
  EXPECT_NE(err.find("Successfully copied 'a.txt' to the shared directory."), std::string::npos);
  EXPECT_NE(err.find("Failed to copy 'missing' to the shared directory."), std::string::npos);

  SLOT_DIR::put("shared/b.txt", "guest b");
  FAKE_VM v;
  ctx.vm = &v;
  testing::internal::CaptureStderr();
  EXPECT_EQ(start().kind, ENDING::none);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(SLOT_DIR::get("shared/b.txt"), "guest b");
  EXPECT_EQ(err.find("'b.txt'"), std::string::npos) << err;
}

TEST_F(StartupTest, CmdlineNeverWrittenThroughALink) {
  SLOT_DIR::put("vbox_job.xml", "<vbox_job><copy_cmdline_to_shared/></vbox_job>\n");
  SLOT_DIR::put("precious", "volunteer file");
  ASSERT_EQ(symlink("../precious", "shared/cmdline"), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(start({"--trickle", "5"}).kind, ENDING::none);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(SLOT_DIR::get("precious"), "volunteer file");
  EXPECT_NE(err.find("Couldn't create shared/cmdline"), std::string::npos);
}

}  // namespace

namespace {

// A start killed after it decided a final end left it recorded: the next
// start completes that end (the VM removed as found, then the finish) and
// runs nothing; one whose host or VirtualBox can't be used keeps it and
// exits for a retry; one whose job file can't be read now completes it. A
// file of another job is no end of this one.
TEST_F(StartupTest, RecordedEndIsCompletedInsteadOfARun) {
  struct {
    const char* name;
    const char* job;                      // the recorded end's
    std::function<void(FAKE_VM&)> setup;  // of VirtualBox and the slot
    ENDING::KIND kind;
    int status;  // or delay
  } cases[] = {
      {"this job's", "job_result_0", [](FAKE_VM&) {}, ENDING::finish, 3},
      {"host report fails", "job_result_0", [](FAKE_VM& v) { v.system_ready = false; }, ENDING::temporary_exit,
       86400},
      {"version check fails", "job_result_0", [](FAKE_VM& v) { v.find_result = -1; },
       ENDING::temporary_exit, 86400},
      {"job file gone", "job_result_0", [](FAKE_VM&) { remove("vbox_job.xml"); }, ENDING::finish, 3},
      {"another job's", "another_result_1", [](FAKE_VM&) {}, ENDING::none, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SLOT_DIR::put("vbox_job.xml", kJob);
    FAKE_VM v;
    ctx.vm = &v;
    c.setup(v);
    v.on_poll = [](FAKE_VM& f) { f.be(VM_CONDITION::running); };
    ASSERT_EQ(record_decided_end(ENDING::finished_with_message(3, "all done\n", true), c.job), 0);
    testing::internal::CaptureStderr();
    ENDING e = start();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_TRUE(SLOT_DIR::exists("vbox_decided_end"));  // removed only once the finish file is written
    if (c.kind == ENDING::finish) {
      EXPECT_EQ(e.status, 3);
      EXPECT_EQ(e.message, "all done\n");
      EXPECT_TRUE(e.notice);
      EXPECT_EQ(e.vm, DISPOSAL::remove_confirmed);
      EXPECT_FALSE(v.called("start"));
      EXPECT_FALSE(v.called("observe"));
    } else if (c.kind == ENDING::temporary_exit) {
      EXPECT_EQ(e.delay, static_cast<unsigned>(c.status));
      EXPECT_EQ(e.message, "VM environment needs to be cleaned up.");
      EXPECT_EQ(e.vm, DISPOSAL::leave);
      EXPECT_NE(err.find("NOTE: The end decided before vmcarrier was stopped (status 3) is kept for a later start."),
                std::string::npos);
    } else {
      EXPECT_TRUE(v.called("start"));
      EXPECT_NE(err.find("NOTE: vbox_decided_end is the end of another job ('another_result_1'), not of this one."),
                std::string::npos);
    }
    ctx.vm = &vm;
  }
}

}  // namespace

namespace {

// startvm that VirtualBox stops answering after the VM started: the VM its
// log names is stopped (its process killed, as VirtualBox can't), not left
// running unsupervised; without such a VM nothing is touched.
TEST_F(StartupTest, StartThatStopsAnsweringStopsTheVmItStarted) {
  for (int started_pid : {4343, 0}) {
    SCOPED_TRACE(started_pid);
    FAKE_VM v;
    UNANSWERED_HYPERVISOR unanswered(v);
    v.start_result = fake_result(-182);
    v.started_vm_pid = started_pid;
    ctx.vm = &v;
    ENDING e = start();
    EXPECT_EQ(e.kind, ENDING::temporary_exit);
    EXPECT_EQ(e.delay, 300u);
    EXPECT_EQ(e.message, kUnanswered);
    EXPECT_EQ(e.vm, started_pid ? DISPOSAL::poweroff : DISPOSAL::leave);
    EXPECT_EQ(e.reset_priority, started_pid != 0);
    EXPECT_EQ(v.vm_pid, started_pid);
  }
}

}  // namespace

namespace {

// The client's quit or abort, or its lost heartbeat, during the start: before
// VirtualBox started the VM the run exits for the clean-up, once it has (the
// wait for the VM to come online) as the loop's quit or abort, within a poll
// of the request, never as a failed start.
TEST_F(StartupTest, ARequestDuringTheStartEndsAsAsked) {
  struct {
    const char* name;
    HV_RESULT start_result;
    std::function<void(QUIRN_STATUS&)> ask;
    ENDING::KIND kind;
    unsigned delay;
    const char* message;  // null: none
    DISPOSAL disposal;
  } cases[] = {
      {"quit before the start", {HV_CAUSE::stop_requested, -1000}, [](QUIRN_STATUS& f) { f.quit_request = 1; },
       ENDING::temporary_exit, 86400, "VM environment needs to be cleaned up.", DISPOSAL::leave},
      {"quit while not online", {}, [](QUIRN_STATUS& f) { f.quit_request = 1; }, ENDING::temporary_exit, 86400,
       nullptr, DISPOSAL::poweroff},
      {"lost client while not online", {}, [](QUIRN_STATUS& f) { f.no_heartbeat = 1; }, ENDING::temporary_exit,
       86400, nullptr, DISPOSAL::poweroff},
      {"abort while not online", {}, [](QUIRN_STATUS& f) { f.abort_request = 1; }, ENDING::finish, 0, nullptr,
       DISPOSAL::remove},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FAKE_VM v;
    FAKE_RUNTIME r;
    r.init_data = rt.init_data;
    ctx.vm = &v;
    ctx.runtime = &r;
    v.start_result = c.start_result;
    if (c.start_result.failed()) c.ask(r.flags);
    v.on_poll = [&](FAKE_VM& x) {
      x.be(VM_CONDITION::starting);
      if (x.count("observe") == 3) c.ask(r.flags);
    };
    testing::internal::CaptureStderr();
    double t0 = now_seconds();
    ENDING e = start();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("ERROR: VM failed to start"), std::string::npos) << log;
    EXPECT_LE(now_seconds() - t0, 5);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.has_message, c.message != nullptr);
    EXPECT_EQ(e.kind == ENDING::finish ? e.status : static_cast<int>(e.delay),
              c.kind == ENDING::finish ? 194 : static_cast<int>(c.delay));
    EXPECT_EQ(e.message, c.message ? c.message : "");
    EXPECT_EQ(e.vm, c.disposal);
  }
}

}  // namespace
