#include "supervisor/ending.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lib/fs.h"
#include "lib/log_line.h"
#include "lib/proc.h"
#include "runtime/app_runtime.h"
#include "supervisor/checkpointing.h"
#include "supervisor/context.h"
#include "supervisor/decided_end.h"
#include "vm/hypervisor.h"

namespace {

const char unanswered_note[] = "ERROR: VirtualBox did not answer in time, rescheduling task for a later time.";
const char quit_note[] = "NOTE: The client asked the job to quit.";
const char abort_note[] = "NOTE: The client asked the job to abort.";

struct END_ROW {
  END end;
  bool reset_priority, screenshot;
  const char* note;
  VM_LOGS logs;
  DISPOSAL vm;
  bool settle, status_from_vm;
};

using D = DISPOSAL;
using L = VM_LOGS;

// What each end does to the VM, in the order of ENDING's fields. A note or
// logs that depend on the case (a failed start's) come from the decider.
const END_ROW end_rows[] = {
    {END::polls_failed, true, true, "", L::full, D::remove, false, false},
    {END::quit, true, false, quit_note, L::none, D::poweroff, false, false},
    {END::quit_saving, true, false, quit_note, L::none, D::save_state, false, false},
    {END::client_lost, true, false, "", L::none, D::poweroff, false, false},
    {END::client_lost_saving, true, false, "", L::none, D::save_state, false, false},
    // The signal's own note was logged when it was first seen.
    {END::stop_signal, true, false, "", L::none, D::poweroff, false, false},
    {END::stop_signal_saving, true, false, "", L::none, D::save_state, false, false},
    {END::abort, true, true, abort_note, L::full, D::remove, false, false},
    {END::heartbeat_lost, true, true, "", L::full, D::remove, false, false},
    {END::completion_file, true, false, "", L::none, D::remove, false, false},
    {END::temporary_exit_file, true, false, "", L::none, D::checkpoint_then_poweroff, false, false},
    {END::host_out_of_memory, true, false, "", L::none, D::poweroff, false, false},
    {END::premature_shutdown, false, false, "VM Premature Shutdown Detected.", L::full, D::remove, false, true},
    {END::vm_exited, false, false, "Virtual machine exited.", L::exit_code, D::remove, false, false},
    {END::guest_out_of_memory, true, false, "", L::full, D::poweroff, false, false},
    {END::control_failed, false, false, "", L::none, D::poweroff, false, false},
    {END::duration_reached, false, false, "", L::none, D::remove, false, false},
    // The VM process is killed, as the hypervisor can't power it off.
    {END::unanswered, true, false, unanswered_note, L::none, D::poweroff, false, false},
    {END::unanswered_quit, true, false, quit_note, L::none, D::poweroff, false, false},
    {END::unanswered_lost, true, false, "", L::none, D::poweroff, false, false},
    {END::unanswered_signal, true, false, "", L::none, D::poweroff, false, false},
    {END::unanswered_at_start, false, false, unanswered_note, L::none, D::leave, false, false},
    {END::start_failed, false, false, "", L::none, D::remove, false, false},
    {END::start_failed_kept, false, false, "", L::none, D::leave, false, false},
    {END::start_failed_temporary, false, false, "", L::none, D::leave, true, false},
    {END::not_online_final, false, false, "", L::none, D::remove, false, false},
    {END::not_online_temporary, false, false, "", L::none, D::leave, true, false},
    // A VM still starting would hold the host's memory until the retry.
    {END::not_online_in_time, false, false, "", L::full, D::poweroff, true, false},
    // An end decided before a kill: what the clean-up had left to do.
    {END::decided_before, false, false, "", L::none, D::remove, false, false},
};

// The client hears the VM's process id, then has 5 s before the exit.
void settle(SUPERVISOR_CONTEXT& ctx) {
  const SUPERVISOR_STATE& s = ctx.state;
  if (ctx.vm->vm_pid != 0) {
    ctx.runtime->report_status(ctx.vm->vm_pid, s.current_cpu_time, s.last_checkpoint_cpu_time, s.fraction_done,
                               s.bytes_sent, s.bytes_received);
  }
  sleep_seconds(5);
}

}  // namespace

ENDING ENDING::with_vm(END end) const {
  ENDING e = *this;
  for (const END_ROW& r : end_rows) {
    if (r.end != end) continue;
    e.reset_priority = r.reset_priority;
    e.screenshot = r.screenshot;
    e.note = r.note;
    e.logs = r.logs;
    e.vm = r.vm;
    e.settle = r.settle;
    e.status_from_vm = r.status_from_vm;
  }
  return e;
}

ENDING vm_half(END end) { return ENDING().with_vm(end); }

ENDING dispose(const ENDING& e, SUPERVISOR_CONTEXT& ctx) {
  VBOX_BASE& vm = *ctx.vm;
  if (e.reset_priority) vm.reset_vm_process_priority();
  if (e.screenshot) vm.capture_screenshot();
  if (!e.note.empty()) log_line("%s", e.note.c_str());
  // The VM's logs are read while its folder is still there.
  if (e.logs != VM_LOGS::none) vm.dump_hypervisor_logs(e.logs == VM_LOGS::full);
  switch (e.vm) {
    case DISPOSAL::leave:
      break;
    case DISPOSAL::save_state:
      checkpoint_before_exit(ctx);
      vm.stop();
      break;
    case DISPOSAL::checkpoint_then_poweroff:
      checkpoint_before_exit(ctx);
      vm.poweroff();
      break;
    case DISPOSAL::poweroff:
      vm.poweroff();
      break;
    case DISPOSAL::remove:
      vm.cleanup();
      break;
  }
  if (e.settle) settle(ctx);
  ENDING end = e;
  if (e.status_from_vm) {
    unsigned long code = 0;
    vm.get_vm_exit_code(code);
    end.status = code ? static_cast<int>(code) : 194;
  }
  return end;
}

void end_process(const ENDING& e) {
  switch (e.kind) {
    case ENDING::finish:
      forget_decided_end();
      forget_unfinished_vm();
      if (e.has_message) quirn_finish_with_message(e.status, e.message.c_str(), e.notice);
      quirn_finish(e.status);
    case ENDING::plain_exit:
      // No static destructors: the runtime's timer thread is still running.
      fflush(nullptr);
      _exit(e.status);
    case ENDING::temporary_exit:
    case ENDING::none:
      break;
  }
  // "none" is no end; should it come here, it must not become a finish, so it
  // ends as a temporary exit of a day.
  ENDING t = e.kind == ENDING::temporary_exit ? e : ENDING::temporary_without_message(86400);
  int r = quirn_request_temporary_exit(static_cast<int>(t.delay), t.has_message ? t.message.c_str() : nullptr,
                                       t.notice);
  // Only when "quirn_temporary_exit" could not be written: end anyway, lock
  // released and without a finish file, rather than run on with a stopped VM.
  log_line("ERROR: Can't write quirn_temporary_exit (%d); exiting without it.", r);
  quirn_exit(0);
}

namespace {

void record(const ENDING& e) {
  int r = record_decided_end(e);
  if (r) log_line("WARNING: Can't write %s (%d); a kill before the end would run the job again.", DECIDED_END_FILE, r);
}

}  // namespace

// A final end is written down before the VM is disposed of, and again should
// the VM's exit code change its status.
void carry_out(const ENDING& e, SUPERVISOR_CONTEXT& ctx) {
  if (e.kind == ENDING::finish) record(e);
  ENDING end = dispose(e, ctx);
  if (end.kind == ENDING::finish && end.status != e.status) record(end);
  end_process(end);
}
