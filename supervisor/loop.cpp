#include "supervisor/loop.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "lib/proc.h"
#include "lib/stop_signals.h"
#include "lib/text.h"
#include "runtime/watchdog.h"
#include "supervisor/guest_exchange.h"
#include "supervisor/shared_files.h"
#include "supervisor/throttles.h"
#include "vm/command_runner.h"

namespace {

const int vbox_locked = static_cast<int>(0x80BB0007u);

// The timer thread writes these flags.
bool flag(const std::atomic<int>& f) { return f.load(std::memory_order_relaxed) != 0; }

// The client asked the job to quit or is gone, or vmcarrier was told to stop
// by a signal: each ends the job as a quit.
bool quit_requested(const QUIRN_STATUS& status) {
  return flag(status.no_heartbeat) || flag(status.quit_request) || stop_signal_received() != 0;
}

// The end shared by abort, a lost heartbeat and too many failed polls.
ENDING fail_job(VBOX_BASE& vm) {
  vm.reset_vm_process_priority();
  vm.capture_screenshot();
  vm.cleanup();
  vm.dump_hypervisor_logs(true);
  return ENDING::finished(194);
}

// The next start restores the snapshot only when the checkpoint's CPU time is
// above 0. A VM whose CPU time reads 0 (younger than a clock tick, or its
// process unknown) has still run, so its checkpoint gets the least time the
// file keeps.
const double least_checkpoint_cpu_time = 0.000001;

// A snapshot, then the checkpoint file with the times of now (the loop reads
// the CPU time only every tenth iteration). 0 when both are done; otherwise
// the failure's result, and the checkpoint record stays as it was.
int take_checkpoint(SUPERVISOR_CONTEXT& ctx) {
  SUPERVISOR_STATE& s = ctx.state;
  int r = ctx.vm->create_snapshot(s.elapsed_time);
  if (r) return r;
  s.current_cpu_time = ctx.vm->get_vm_cpu_time() + s.starting_cpu_time;
  VBOX_CHECKPOINT next = ctx.checkpoint;
  r = next.update(s.elapsed_time, std::max(s.current_cpu_time, least_checkpoint_cpu_time));
  if (r == 0) ctx.checkpoint = next;
  return r;
}

// Before a temporary exit the VM is stopped whatever the checkpoint's fate;
// the client hears of it only when it was written.
void checkpoint_before_exit(SUPERVISOR_CONTEXT& ctx) {
  int r = take_checkpoint(ctx);
  if (r) {
    log_line("WARNING: Checkpoint failed before the temporary exit. (%d)", r);
    return;
  }
  ctx.runtime->checkpoint_done();
}

// The client's quit or its lost heartbeat: the VM saved as the job says, or
// powered off, for the next start.
ENDING quit_end(SUPERVISOR_CONTEXT& ctx) {
  VBOX_BASE& vm = *ctx.vm;
  vm.reset_vm_process_priority();
  if (vm.job.enable_vm_savestate_usage) {
    checkpoint_before_exit(ctx);
    vm.stop();
  } else {
    vm.poweroff();
  }
  return ENDING::temporary_without_message(86400);
}

// The client's requests while the VM can't be polled are obeyed all the
// same, within the commands' own bounds; a pause that fails stops the VM.
ENDING unpolled_requests(SUPERVISOR_CONTEXT& ctx) {
  VBOX_BASE& vm = *ctx.vm;
  QUIRN_STATUS& status = ctx.runtime->status();
  if (quit_requested(status)) return quit_end(ctx);
  if (flag(status.abort_request)) return fail_job(vm);
  if (!flag(status.suspended) || vm.suspended || vm.pause() == 0) return ENDING();
  log_line("ERROR: VM task failed to pause, rescheduling task for a later time.");
  vm.poweroff();
  char text[256];
  snprintf(text, sizeof text, "VM suspend failed. Will exit and restart in %d sec.", failed_control_delay);
  return ENDING::temporary(failed_control_delay, text, false);
}

// Step 7; true when the heartbeat has failed.
bool heartbeat_failed(SUPERVISOR_CONTEXT& ctx) {
  SUPERVISOR_STATE& s = ctx.state;
  const VBOX_JOB& job = ctx.vm->job;
  bool failed = false;
  if (!shared_file_exists(job.heartbeat_filename)) {
    log_line("VM Heartbeat file specified, but missing.");
    failed = true;
  } else {
    struct stat st;
    if (stat_shared_file(job.heartbeat_filename, st) != 0) {
      log_line("VM Heartbeat file specified, but missing file system status. (errno = '%d')", errno);
      failed = true;
    } else {
      int64_t mtime = static_cast<int64_t>(st.st_mtime);
      if (s.first_heartbeat_check) s.last_heartbeat_mtime = mtime - 1;
      if (s.last_heartbeat_mtime < mtime) {
        s.last_heartbeat_mtime = mtime;
        s.last_heartbeat_elapsed_time = s.elapsed_time;
      } else {
        log_line("VM Heartbeat file specified, but missing heartbeat.");
        failed = true;
      }
    }
  }
  s.first_heartbeat_check = false;
  return failed;
}

// Step 12: the client says running. Returns an end or none.
ENDING running_work(SUPERVISOR_CONTEXT& ctx) {
  SUPERVISOR_STATE& s = ctx.state;
  VBOX_BASE& vm = *ctx.vm;
  VBOX_JOB& job = vm.job;
  RUNTIME_PORT& runtime = *ctx.runtime;
  QUIRN_STATUS& status = runtime.status();

  if (vm.suspended && vm.resume() == vbox_locked) {
    log_line("ERROR: VM task failed to resume, rescheduling task for a later time.");
    vm.poweroff();
    char text[256];
    snprintf(text, sizeof text, "VM resume failed. Will exit and restart in %d sec.", failed_control_delay);
    return ENDING::temporary(failed_control_delay, text, false);
  }

  if (s.iteration % 10 == 0) {
    s.current_cpu_time = vm.get_vm_cpu_time() + s.starting_cpu_time;
    forward_trickle_ups(vm, runtime);
    forward_intermediate_uploads(vm, runtime);
  }

  s.fraction_done = fraction_done_now(job, s.elapsed_time, s.fraction_done);

  runtime.report_status(0, s.current_cpu_time, s.last_checkpoint_cpu_time, s.fraction_done, 0, 0);

  if (s.elapsed_time - s.last_status_report_time >= status_report_period) {
    s.last_status_report_time = s.elapsed_time;
    if (job.job_duration != 0) log_line("Status Report: Job Duration: '%f'", job.job_duration);
    if (s.elapsed_time != 0) log_line("Status Report: Elapsed Time: '%f'", s.elapsed_time);
    log_line("Status Report: CPU Time: '%f'", s.current_cpu_time);
    if (ctx.aid.global_preferences.daily_xfer_limit_mb != 0) {
      log_line("Status Report: Network Bytes Sent (Total): '%f'", s.bytes_sent);
      log_line("Status Report: Network Bytes Received (Total): '%f'", s.bytes_received);
    }
    vm.periodic_report();
  }

  if (runtime.checkpoint_due() &&
      (s.elapsed_time >= s.last_checkpoint_elapsed_time + s.checkpoint_interval + s.checkpoint_offset ||
       job.disable_automatic_checkpoints)) {
    s.checkpoint_offset = 0;
    int r = take_checkpoint(ctx);
    if (r) {
      log_line("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)", r);
      vm.poweroff();
      char text[256];
      snprintf(text, sizeof text, "VM snapshot failed. Will exit and restart in %d sec.", failed_control_delay);
      return ENDING::temporary(failed_control_delay, text, false);
    }
    s.last_checkpoint_elapsed_time = s.elapsed_time;
    s.last_checkpoint_cpu_time = s.current_cpu_time;
    runtime.checkpoint_done();
  }

  if (s.trickle_period != 0)
    send_trickle_status_event(s.elapsed_time, s.trickle_period, s.last_trickle_time, runtime);

  if (flag(status.reread_app_info)) {
    status.reread_app_info = 0;
    log_line("Preference change detected");
    runtime.reread_init_data(ctx.aid);
    apply_throttles(vm, ctx.aid.global_preferences);
    s.checkpoint_interval = ctx.aid.checkpoint_period > job.minimum_checkpoint_interval
                                ? ctx.aid.checkpoint_period
                                : job.minimum_checkpoint_interval;
    log_line(
        "Setting checkpoint interval to %d seconds. (Higher value of (Preference: %d seconds) or "
        "(Vbox_job.xml: %d seconds))",
        clamp_to_int(s.checkpoint_interval), clamp_to_int(ctx.aid.checkpoint_period),
        clamp_to_int(job.minimum_checkpoint_interval));
  }

  if (job.job_duration != 0 && s.elapsed_time > job.job_duration) {
    vm.cleanup();
    if (job.enable_vela_dataformat) {
      FILE* f = fopen("output", "w");
      if (f) {
        fputs("Work Unit completed!\n", f);
        fclose(f);
      }
    }
    return ENDING::finished(0);
  }
  return ENDING();
}

}  // namespace

ENDING run_iteration(SUPERVISOR_CONTEXT& ctx) {
  SUPERVISOR_STATE& s = ctx.state;
  VBOX_BASE& vm = *ctx.vm;
  VBOX_JOB& job = vm.job;
  RUNTIME_PORT& runtime = *ctx.runtime;
  QUIRN_STATUS& status = runtime.status();

  double start = monotonic_seconds();
  s.iteration++;
  int r = vm.poll(true);
  if (vm.vbox_unanswered()) {
    // The client's requests still decide the end; no command is run for it.
    if (flag(status.abort_request)) return fail_job(vm);
    vm.reset_vm_process_priority();
    vm.poweroff();  // VirtualBox can't: the VM process is killed
    if (quit_requested(status)) return ENDING::temporary_without_message(86400);
    return vbox_unanswered_end();
  }
  if (r) {
    log_line("WARNING: Vmcarrier poll command returned %d.", r);
    if (++s.poll_failures > max_poll_failures) {
      log_line("ERROR: Vmcarrier poll command failed too often. ");
      return fail_job(vm);
    }
    ENDING e = unpolled_requests(ctx);
    if (e.kind != ENDING::none) return e;
  } else {
    s.poll_failures = 0;
    if (job.enable_graphics_support)
      runtime.write_graphics_status(s.current_cpu_time, s.elapsed_time, s.fraction_done);

    if (quit_requested(status)) return quit_end(ctx);

    if (flag(status.abort_request)) return fail_job(vm);

    if (!job.heartbeat_filename.empty() &&
        s.elapsed_time >= s.last_heartbeat_elapsed_time + job.minimum_heartbeat_interval &&
        heartbeat_failed(ctx))
      return fail_job(vm);

    if (shared_file_exists(job.completion_trigger_file)) {
      log_line("VM Completion File Detected.");
      int code = 0;
      bool notice = false;
      std::string message;
      read_completion_trigger_file(job, code, notice, message);
      if (!message.empty()) log_line("VM Completion Message: %s.", message.c_str());
      vm.reset_vm_process_priority();
      vm.cleanup();
      return notice ? ENDING::finished_with_message(code, message, true) : ENDING::finished(code);
    }

    if (shared_file_exists(job.temporary_exit_trigger_file)) {
      log_line("VM Temporary Exit File Detected.");
      bool notice = false;
      std::string message;
      read_temporary_exit_trigger_file(job, s.temporary_exit_delay, notice, message);
      if (!message.empty()) log_line("VM Temporary Exit Message: %s.", message.c_str());
      delete_shared_file(job.temporary_exit_trigger_file);
      vm.reset_vm_process_priority();
      checkpoint_before_exit(ctx);
      vm.poweroff();
      return notice ? ENDING::temporary(s.temporary_exit_delay, message, true)
                    : ENDING::temporary_without_message(s.temporary_exit_delay);
    }

    if (!vm.online) {
      if (vm.log_reports_host_out_of_memory()) {
        log_line("NOTE: VirtualBox has failed to allocate enough memory to continue.");
        log_line("  This might be a temporary problem and so this job will be rescheduled for another time.");
        vm.reset_vm_process_priority();
        vm.poweroff();
        return ENDING::temporary(86400, "VM Hypervisor was unable to allocate enough memory.", false);
      }
      vm.cleanup();
      if (vm.crashed || job.job_duration > s.elapsed_time) {
        log_line("VM Premature Shutdown Detected.");
        vm.dump_hypervisor_logs(true);
        unsigned long code = 0;
        vm.get_vm_exit_code(code);
        return ENDING::finished(code ? static_cast<int>(code) : 194);
      }
      log_line("Virtual machine exited.");
      vm.dump_hypervisor_logs(false);
      return ENDING::finished(0);
    }
    if (vm.log_reports_out_of_memory_exit()) {
      log_line("ERROR: VM reports there is not enough memory to finish the task.");
      vm.reset_vm_process_priority();
      vm.dump_hypervisor_logs(true);
      vm.poweroff();
      return ENDING::finished(205);
    }

    if (flag(status.suspended)) {
      if (!vm.suspended && vm.pause() == vbox_locked) {
        log_line("ERROR: VM task failed to pause, rescheduling task for a later time.");
        vm.poweroff();
        char text[256];
        snprintf(text, sizeof text, "VM suspend failed. Will exit and restart in %d sec.", failed_control_delay);
        return ENDING::temporary(failed_control_delay, text, false);
      }
    } else {
      ENDING e = running_work(ctx);
      if (e.kind != ENDING::none) return e;
    }

    if (job.enable_network) {
      bool client_off = flag(status.network_suspended);
      if (client_off && !vm.network_suspended) vm.set_network_access(false);
      if (!client_off && vm.network_suspended) vm.set_network_access(true);
    }

    if (ctx.aid.global_preferences.daily_xfer_limit_mb != 0 && job.enable_network && !vm.suspended) {
      s.network_poll_countdown -= 1;
      if (s.network_poll_countdown <= 0) {
        s.network_poll_countdown = network_poll_iterations;
        double bytes = 0;
        if (vm.get_network_bytes_sent(bytes) == 0 && bytes != s.bytes_sent) {
          s.bytes_sent = bytes;
          s.report_network_bytes = true;
        }
        bytes = 0;
        if (vm.get_network_bytes_received(bytes) == 0 && bytes != s.bytes_received) {
          s.bytes_received = bytes;
          s.report_network_bytes = true;
        }
      }
    }

    if (s.report_network_bytes &&
        runtime.report_status(vm.vm_pid, s.current_cpu_time, s.last_checkpoint_cpu_time,
                              s.fraction_done, s.bytes_sent, s.bytes_received) == 0)
      s.report_network_bytes = false;
  }

  // A host sleep or clock jump is not charged to the job.
  double d = monotonic_seconds() - start;
  bool jumped = d > 60;
  if (d < 0 || jumped) d = 0;
  bool slept = false;
  if (1 - d > 0) {
    sleep_watching_vm(vm, 1 - d);
    slept = true;
  }
  if (!jumped && !flag(status.suspended) && !vm.suspended) s.elapsed_time += slept ? 1 : d;
  return ENDING();
}

ENDING vbox_unanswered_end() {
  log_line("ERROR: VirtualBox did not answer in time, rescheduling task for a later time.");
  char text[256];
  snprintf(text, sizeof text, "VirtualBox did not answer. Will exit and restart in %d sec.", failed_control_delay);
  return ENDING::temporary(failed_control_delay, text, false);
}

void supervise(SUPERVISOR_CONTEXT& ctx) {
  for (;;) {
    watchdog_mark("supervision loop, iteration " + std::to_string(ctx.state.iteration + 1));
    ENDING e = run_iteration(ctx);
    if (e.kind != ENDING::none) carry_out(e);
  }
}
