#include "supervisor/loop.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "lib/log_line.h"
#include "lib/proc.h"
#include "lib/status_codes.h"
#include "lib/stop_signals.h"
#include "lib/text.h"
#include "runtime/runtime_port.h"
#include "runtime/watchdog.h"
#include "supervisor/checkpointing.h"
#include "supervisor/guest_exchange.h"
#include "supervisor/shared_files.h"
#include "supervisor/throttles.h"
#include "vm/hypervisor.h"

namespace {

// A pause or resume that another session's lock refused; any other failure
// is left to the next poll.
bool locked(const HV_RESULT& result) { return result.cause == HV_CAUSE::session_locked; }

// Paused as the last look or command found it: a pause or resume of this
// iteration counts.
bool paused(const SUPERVISOR_CONTEXT& ctx) { return ctx.vm->state().condition == VM_CONDITION::paused; }

// The timer thread writes these flags.
bool flag(const std::atomic<int>& f) { return f.load(std::memory_order_relaxed) != 0; }

// What the client wants of the VM, as the runtime's flags say it at the
// start of the iteration.
WANT client_wants(const QUIRN_STATUS& status) {
  WANT w;
  w.signal = !flag(status.quit_request) && stop_signal_received() != 0;
  w.stop = stop_requested_by(status);
  w.lost = !flag(status.quit_request) && !w.signal && flag(status.no_heartbeat);
  w.abort = flag(status.abort_request);
  w.pause = flag(status.suspended);
  note_client_request(CLIENT_REQUEST::quit, flag(status.quit_request));
  note_client_request(CLIENT_REQUEST::abort, w.abort);
  return w;
}

ENDING control_failed(const char* error, const char* reason) {
  log_line("%s", error);
  char text[256];
  snprintf(text, sizeof text, reason, failed_control_delay);
  return ENDING::temporary(failed_control_delay, text, false).with_vm(END::control_failed);
}

STOP_CAUSE stop_cause(const WANT& want) {
  return want.lost ? STOP_CAUSE::client_lost : want.signal ? STOP_CAUSE::stop_signal : STOP_CAUSE::quit;
}

// The end the client's stop asks for: the VM saved as the job says, or
// powered off, for the next start.
ENDING client_stop_end(const WANT& want, const VBOX_JOB& job) {
  VM_ALLOWS allows = job.enable_vm_savestate_usage ? VM_ALLOWS::saving_state : VM_ALLOWS::powering_off;
  return ENDING::temporary_without_message(86400).with_vm(stop_end(stop_cause(want), allows));
}

ENDING completion_file_end(SUPERVISOR_CONTEXT& ctx);

// The client's requests while the VM can't be polled are obeyed all the
// same, within the commands' own bounds, and a guest that has finished ends
// the job as it says; a pause that fails stops the VM.
ENDING unpolled_requests(SUPERVISOR_CONTEXT& ctx) {
  const WANT& want = ctx.state.want;
  if (want.stop) return client_stop_end(want, ctx.job);
  if (want.abort) return ENDING::finished(status_job_failed).with_vm(END::abort);
  ENDING done = completion_file_end(ctx);
  if (done.kind != ENDING::none) return done;
  if (!want.pause || paused(ctx) || !ctx.vm->pause().failed()) return ENDING();
  return control_failed("ERROR: VM task failed to pause, rescheduling task for a later time.",
                        "VM suspend failed. Will exit and restart in %d sec.");
}

// Step 7; true when the heartbeat has failed.
bool heartbeat_failed(SUPERVISOR_CONTEXT& ctx) {
  SUPERVISOR_STATE& s = ctx.state;
  const VBOX_JOB& job = ctx.job;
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

// Step 8: the guest's completion file. The guest's files do not depend on
// the hypervisor, so this is asked also while the VM can't be polled.
ENDING completion_file_end(SUPERVISOR_CONTEXT& ctx) {
  VBOX_JOB& job = ctx.job;
  if (!shared_file_exists(job.completion_trigger_file)) return ENDING();
  log_line("VM Completion File Detected.");
  bool notice = false;
  std::string message;
  int code = 0;
  read_completion_trigger_file(job, code, notice, message);
  if (!message.empty()) log_line("VM Completion Message: %s.", message.c_str());
  ENDING e = notice ? ENDING::finished_with_message(code, message, true) : ENDING::finished(code);
  return e.with_vm(END::completion_file);
}

// Steps 8 and 9: the guest's completion and temporary-exit files.
ENDING guest_trigger_end(SUPERVISOR_CONTEXT& ctx) {
  SUPERVISOR_STATE& s = ctx.state;
  VBOX_JOB& job = ctx.job;
  bool notice = false;
  std::string message;
  ENDING done = completion_file_end(ctx);
  if (done.kind != ENDING::none) return done;
  if (shared_file_exists(job.temporary_exit_trigger_file)) {
    log_line("VM Temporary Exit File Detected.");
    read_temporary_exit_trigger_file(job, s.temporary_exit_delay, notice, message);
    if (!message.empty()) log_line("VM Temporary Exit Message: %s.", message.c_str());
    delete_shared_file(job.temporary_exit_trigger_file);
    ENDING e = notice ? ENDING::temporary(s.temporary_exit_delay, message, true)
                      : ENDING::temporary_without_message(s.temporary_exit_delay);
    return e.with_vm(END::temporary_exit_file);
  }
  return ENDING();
}

// Step 10: what the VM's own condition says.
ENDING vm_condition_end(SUPERVISOR_CONTEXT& ctx) {
  const VM_OBSERVATION& seen = ctx.seen;
  const VBOX_JOB& job = ctx.job;
  if (!seen.state.online()) {
    if (seen.host_out_of_memory) {
      log_line("NOTE: %s has failed to allocate enough memory to continue.", ctx.vm->name().c_str());
      log_line("  This might be a temporary problem and so this job will be rescheduled for another time.");
      return ENDING::temporary(86400, "VM Hypervisor was unable to allocate enough memory.", false)
          .with_vm(END::host_out_of_memory);
    }
    bool crashed = seen.state.condition == VM_CONDITION::crashed || seen.state.crashed_since_start;
    if (crashed || job.job_duration > ctx.state.elapsed_time)
      return ENDING::finished(status_job_failed).with_vm(END::premature_shutdown);
    // Its end is a success as ever; the line tells it from a guest that
    // finished its work.
    if (!job.completion_trigger_file.empty())
      log_line("WARNING: The guest powered off without writing its completion file ('%s'); the job ends with "
               "status 0.",
               job.completion_trigger_file.c_str());
    return ENDING::finished(0).with_vm(END::vm_exited);
  }
  if (seen.guest_out_of_memory) {
    log_line("ERROR: VM reports there is not enough memory to finish the task.");
    return ENDING::finished(status_guest_out_of_memory).with_vm(END::guest_out_of_memory);
  }
  return ENDING();
}

// Steps 5 to 10, the ends in the order the iteration tests them.
ENDING decide_end(SUPERVISOR_CONTEXT& ctx) {
  SUPERVISOR_STATE& s = ctx.state;
  const VBOX_JOB& job = ctx.job;
  if (s.want.stop) return client_stop_end(s.want, job);
  if (s.want.abort) return ENDING::finished(status_job_failed).with_vm(END::abort);
  if (!job.heartbeat_filename.empty() &&
      s.elapsed_time >= s.last_heartbeat_elapsed_time + job.minimum_heartbeat_interval && heartbeat_failed(ctx))
    return ENDING::finished(status_job_failed).with_vm(END::heartbeat_lost);
  ENDING e = guest_trigger_end(ctx);
  if (e.kind != ENDING::none) return e;
  return vm_condition_end(ctx);
}

void status_report_block(SUPERVISOR_CONTEXT& ctx) {
  SUPERVISOR_STATE& s = ctx.state;
  const VBOX_JOB& job = ctx.job;
  s.last_status_report_time = s.elapsed_time;
  if (job.job_duration != 0) log_line("Status Report: Job Duration: '%f'", job.job_duration);
  if (s.elapsed_time != 0) log_line("Status Report: Elapsed Time: '%f'", s.elapsed_time);
  log_line("Status Report: CPU Time: '%f'", s.current_cpu_time);
  if (ctx.aid.global_preferences.daily_xfer_limit_mb != 0) {
    log_line("Status Report: Network Bytes Sent (Total): '%f'", s.bytes_sent);
    log_line("Status Report: Network Bytes Received (Total): '%f'", s.bytes_received);
  }
}

// Step 12.6; an end when the checkpoint failed.
ENDING checkpoint_when_due(SUPERVISOR_CONTEXT& ctx) {
  SUPERVISOR_STATE& s = ctx.state;
  if (!ctx.runtime->checkpoint_due()) return ENDING();
  if (s.elapsed_time < s.last_checkpoint_elapsed_time + s.checkpoint_interval + s.checkpoint_offset &&
      !ctx.job.disable_automatic_checkpoints)
    return ENDING();
  s.checkpoint_offset = 0;
  int r = take_checkpoint(ctx);
  // An abort that came during the snapshot (and cut it short) is obeyed.
  if (r && flag(ctx.runtime->status().abort_request)) return ENDING::finished(status_job_failed).with_vm(END::abort);
  if (r) {
    char error[128];
    snprintf(error, sizeof error, "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)",
             r);
    return control_failed(error, "VM snapshot failed. Will exit and restart in %d sec.");
  }
  s.last_checkpoint_elapsed_time = s.elapsed_time;
  s.last_checkpoint_cpu_time = s.current_cpu_time;
  ctx.runtime->checkpoint_done();
  return ENDING();
}

void reread_preferences(SUPERVISOR_CONTEXT& ctx) {
  SUPERVISOR_STATE& s = ctx.state;
  const VBOX_JOB& job = ctx.job;
  ctx.runtime->status().reread_app_info = 0;
  log_line("Preference change detected");
  ctx.runtime->reread_init_data(ctx.aid);
  apply_throttles(*ctx.vm, ctx.aid.global_preferences);
  s.checkpoint_interval = ctx.aid.checkpoint_period > job.minimum_checkpoint_interval ? ctx.aid.checkpoint_period
                                                                                       : job.minimum_checkpoint_interval;
  log_line(
      "Setting checkpoint interval to %d seconds. (Higher value of (Preference: %d seconds) or "
      "(Vbox_job.xml: %d seconds))",
      clamp_to_int(s.checkpoint_interval), clamp_to_int(ctx.aid.checkpoint_period),
      clamp_to_int(job.minimum_checkpoint_interval));
}

// The "output" file of a job in that format, written before the VM goes.
void write_vela_output() {
  FILE* f = fopen("output", "w");
  if (f) {
    fputs("Work Unit completed!\n", f);
    fclose(f);
  }
}

// Step 12: the client wants the VM running. Returns an end or none.
ENDING running_work(SUPERVISOR_CONTEXT& ctx) {
  SUPERVISOR_STATE& s = ctx.state;
  HYPERVISOR& vm = *ctx.vm;
  VBOX_JOB& job = ctx.job;
  RUNTIME_PORT& runtime = *ctx.runtime;

  if (paused(ctx) && locked(vm.resume()))
    return control_failed("ERROR: VM task failed to resume, rescheduling task for a later time.",
                          "VM resume failed. Will exit and restart in %d sec.");
  if (s.iteration % 10 == 0) {
    s.current_cpu_time = vm.cpu_time() + s.starting_cpu_time;
    forward_trickle_ups(job, runtime);
    forward_intermediate_uploads(job, runtime);
  }
  s.fraction_done = fraction_done_now(job, s.elapsed_time, s.fraction_done);
  runtime.report_status(0, s.current_cpu_time, s.last_checkpoint_cpu_time, s.fraction_done, 0, 0);
  if (s.elapsed_time - s.last_status_report_time >= status_report_period) status_report_block(ctx);
  ENDING e = checkpoint_when_due(ctx);
  if (e.kind != ENDING::none) return e;
  if (s.trickle_period != 0)
    send_trickle_status_event(s.elapsed_time, s.trickle_period, s.last_trickle_time, runtime);
  if (flag(runtime.status().reread_app_info)) reread_preferences(ctx);
  if (job.job_duration != 0 && s.elapsed_time > job.job_duration) {
    if (job.enable_vela_dataformat) write_vela_output();
    return ENDING::finished(0).with_vm(END::duration_reached);
  }
  return ENDING();
}

// Step 11: the client's suspend. A VM that the hypervisor can't pause for
// suspend_give_up seconds is stopped all the same, so that the guest does
// not compute on against the suspend: a checkpoint where one can be taken,
// then the power-off.
ENDING pause_for_client(SUPERVISOR_CONTEXT& ctx) {
  SUPERVISOR_STATE& s = ctx.state;
  if (paused(ctx)) {
    s.suspend_unmet_since = 0;
    return ENDING();
  }
  if (s.suspend_unmet_since == 0) s.suspend_unmet_since = monotonic_seconds();
  HV_RESULT r = ctx.vm->pause();
  if (locked(r))
    return control_failed("ERROR: VM task failed to pause, rescheduling task for a later time.",
                          "VM suspend failed. Will exit and restart in %d sec.");
  if (!r.failed() || monotonic_seconds() - s.suspend_unmet_since < suspend_give_up) {
    if (!r.failed()) s.suspend_unmet_since = 0;
    return ENDING();
  }
  ENDING e = control_failed("ERROR: VM task failed to pause, rescheduling task for a later time.",
                            "VM suspend failed. Will exit and restart in %d sec.");
  return e.with_vm(END::suspend_failed);
}

// Steps 11 and 12: the client's wish against the VM's condition.
ENDING follow_the_client(SUPERVISOR_CONTEXT& ctx) {
  if (ctx.state.want.pause) return pause_for_client(ctx);
  ctx.state.suspend_unmet_since = 0;
  return running_work(ctx);
}

// Steps 13 to 15.
void network_work(SUPERVISOR_CONTEXT& ctx) {
  SUPERVISOR_STATE& s = ctx.state;
  HYPERVISOR& vm = *ctx.vm;
  if (ctx.job.enable_network) {
    bool client_off = flag(ctx.runtime->status().network_suspended);
    if (client_off && !ctx.seen.network_off) vm.set_network_access(false);
    if (!client_off && ctx.seen.network_off) vm.set_network_access(true);
  }
  if (ctx.aid.global_preferences.daily_xfer_limit_mb != 0 && ctx.job.enable_network && !paused(ctx)) {
    s.network_poll_countdown -= 1;
    if (s.network_poll_countdown <= 0) {
      s.network_poll_countdown = network_poll_iterations;
      double sent = s.bytes_sent, received = s.bytes_received;
      vm.network_bytes(sent, received);
      if (sent != s.bytes_sent || received != s.bytes_received) s.report_network_bytes = true;
      s.bytes_sent = sent;
      s.bytes_received = received;
    }
  }
  if (s.report_network_bytes &&
      ctx.runtime->report_status(vm.pid(), s.current_cpu_time, s.last_checkpoint_cpu_time, s.fraction_done,
                                 s.bytes_sent, s.bytes_received) == 0)
    s.report_network_bytes = false;
}

// Step 16. A host sleep or clock jump is not charged to the job.
void finish_iteration(SUPERVISOR_CONTEXT& ctx, double start) {
  double d = monotonic_seconds() - start;
  bool jumped = d > 60;
  if (d < 0 || jumped) d = 0;
  bool slept = false;
  if (1 - d > 0) {
    ctx.vm->idle(1 - d);
    slept = true;
  }
  if (!jumped && !ctx.state.want.pause && !paused(ctx)) ctx.state.elapsed_time += slept ? 1 : d;
}

// A poll that the hypervisor did not answer: the client's wish, then a guest
// that has finished, still decide the end; no command is run for it.
ENDING unanswered_end(SUPERVISOR_CONTEXT& ctx) {
  const WANT& want = ctx.state.want;
  if (want.abort) return ENDING::finished(status_job_failed).with_vm(END::abort);
  if (want.stop)
    return ENDING::temporary_without_message(86400).with_vm(stop_end(stop_cause(want), VM_ALLOWS::nothing_asked));
  ENDING done = completion_file_end(ctx);
  if (done.kind != ENDING::none) return done;
  return hypervisor_unanswered_end(*ctx.vm, END::unanswered);
}

}  // namespace

ENDING run_iteration(SUPERVISOR_CONTEXT& ctx) {
  SUPERVISOR_STATE& s = ctx.state;
  double start = monotonic_seconds();
  s.iteration++;
  ctx.seen = ctx.vm->observe(true);
  s.want = client_wants(ctx.runtime->status());
  if (!ctx.vm->answering()) return unanswered_end(ctx);
  if (!ctx.seen.looked) {
    log_line("WARNING: Vmcarrier poll command returned %d.", ctx.seen.code);
    if (++s.poll_failures > max_poll_failures) {
      log_line("ERROR: Vmcarrier poll command failed too often. ");
      return ENDING::finished(status_job_failed).with_vm(END::polls_failed);
    }
    ENDING e = unpolled_requests(ctx);
    if (e.kind != ENDING::none) return e;
  } else {
    s.poll_failures = 0;
    if (ctx.job.enable_graphics_support)
      ctx.runtime->write_graphics_status(s.current_cpu_time, s.elapsed_time, s.fraction_done);
    ENDING e = decide_end(ctx);
    if (e.kind == ENDING::none) e = follow_the_client(ctx);
    if (e.kind != ENDING::none) return e;
    network_work(ctx);
  }
  finish_iteration(ctx, start);
  return ENDING();
}

ENDING hypervisor_unanswered_end(const HYPERVISOR& vm, END end) {
  std::string name = vm.name();
  char text[256];
  snprintf(text, sizeof text, "%s did not answer. Will exit and restart in %d sec.", name.c_str(),
           failed_control_delay);
  ENDING e = ENDING::temporary(failed_control_delay, text, false).with_vm(end);
  e.note = "ERROR: " + name + " did not answer in time, rescheduling task for a later time.";
  return e;
}

void supervise(SUPERVISOR_CONTEXT& ctx) {
  for (;;) {
    watchdog_mark_counted("supervision loop, iteration ", ctx.state.iteration + 1);
    ENDING e = run_iteration(ctx);
    if (e.kind != ENDING::none) carry_out(e, ctx);
  }
}
