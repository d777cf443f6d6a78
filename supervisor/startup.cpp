#include "supervisor/startup.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/fs.h"
#include "lib/log_line.h"
#include "lib/proc.h"
#include "lib/status_codes.h"
#include "lib/stop_signals.h"
#include "lib/text.h"
#include "supervisor/decided_end.h"
#include "supervisor/guest_exchange.h"
#include "supervisor/loop.h"
#include "supervisor/options.h"
#include "supervisor/shared_files.h"
#include "supervisor/start_failure.h"
#include "vm/hypervisor.h"
#include "vmcarrier_version.h"

namespace {

void prepare_directory(const char* path, const char* label) {
  if (path_exists(path)) {
    if (!is_directory(path)) log_line("ERROR: '%s' exists but is not a directory.", label);
    return;
  }
  int r = create_directory(path);
  if (r) log_line("ERROR: couldn't create %s directory: %s.", label, error_text(r));
}

void write_cmdline(int argc, const char* const* argv) {
  FILE* f = open_shared_file("cmdline", "wb");
  if (f == nullptr) {
    log_line("Couldn't create shared/cmdline");
    return;
  }
  for (int i = 1; i < argc; ++i) fprintf(f, "%s ", argv[i]);
  fclose(f);
}

void write_checkpoint(SUPERVISOR_CONTEXT& ctx) {
  ctx.checkpoint.update(ctx.state.elapsed_time, ctx.state.current_cpu_time);
}

// A temporary exit of a failed start, with that reason (or none).
ENDING temporary_end(SUPERVISOR_CONTEXT& ctx, FAILURE_NOTE reason, END end) {
  unsigned int delay = ctx.state.temporary_exit_delay;
  ENDING e = reason == FAILURE_NOTE::none ? ENDING::temporary_without_message(delay)
                                          : ENDING::temporary(delay, note_text(reason), false);
  return e.with_vm(end);
}

// A final end of a failed start; the checkpoint keeps the times of the run.
ENDING final_end(SUPERVISOR_CONTEXT& ctx, int code, END end) {
  write_checkpoint(ctx);
  return ENDING::finished(code).with_vm(end);
}

// That note (or none), and the logs when asked.
ENDING noted(ENDING e, FAILURE_NOTE note, bool dump_logs) {
  if (note != FAILURE_NOTE::none) e.note = "\n" + note_text(note);
  if (dump_logs) e.logs = VM_LOGS::full;
  return e;
}

// What the client, or a stop signal, asks of a start under way.
enum class ASKED { nothing, stop, abort };

bool flag(const std::atomic<int>& f) { return f.load(std::memory_order_relaxed) != 0; }

ASKED asked_of_start(SUPERVISOR_CONTEXT& ctx) {
  const QUIRN_STATUS& st = ctx.runtime->status();
  if (flag(st.abort_request)) return ASKED::abort;
  if (flag(st.quit_request) || flag(st.no_heartbeat) || stop_signal_received() != 0) return ASKED::stop;
  return ASKED::nothing;
}

// A start that the client (or a signal) stopped, named as the stop it is,
// not as a failure: an abort ends the job, the VM removed; a stop before
// the hypervisor started the VM exits for the environment's clean-up, one after
// it as the loop's quit does, the VM (not yet up, so never saved) powered
// off.
ENDING stopped_during_start(SUPERVISOR_CONTEXT& ctx, ASKED asked) {
  // A start that the request cut short may have started the VM: its
  // process is the one to stop.
  bool started = ctx.vm->start_began_vm();
  if (asked == ASKED::abort) return ENDING::finished(status_job_failed).with_vm(END::abort);
  const QUIRN_STATUS& st = ctx.runtime->status();
  bool quit = flag(st.quit_request);
  if (started) {
    STOP_CAUSE cause = quit ? STOP_CAUSE::quit : stop_signal_received() != 0 ? STOP_CAUSE::stop_signal
                                                                            : STOP_CAUSE::client_lost;
    return ENDING::temporary_without_message(86400).with_vm(stop_end(cause, VM_ALLOWS::powering_off));
  }
  if (quit) log_line("NOTE: The client asked the job to quit.");
  return noted(temporary_end(ctx, FAILURE_NOTE::reason_cleanup, END::stopped_at_start), FAILURE_NOTE::cleanup_needed,
               false);
}

}  // namespace

ENDING handle_start_failure(SUPERVISOR_CONTEXT& ctx, const HV_RESULT& result) {
  log_line("ERROR: VM failed to start");
  START_VERDICT v = start_failure_verdict(result);
  if (!v.fatal) return noted(temporary_end(ctx, v.reason, END::start_failed_temporary), v.note, v.dump_logs);
  ENDING e = final_end(ctx, v.status, v.skip_cleanup ? END::start_failed_kept : END::start_failed);
  e.screenshot = ctx.vm->state().online();
  return noted(e, v.note, v.dump_logs);
}

ENDING handle_late_failure(SUPERVISOR_CONTEXT& ctx) {
  const VM_OBSERVATION& seen = ctx.seen;
  using N = FAILURE_NOTE;
  if (seen.acceleration_disabled)
    return noted(final_end(ctx, status_no_acceleration, END::not_online_final), N::acceleration_disabled, false);
  if (seen.acceleration_unsupported)
    return noted(final_end(ctx, status_no_acceleration, END::not_online_final), N::no_acceleration, false);
  if (seen.acceleration_in_use)
    return noted(temporary_end(ctx, N::reason_acceleration_taken, END::not_online_temporary), N::acceleration_taken,
                 false);
  if (seen.host_out_of_memory)
    return noted(temporary_end(ctx, N::reason_no_memory, END::not_online_temporary), N::no_memory, false);
  return noted(temporary_end(ctx, N::reason_not_online, END::not_online_in_time), N::not_online, true);
}

namespace {

// A final end that a killed start of this job decided.
struct DECIDED_BEFORE {
  bool found = false;
  ENDING end;
};

DECIDED_BEFORE read_decided_before(SUPERVISOR_CONTEXT& ctx) {
  DECIDED_BEFORE d;
  std::string other;
  std::string folder = ctx.vm->vm_name_of(ctx.aid, ctx.runtime->standalone_mode());
  DECIDED r = read_decided_end(d.end, ctx.aid.result_name, folder, other);
  if (r == DECIDED::another_job && other.empty())
    log_line("NOTE: %s names no job, and this job's VM folder is not in the slot; it is not this job's end.",
             DECIDED_END_FILE);
  else if (r == DECIDED::another_job)
    log_line("NOTE: %s is the end of another job ('%s'), not of this one.", DECIDED_END_FILE, other.c_str());
  d.found = r == DECIDED::this_job;
  return d;
}

// Steps 4 to 14: what the runtime, the hypervisor and the host are. The end
// a killed start decided is read first, before the hypervisor is asked
// anything.
ENDING check_configuration(SUPERVISOR_CONTEXT& ctx, int argc, const char* const* argv, DECIDED_BEFORE& decided,
                           HV_SETUP& setup) {
  APP_INIT_DATA& aid = ctx.aid;
  HYPERVISOR& vm = *ctx.vm;
  log_line("Detected: vmcarrier %d (%s)", VMC_VERSION_NUMBER, VMC_VERSION);
  ctx.runtime->reread_init_data(aid);
  log_line("Detected: QUIRN client v%d.%d.%d", aid.major_version, aid.minor_version, aid.release);
  decided = read_decided_before(ctx);
  std::string display;
  HV_RESULT found = vm.find(display);
  if (found.failed() && !vm.answering()) return hypervisor_unanswered_end(vm.name());
  if (found.failed()) {
    log_line("ERROR: VM initialization failed with return code: %d", found.code);
    return ENDING::finished(found.code);
  }
  parse_command_line(argc, argv, ctx.state, setup.register_only);
  if (ctx.state.trickle_period > 0) log_line("Feature: Enabling trickle-ups (Interval: %f)", ctx.state.trickle_period);
  if (!display.empty()) log_line("Detected: %s", display.c_str());
  std::string app_info = std::string(aid.project_dir) + "/app_info.xml";
  if (path_exists(app_info.c_str())) log_line("Detected: Anonymous Platform Enabled");
  if (aid.using_sandbox) log_line("Detected: Sandbox Configuration Enabled");
  if (aid.vbox_window || ctx.runtime->standalone_mode()) {
    log_line("Detected: Headless Mode Disabled");
    setup.headless = false;
  }
  if (aid.using_sandbox && aid.vbox_window) {
    log_line("Invalid configuration detected.");
    log_line("NOTE: QUIRN cannot be installed as a service and run %s in headful mode at the same time.",
             vm.name().c_str());
    return ENDING::temporary(86400, "Incompatible configuration detected.", false);
  }
  std::string refusal, reason;
  if (vm.refused(refusal, reason)) {
    log_line("%s", refusal.c_str());
    return ENDING::temporary(86400, reason, true);
  }
  std::string ready_message;
  if (!vm.host_ready(ready_message)) {
    if (!vm.answering()) return hypervisor_unanswered_end(vm.name());
    return ENDING::finished(1);
  }
  return ENDING();
}

// Steps 15 to 19: the job file, and the folders and files the guest is given.
ENDING prepare_job(SUPERVISOR_CONTEXT& ctx, int argc, const char* const* argv, HV_SETUP& setup) {
  VBOX_JOB& job = ctx.job;
  int r = job.parse(".", stderr_reader_sink());
  if (r) {
    log_line("ERROR: Cannot parse job file: %d", r);
    return ENDING::finished(r);
  }
  setup.tool_time_limit = job.vboxmanage_timeout;
  if (!job.heartbeat_filename.empty())
    log_line("Detected: Heartbeat check (file: '%s' every %f seconds)", job.heartbeat_filename.c_str(),
             job.minimum_heartbeat_interval);
  if (job.enable_shared_directory) {
    std::string scratch = std::string(ctx.aid.project_dir) + "/scratch";
    prepare_directory("shared", "shared");
    prepare_directory(scratch.c_str(), "scratch");
    for (const std::string& name : job.copy_to_shared) {
      if (shared_file_exists(name)) continue;
      if (copy_to_shared_directory(name.c_str(), name) == 0)
        log_line("Successfully copied '%s' to the shared directory.", name.c_str());
      else
        log_line("Failed to copy '%s' to the shared directory.", name.c_str());
    }
  }
  if (job.copy_cmdline_to_shared) write_cmdline(argc, argv);
  return ENDING();
}

// The VM's names, CPUs and memory, from the job, the command line and the
// checkpoint's ports; the hypervisor lowers the threads to what it allows.
void prepare_vm(SUPERVISOR_CONTEXT& ctx, HV_SETUP& setup) {
  SUPERVISOR_STATE& s = ctx.state;
  setup.job = ctx.job;
  setup.aid = ctx.aid;
  setup.standalone = ctx.runtime->standalone_mode();
  setup.vm_image_number = s.vm_image_number;
  setup.nthreads = s.nthreads;
  setup.memory_mb = s.memory_size_override;
  ctx.vm->prepare(setup);
  s.nthreads = setup.nthreads;
}

// Steps 20 to 25: the run state of the checkpoint file, and the VM's
// names, CPUs and memory. True when the VM's snapshot is to be restored.
bool restore_run_state(SUPERVISOR_CONTEXT& ctx, HV_SETUP& setup) {
  SUPERVISOR_STATE& s = ctx.state;
  APP_INIT_DATA& aid = ctx.aid;
  VBOX_JOB& job = ctx.job;
  if (aid.vbox_window && !aid.using_sandbox) setup.headless = false;

  int checkpoint_read = ctx.checkpoint.parse(".", stderr_reader_sink());
  job.pf_host_port = ctx.checkpoint.webapi_port;
  setup.remote_desktop_port = ctx.checkpoint.remote_desktop_port;
  // The file may have been damaged or edited; a port that can't be is none,
  // so the client is never told an address nobody listens on.
  if (setup.remote_desktop_port < 0 || setup.remote_desktop_port > 65535) {
    log_line("Remote desktop port %d of the checkpoint is not a port (1 to 65535); taken as none.",
             setup.remote_desktop_port);
    setup.remote_desktop_port = 0;
  }
  prepare_vm(ctx, setup);

  s.elapsed_time = ctx.checkpoint.elapsed_time;
  s.starting_cpu_time = s.current_cpu_time = s.last_checkpoint_cpu_time = ctx.checkpoint.cpu_time;
  s.last_checkpoint_elapsed_time = s.last_heartbeat_elapsed_time = s.elapsed_time;
  bool restore = s.current_cpu_time > 0;
  if (checkpoint_read == err_xml_syntax) {
    // Only the last checkpoint writes the file, so the VM's current snapshot
    // is still the state to go on from, if it has one.
    log_line("WARNING: %s cannot be read (%d); resuming the VM's current snapshot, if it has one.",
             VBOX_CHECKPOINT_FILENAME, checkpoint_read);
    restore = true;
  }
  // Without a usable file the client's own record of the last checkpoint
  // keeps the CPU time from going back below what it was told.
  if (checkpoint_read != 0 && aid.wu_cpu_time > s.current_cpu_time)
    s.starting_cpu_time = s.current_cpu_time = s.last_checkpoint_cpu_time = aid.wu_cpu_time;
  if (!job.disable_automatic_checkpoints) {
    srand(static_cast<unsigned>(getpid()));
    s.checkpoint_offset = 600.0 * (rand() / 2147483647.0);
    log_line("Feature: Checkpoint interval offset (%d seconds)", static_cast<int>(s.checkpoint_offset));
    log_line("Detected: Minimum checkpoint interval (%f seconds)", job.minimum_checkpoint_interval);
  }
  return restore;
}

// Steps 27 to 31: the VM started and awaited until it is online.
ENDING start_vm(SUPERVISOR_CONTEXT& ctx, bool restore) {
  SUPERVISOR_STATE& s = ctx.state;
  HYPERVISOR& vm = *ctx.vm;
  HV_RESULT r = vm.start(restore);
  ASKED asked = asked_of_start(ctx);
  if (r.failed() && asked != ASKED::nothing && (r.cause == HV_CAUSE::stop_requested || vm.cut_by_request()))
    return stopped_during_start(ctx, asked);
  if (r.failed() && !vm.answering()) {
    // The hypervisor may have started the VM before it stopped answering:
    // that VM is stopped as the loop stops it, not left to run unsupervised.
    if (vm.start_began_vm()) return hypervisor_unanswered_end(vm.name(), END::unanswered);
    return hypervisor_unanswered_end(vm.name());
  }
  if (r.failed()) return handle_start_failure(ctx, r);
  ctx.job.pf_host_port = vm.web_port();

  log_line("Reporting VM Process ID to QUIRN.");
  s.fraction_done = fraction_done_now(ctx.job, s.elapsed_time, s.fraction_done);  // a restart's, not 0
  ctx.runtime->report_status(vm.pid(), s.current_cpu_time, s.last_checkpoint_cpu_time,
                             s.fraction_done, s.bytes_sent, s.bytes_received);

  // "starting" counts as online, yet the guest runs only once the VM has
  // powered up: a VM that stays there has not come online.
  double deadline = monotonic_seconds() + 300;
  bool told_slow = false;
  // A guest may also run and power off between two polls (a restored VM near
  // its end): that VM came online, and the loop ends the job as it says.
  do {
    ctx.seen = vm.observe(true);
    const VM_STATE& seen = ctx.seen.state;
    if (seen.online() && seen.condition != VM_CONDITION::restoring && !seen.starting()) break;
    if (!seen.online() && seen.ran_since_start) break;
    if ((asked = asked_of_start(ctx)) != ASKED::nothing) return stopped_during_start(ctx, asked);
    if (!told_slow && (told_slow = monotonic_seconds() > deadline - 240))
      log_line("NOTE: The VM has not come online within 60 seconds; vmcarrier waits for it up to 300 seconds.");
    sleep_seconds(1);
  } while (monotonic_seconds() <= deadline);

  vm.set_low_priority(true);
  const VM_STATE& seen = ctx.seen.state;
  if ((!seen.online() || seen.starting()) && !seen.ran_since_start) return handle_late_failure(ctx);
  return ENDING();
}

}  // namespace

ENDING start_up(SUPERVISOR_CONTEXT& ctx, int argc, const char* const* argv) {
  DECIDED_BEFORE decided;
  HV_SETUP setup;
  ENDING e = check_configuration(ctx, argc, argv, decided, setup);
  // A hypervisor (or host) that can't be used now never turns a decided end
  // into another: it is completed once it can be.
  if (decided.found && e.kind != ENDING::none) {
    log_line("NOTE: The end decided before vmcarrier was stopped (status %d) is kept for a later start.",
             decided.end.status);
    if (e.kind != ENDING::finish) return e;
    return ENDING::temporary(ctx.state.temporary_exit_delay, note_text(FAILURE_NOTE::reason_cleanup), false);
  }
  if (e.kind == ENDING::none) e = prepare_job(ctx, argc, argv, setup);
  // Nor does a job file that can't be read now.
  if (e.kind != ENDING::none && !decided.found) return e;
  bool restore = restore_run_state(ctx, setup);
  // A start killed after it decided a final end: that end is completed, the
  // job not run again.
  if (decided.found) {
    e = decided.end;
    log_line("NOTE: The end decided before vmcarrier was stopped is completed: status %d.", e.status);
    return e.with_vm(END::decided_before);
  }
  const VBOX_JOB& job = ctx.job;
  if (job.job_duration != 0 && ctx.state.elapsed_time > job.job_duration) return ENDING::exit_status(status_duration_used);
  e = start_vm(ctx, restore);
  if (e.kind != ENDING::none) return e;

  export_init_data(ctx.aid, job, *ctx.vm);
  report_web_application(job, *ctx.runtime);
  report_remote_desktop(ctx.vm->remote_desktop_port(), *ctx.runtime);
  ctx.checkpoint.webapi_port = job.pf_host_port;
  ctx.checkpoint.remote_desktop_port = ctx.vm->remote_desktop_port();
  write_checkpoint(ctx);
  ctx.runtime->status().reread_app_info = 1;
  return ENDING();
}
