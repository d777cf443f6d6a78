#include "supervisor/ending.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lib/fake_clock.h"
#include "runtime/runtime_port.h"
#include "supervisor/context.h"
#include "supervisor/loop.h"
#include "supervisor/testing/fake_vm.h"
#include "supervisor/testing/slot_dir.h"

namespace {

// A supervisor of fakes in a slot of its own, on the fake clock.
struct FAKE_SUPERVISOR {
  SLOT_DIR slot;
  SCOPED_FAKE_CLOCK clock;
  FAKE_VM vm;
  FAKE_RUNTIME rt;
  SUPERVISOR_CONTEXT ctx;
  FAKE_SUPERVISOR() {
    ctx.vm = &vm;
    ctx.runtime = &rt;
  }
};

// Each end leaves the process; the child of a death test carries it out.
TEST(CarryOut, EachEndExitsWithItsStatus) {
  SLOT_DIR slot;
  EXPECT_EXIT(
      {
        SCOPED_FAKE_CLOCK clock;
        end_process(ENDING::exit_status(197));
      },
      ::testing::ExitedWithCode(197), "");
  EXPECT_FALSE(SLOT_DIR::exists("quirn_finish_called"));
  EXPECT_EXIT(
      {
        SCOPED_FAKE_CLOCK clock;
        end_process(ENDING::finished(3));
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(
      {
        SCOPED_FAKE_CLOCK clock;
        end_process(ENDING::temporary(300, "VM suspend failed. Will exit and restart in 300 sec.", false));
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(SLOT_DIR::get("quirn_temporary_exit"), "300\nVM suspend failed. Will exit and restart in 300 sec.\n");
  EXPECT_EXIT(
      {
        SCOPED_FAKE_CLOCK clock;
        end_process(ENDING::temporary_without_message(86400));
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(SLOT_DIR::get("quirn_temporary_exit"), "86400\n");
}

// No failure becomes a finish: neither a temporary exit whose file cannot be
// written (a directory holds its name) nor a decision that is no end.
TEST(CarryOut, NothingButAFinishWritesTheFinishFile) {
  SLOT_DIR slot;
  ASSERT_EQ(mkdir("quirn_temporary_exit", 0755), 0);
  SLOT_DIR::put("quirn_temporary_exit/keep", "");
  EXPECT_EXIT(
      {
        SCOPED_FAKE_CLOCK clock;
        end_process(ENDING::temporary(86400, "VM environment needs to be cleaned up.", false));
      },
      ::testing::ExitedWithCode(0), "ERROR: Can't write quirn_temporary_exit \\(-[0-9]+\\); exiting without it.");
  EXPECT_FALSE(SLOT_DIR::exists("quirn_finish_called"));
  EXPECT_TRUE(SLOT_DIR::exists("quirn_temporary_exit/keep"));
  ASSERT_EQ(system("rm -r quirn_temporary_exit"), 0);

  EXPECT_EXIT(
      {
        SCOPED_FAKE_CLOCK clock;
        end_process(ENDING());
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(SLOT_DIR::exists("quirn_finish_called"));
  EXPECT_EQ(SLOT_DIR::get("quirn_temporary_exit"), "86400\n");
}

// Each end's VM half, in the one order dispose keeps: what the VM is asked,
// what the client hears, and what the log and the finish status become.
TEST(Dispose, EachEndDoesToTheVmWhatItsRowSays) {
  struct {
    END end;
    std::vector<std::string> calls;  // of the VM
    int statuses;                    // sent to the client
    double slept;
    const char* note;
  } cases[] = {
      {END::polls_failed, {"normal_priority", "dump_screen", "dump_full", "remove"},
       0, 0, ""},
      {END::quit, {"normal_priority", "power_off"}, 0, 0, "NOTE: The client asked the job to quit."},
      {END::quit_saving, {"normal_priority", "cpu_time", "checkpoint", "save_and_stop"}, 0, 0,
       "NOTE: The client asked the job to quit."},
      {END::client_lost, {"normal_priority", "power_off"}, 0, 0, ""},
      {END::client_lost_saving, {"normal_priority", "cpu_time", "checkpoint", "save_and_stop"}, 0, 0,
       ""},
      {END::stop_signal, {"normal_priority", "power_off"}, 0, 0, ""},
      {END::stop_signal_saving, {"normal_priority", "cpu_time", "checkpoint", "save_and_stop"}, 0, 0,
       ""},
      {END::abort, {"normal_priority", "dump_screen", "dump_full", "remove"}, 0, 0,
       "NOTE: The client asked the job to abort."},
      {END::heartbeat_lost,
       {"normal_priority", "dump_screen", "dump_full", "remove"}, 0, 0, ""},
      {END::completion_file, {"normal_priority", "remove"}, 0, 0, ""},
      {END::temporary_exit_file, {"normal_priority", "cpu_time", "checkpoint", "power_off"}, 0,
       0, ""},
      {END::host_out_of_memory, {"normal_priority", "power_off"}, 0, 0, ""},
      // The VM's logs are read before the clean-up deletes its folder.
      {END::premature_shutdown, {"dump_full", "remove", "exit_code"}, 0, 0,
       "VM Premature Shutdown Detected."},
      {END::vm_exited, {"dump_exit_code", "remove"}, 0, 0, "Virtual machine exited."},
      {END::guest_out_of_memory, {"normal_priority", "dump_full", "power_off"}, 0, 0, ""},
      {END::control_failed, {"power_off"}, 0, 0, ""},
      {END::suspend_failed, {"cpu_time", "checkpoint", "power_off"}, 0, 0, ""},
      {END::duration_reached, {"remove"}, 0, 0, ""},
      // The note that names the hypervisor is the decider's.
      {END::unanswered, {"normal_priority", "dump_service", "power_off"}, 0, 0, ""},
      {END::unanswered_quit, {"normal_priority", "dump_service", "power_off"}, 0, 0,
       "NOTE: The client asked the job to quit."},
      {END::unanswered_lost, {"normal_priority", "dump_service", "power_off"}, 0, 0, ""},
      {END::unanswered_signal, {"normal_priority", "dump_service", "power_off"}, 0, 0, ""},
      {END::unanswered_at_start, {"dump_service"}, 0, 0, ""},
      {END::start_failed, {"remove"}, 0, 0, ""},
      {END::start_failed_kept, {}, 0, 0, ""},
      {END::start_failed_temporary, {}, 1, 5, ""},
      {END::not_online_final, {"remove"}, 0, 0, ""},
      {END::not_online_temporary, {}, 1, 5, ""},
      {END::not_online_in_time, {"dump_full", "power_off"}, 1, 5, ""},
      {END::decided_before, {"remove_left"}, 0, 0, ""},
      {END::stopped_at_start, {}, 1, 5, ""},
  };
  EXPECT_EQ(std::size(cases), static_cast<size_t>(END::count));  // every end
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    FAKE_SUPERVISOR f;
    FAKE_VM& vm = f.vm;
    vm.be(VM_CONDITION::running);
    vm.vm_pid = 4242;
    testing::internal::CaptureStderr();
    ENDING e = dispose(ENDING::finished(7).with_vm(c.end), f.ctx);
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> calls = vm.calls;
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(f.rt.statuses.size(), static_cast<size_t>(c.statuses));
    if (c.statuses) {
      EXPECT_EQ(f.rt.statuses[0].other_pid, 4242);
    }
    EXPECT_EQ(f.clock.clock.total_slept(), c.slept);
    if (*c.note) {
      EXPECT_NE(err.find(std::string("): ") + c.note + "\n"), std::string::npos) << err;
    }
    // Only a premature shutdown takes the VM's own exit code (194 for none).
    EXPECT_EQ(e.status, c.end == END::premature_shutdown ? 194 : 7);
  }
}

// A hypervisor that stopped answering is named in the end's note and in
// the client's message, whether the VM is left or its process stopped.
TEST(Dispose, TheUnansweredEndNamesTheHypervisor) {
  for (END end : {END::unanswered_at_start, END::unanswered}) {
    FAKE_SUPERVISOR f;
    ENDING e = hypervisor_unanswered_end(f.vm.name(), end);
    EXPECT_EQ(e.message, "The hypervisor did not answer. Will exit and restart in 300 sec.");
    EXPECT_EQ(e.vm, end == END::unanswered ? DISPOSAL::poweroff : DISPOSAL::leave);
    testing::internal::CaptureStderr();
    dispose(e, f.ctx);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("): ERROR: The hypervisor did not answer in time, rescheduling task for a later time.\n"),
              std::string::npos)
        << err;
  }
}

// A quit or an abort carried out well after it came, behind a command that
// ran on, says when it came; one carried out at once is the plain note.
TEST(Dispose, ALateRequestSaysWhenItCame) {
  const struct {
    END end;
    CLIENT_REQUEST request;
    double wait;
    const char* line;
  } cases[] = {
      {END::quit, CLIENT_REQUEST::quit, 32, "): NOTE: The client asked the job to quit. It asked at "},
      {END::quit_saving, CLIENT_REQUEST::quit, 1, "): NOTE: The client asked the job to quit.\n"},
      {END::abort, CLIENT_REQUEST::abort, 40, "): NOTE: The client asked the job to abort. It asked at "},
      {END::unanswered_quit, CLIENT_REQUEST::quit, 70, "): NOTE: The client asked the job to quit. It asked at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    FAKE_SUPERVISOR f;
    forget_client_requests();
    note_client_request(c.request, true);
    double seen = client_request_seen_at(c.request);
    EXPECT_EQ(seen, f.clock.clock.now());
    f.clock.clock.advance(c.wait);
    // Seen again later: the first sight counts.
    note_client_request(c.request, true);
    EXPECT_EQ(client_request_seen_at(c.request), seen);
    testing::internal::CaptureStderr();
    dispose(ENDING::finished(0).with_vm(c.end), f.ctx);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    if (c.wait > 3) {
      time_t t = static_cast<time_t>(seen);
      struct tm tm_buf;
      char stamp[32];
      localtime_r(&t, &tm_buf);
      strftime(stamp, sizeof stamp, "%H:%M:%S", &tm_buf);
      EXPECT_NE(err.find(std::string(stamp) + ", " + std::to_string(static_cast<int>(c.wait)) + " s before this line.\n"),
                std::string::npos)
          << err;
    }
  }
  forget_client_requests();
}

// A decided end whose VM can't be removed stays decided: the run exits for
// a retry in 300 s instead of finishing (as VirtualBox that does not answer
// has its own words for).
TEST(Dispose, ADecidedEndWhoseVmStaysBecomesATemporaryExit) {
  for (bool unanswered : {false, true}) {
    SCOPED_TRACE(unanswered);
    FAKE_SUPERVISOR f;
    f.vm.remove_left_result = fake_locked;
    f.vm.unanswered = unanswered;
    testing::internal::CaptureStderr();
    ENDING e = dispose(ENDING::finished(3).with_vm(END::decided_before), f.ctx);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.kind, ENDING::temporary_exit);
    EXPECT_EQ(e.delay, 300u);
    EXPECT_EQ(e.message, unanswered ? "The hypervisor did not answer. Will exit and restart in 300 sec."
                                    : "VM removal failed. Will exit and restart in 300 sec.");
    EXPECT_NE(err.find("ERROR: The VM could not be removed (-7); the end decided before is kept for the "
                       "next start."),
              std::string::npos)
        << err;
  }
}

// A temporary exit of a failed start tells the client the VM's process and
// the run's numbers, when a process is known, then waits 5 s; the VM is left.
TEST(Dispose, SettleTellsTheClientAndWaits) {
  for (int pid : {4242, 0}) {
    SCOPED_TRACE(pid);
    FAKE_SUPERVISOR f;
    SUPERVISOR_CONTEXT& ctx = f.ctx;
    f.vm.vm_pid = pid;
    ctx.state.current_cpu_time = 10;
    ctx.state.last_checkpoint_cpu_time = 5;
    ctx.state.fraction_done = 0.25;
    ctx.state.bytes_sent = 100;
    ctx.state.bytes_received = 200;
    ENDING e = ENDING::temporary(86400, "VM environment needs to be cleaned up.", false)
                   .with_vm(END::start_failed_temporary);
    e.note = "\nnote";
    testing::internal::CaptureStderr();
    dispose(e, ctx);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.clock.clock.sleeps(), std::vector<double>{5});
    EXPECT_TRUE(f.vm.calls.empty());
    EXPECT_NE(err.find("): \nnote\n"), std::string::npos) << err;
    if (pid == 0) {
      EXPECT_TRUE(f.rt.statuses.empty());
      continue;
    }
    ASSERT_EQ(f.rt.statuses.size(), 1u);
    const STATUS_CALL& st = f.rt.statuses[0];
    EXPECT_EQ(st.other_pid, 4242);
    EXPECT_EQ(st.cpu_time, 10);
    EXPECT_EQ(st.checkpoint_cpu_time, 5);
    EXPECT_EQ(st.fraction_done, 0.25);
    EXPECT_EQ(st.bytes_sent, 100);
    EXPECT_EQ(st.bytes_received, 200);
  }
}

// The client's abort that comes while a stop's checkpoint runs (and cuts
// its snapshot short) wins: the VM is removed instead of saved or powered
// off, and the end is the abort's, written down before the removal.
TEST(Dispose, AnAbortDuringAStopsCheckpointWins) {
  for (END stop : {END::stop_signal_saving, END::temporary_exit_file}) {
    FAKE_SUPERVISOR f;
    f.vm.snapshot_result = -182;
    f.vm.on_snapshot = [&f](FAKE_VM&) { f.rt.flags.abort_request = 1; };
    testing::internal::CaptureStderr();
    ENDING e = dispose(ENDING::temporary_without_message(86400).with_vm(stop), f.ctx);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.kind, ENDING::finish);
    EXPECT_EQ(e.status, 194);
    EXPECT_TRUE(f.vm.called("remove"));
    EXPECT_FALSE(f.vm.called("save_and_stop"));
    EXPECT_FALSE(f.vm.called("power_off"));
    EXPECT_NE(err.find("NOTE: The client asked the job to abort."), std::string::npos) << err;
    EXPECT_TRUE(SLOT_DIR::exists("vbox_decided_end"));
  }
}

}  // namespace

namespace {

// A stop's end by its cause and what the VM allows: the state saved only
// when that is allowed, the quit named whatever the VM allows.
TEST(StopEnd, CauseCrossedWithWhatTheVmAllows) {
  const STOP_CAUSE causes[] = {STOP_CAUSE::quit, STOP_CAUSE::client_lost, STOP_CAUSE::stop_signal};
  const VM_ALLOWS allowed[] = {VM_ALLOWS::saving_state, VM_ALLOWS::powering_off, VM_ALLOWS::nothing_asked};
  std::vector<END> seen;
  for (STOP_CAUSE cause : causes) {
    for (VM_ALLOWS allows : allowed) {
      SCOPED_TRACE(static_cast<int>(cause) * 10 + static_cast<int>(allows));
      END end = stop_end(cause, allows);
      ENDING e = vm_half(end);
      EXPECT_EQ(e.vm, allows == VM_ALLOWS::saving_state ? DISPOSAL::save_state : DISPOSAL::poweroff);
      EXPECT_EQ(e.note, cause == STOP_CAUSE::quit ? "NOTE: The client asked the job to quit." : "");
      EXPECT_TRUE(e.reset_priority);
      seen.push_back(end);
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());  // nine ends
}

}  // namespace
