#include "supervisor/loop.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "lib/log_line.h"
#include "lib/proc.h"
#include "lib/status_codes.h"
#include "lib/stop_signals.h"
#include "lib/text.h"
#include "runtime/runtime_port.h"
#include "runtime/watchdog.h"
#include "supervisor/checkpointing.h"
#include "supervisor/end_decision.h"
#include "supervisor/guest_exchange.h"
#include "supervisor/guest_report.h"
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

// reason is a printf format with one %d, filled with the same delay the ending carries, so the
// text and the actual wait agree. error is logged as plain text.
ENDING control_failed(const char* error, const char* reason) {
  log_line("%s", error);
  char text[256];
  snprintf(text, sizeof text, reason, failed_control_delay);
  return ENDING::temporary(failed_control_delay, text, false).with_vm(END::control_failed);
}

// What the VM shows in the last look.
VM_SHOWS vm_shows(const SUPERVISOR_CONTEXT& ctx) {
  const VM_OBSERVATION& seen = ctx.seen;
  VM_SHOWS v;
  v.answering = ctx.vm->answering();
  v.looked = seen.looked;
  v.online = seen.state.online();
  v.crashed = seen.state.condition == VM_CONDITION::crashed || seen.state.crashed_since_start;
  v.host_out_of_memory = seen.host_out_of_memory;
  v.guest_out_of_memory = seen.guest_out_of_memory;
  v.hypervisor = ctx.vm->name();
  return v;
}

// The parts of the guest's report this iteration uses: none once the client
// ends the job, only the completion while the VM can't be polled.
GUEST_LOOK guest_look(const WANT& want, const VM_SHOWS& vm, const SUPERVISOR_STATE& s, const VBOX_JOB& job) {
  GUEST_LOOK look;
  if (want.stop || want.abort) return look;
  if (!vm.answering || !vm.looked) {
    look.completion = !vm.answering || s.poll_failures <= max_poll_failures;
    return look;
  }
  look.heartbeat = heartbeat_due(job, s);
  look.completion = look.temporary_exit = true;
  bool running = !want.pause;
  look.progress = running && job.job_duration == 0 && !job.fraction_done_filename.empty();
  look.transfers = running && s.iteration % 10 == 0;
  return look;
}

// Logs the decision's lines, keeps its state and deletes what it says.
ENDING take_decision(SUPERVISOR_CONTEXT& ctx, const END_DECISION& d) {
  SUPERVISOR_STATE& s = ctx.state;
  for (const DECISION_LINE& l : d.lines) {
    if (l.refused)
      note_shared_refusal(l.text, l.refused);
    else
      log_line("%s", l.text.c_str());
  }
  s.first_heartbeat_check = d.first_heartbeat_check;
  s.last_heartbeat_mtime = d.last_heartbeat_mtime;
  s.last_heartbeat_elapsed_time = d.last_heartbeat_elapsed_time;
  if (d.delete_temporary_exit_file) {
    s.temporary_exit_delay = d.ending.delay;
    delete_shared_file(ctx.job.temporary_exit_trigger_file);
  }
  return d.ending;
}

// While the VM can't be polled, a pause the client wants is still asked for;
// one that fails stops the VM.
ENDING pause_unpolled(SUPERVISOR_CONTEXT& ctx) {
  if (!ctx.state.want.pause || paused(ctx) || !ctx.vm->pause().failed()) return ENDING();
  return control_failed("ERROR: VM task failed to pause, rescheduling task for a later time.",
                        "VM suspend failed. Will exit and restart in %d sec.");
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
ENDING running_work(SUPERVISOR_CONTEXT& ctx, const GUEST_REPORT& guest) {
  SUPERVISOR_STATE& s = ctx.state;
  HYPERVISOR& vm = *ctx.vm;
  VBOX_JOB& job = ctx.job;
  RUNTIME_PORT& runtime = *ctx.runtime;

  if (paused(ctx) && locked(vm.resume()))
    return control_failed("ERROR: VM task failed to resume, rescheduling task for a later time.",
                          "VM resume failed. Will exit and restart in %d sec.");
  if (s.iteration % 10 == 0) {
    s.current_cpu_time = vm.cpu_time() + s.starting_cpu_time;
    forward_trickle_ups(guest, runtime);
    forward_intermediate_uploads(guest, job, runtime);
  }
  s.fraction_done = fraction_done_from(job, s.elapsed_time, s.fraction_done, guest.progress);
  runtime.report_status(0, s.current_cpu_time, s.last_checkpoint_cpu_time, s.fraction_done, 0, 0);
  if (s.elapsed_time - s.last_status_report_time >= status_report_period) status_report_block(ctx);
  ENDING e = checkpoint_when_due(ctx);
  if (e.kind != ENDING::none) return e;
  if (s.trickle_period != 0)
    send_trickle_status_event(s.elapsed_time, s.trickle_period, s.last_trickle_time, runtime);
  if (flag(runtime.status().reread_app_info)) reread_preferences(ctx);
  e = duration_end(job, s.elapsed_time);
  if (e.kind != ENDING::none && job.enable_vela_dataformat) write_vela_output();
  return e;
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
ENDING follow_the_client(SUPERVISOR_CONTEXT& ctx, const GUEST_REPORT& guest) {
  if (ctx.state.want.pause) return pause_for_client(ctx);
  ctx.state.suspend_unmet_since = 0;
  return running_work(ctx, guest);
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

}  // namespace

ENDING run_iteration(SUPERVISOR_CONTEXT& ctx) {
  SUPERVISOR_STATE& s = ctx.state;
  const VBOX_JOB& job = ctx.job;
  double start = monotonic_seconds();
  s.iteration++;
  ctx.seen = ctx.vm->observe(true);
  s.want = client_wants(ctx.runtime->status());
  VM_SHOWS shown = vm_shows(ctx);
  if (shown.answering && !shown.looked) {
    log_line("WARNING: Vmcarrier poll command returned %d.", ctx.seen.code);
    ++s.poll_failures;
  } else if (shown.answering) {
    s.poll_failures = 0;
    if (job.enable_graphics_support)
      ctx.runtime->write_graphics_status(s.current_cpu_time, s.elapsed_time, s.fraction_done);
  }
  GUEST_REPORT guest = look_at_guest(job, guest_look(s.want, shown, s, job));
  ENDING e = take_decision(ctx, decide_end(s.want, shown, guest, s, job));
  if (e.kind == ENDING::none) e = shown.looked ? follow_the_client(ctx, guest) : pause_unpolled(ctx);
  if (e.kind != ENDING::none) return e;
  if (shown.looked) network_work(ctx);
  finish_iteration(ctx, start);
  return ENDING();
}

void supervise(SUPERVISOR_CONTEXT& ctx) {
  for (;;) {
    watchdog_mark_counted("supervision loop, iteration ", ctx.state.iteration + 1);
    ENDING e = run_iteration(ctx);
    if (e.kind != ENDING::none) carry_out(e, ctx);
  }
}
