#include "supervisor/ending.h"

#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/fs.h"
#include "lib/log_line.h"
#include "lib/proc.h"
#include "lib/status_codes.h"
#include "runtime/app_runtime.h"
#include "runtime/runtime_port.h"
#include "supervisor/checkpointing.h"
#include "supervisor/context.h"
#include "supervisor/decided_end.h"
#include "supervisor/loop.h"
#include "vm/hypervisor.h"

namespace {

const char quit_note[] = "NOTE: The client asked the job to quit.";
const char abort_note[] = "NOTE: The client asked the job to abort.";
// Longer than one iteration of the loop and its look at the flags.
const double request_late_seconds = 3;

struct END_ROW {
  END end;
  bool reset_priority = false, screenshot = false;
  const char* note = "";
  VM_LOGS logs = VM_LOGS::none;
  DISPOSAL vm = DISPOSAL::leave;
  bool settle = false, status_from_vm = false;
};

using D = DISPOSAL;
using L = VM_LOGS;

// What each end does to the VM, one row per end in the order of END. A note
// or logs that depend on the case (a failed start's) come from the decider.
constexpr END_ROW end_rows[] = {
    {.end = END::polls_failed, .reset_priority = true, .screenshot = true, .logs = L::full, .vm = D::remove},
    {.end = END::quit, .reset_priority = true, .note = quit_note, .vm = D::poweroff},
    {.end = END::quit_saving, .reset_priority = true, .note = quit_note, .vm = D::save_state},
    {.end = END::client_lost, .reset_priority = true, .vm = D::poweroff},
    {.end = END::client_lost_saving, .reset_priority = true, .vm = D::save_state},
    // The signal's own note was logged when it was first seen.
    {.end = END::stop_signal, .reset_priority = true, .vm = D::poweroff},
    {.end = END::stop_signal_saving, .reset_priority = true, .vm = D::save_state},
    {.end = END::abort,
     .reset_priority = true,
     .screenshot = true,
     .note = abort_note,
     .logs = L::full,
     .vm = D::remove},
    {.end = END::heartbeat_lost, .reset_priority = true, .screenshot = true, .logs = L::full, .vm = D::remove},
    {.end = END::completion_file, .reset_priority = true, .vm = D::remove},
    {.end = END::temporary_exit_file, .reset_priority = true, .vm = D::checkpoint_then_poweroff},
    {.end = END::host_out_of_memory, .reset_priority = true, .vm = D::poweroff},
    {.end = END::premature_shutdown,
     .note = "VM Premature Shutdown Detected.",
     .logs = L::full,
     .vm = D::remove,
     .status_from_vm = true},
    {.end = END::vm_exited, .note = "Virtual machine exited.", .logs = L::exit_code, .vm = D::remove},
    {.end = END::guest_out_of_memory, .reset_priority = true, .logs = L::full, .vm = D::poweroff},
    {.end = END::control_failed, .vm = D::poweroff},
    {.end = END::suspend_failed, .vm = D::checkpoint_then_poweroff},
    {.end = END::duration_reached, .vm = D::remove},
    // The VM process is killed, as the hypervisor can't power it off; its
    // service log tells why it stopped answering. The note that names the
    // hypervisor comes from the decider.
    {.end = END::unanswered, .reset_priority = true, .logs = L::service, .vm = D::poweroff},
    {.end = END::unanswered_quit, .reset_priority = true, .note = quit_note, .logs = L::service, .vm = D::poweroff},
    {.end = END::unanswered_lost, .reset_priority = true, .logs = L::service, .vm = D::poweroff},
    {.end = END::unanswered_signal, .reset_priority = true, .logs = L::service, .vm = D::poweroff},
    {.end = END::unanswered_at_start, .logs = L::service, .vm = D::leave},
    {.end = END::start_failed, .vm = D::remove},
    {.end = END::start_failed_kept, .vm = D::leave},
    {.end = END::start_failed_temporary, .vm = D::leave, .settle = true},
    {.end = END::not_online_final, .vm = D::remove},
    {.end = END::not_online_temporary, .vm = D::leave, .settle = true},
    // A VM still starting would hold the host's memory until the retry.
    {.end = END::not_online_in_time, .logs = L::full, .vm = D::poweroff, .settle = true},
    // An end decided before a kill: what the clean-up had left to do.
    {.end = END::decided_before, .vm = D::remove_confirmed},
    {.end = END::stopped_at_start, .vm = D::leave, .settle = true},
};

constexpr bool every_end_has_its_row() {
  if (std::size(end_rows) != static_cast<size_t>(END::count)) return false;
  for (size_t i = 0; i < std::size(end_rows); ++i)
    if (static_cast<size_t>(end_rows[i].end) != i) return false;
  return true;
}
static_assert(every_end_has_its_row(), "end_rows holds one row per END, in its order");

std::string removal_failed_text() {
  char text[128];
  snprintf(text, sizeof text, "VM removal failed. Will exit and restart in %d sec.", failed_control_delay);
  return text;
}

// The client hears the VM's process id, then has 5 s before the exit.
void settle(SUPERVISOR_CONTEXT& ctx) {
  const SUPERVISOR_STATE& s = ctx.state;
  if (ctx.vm->pid() != 0) {
    ctx.runtime->report_status(ctx.vm->pid(), s.current_cpu_time, s.last_checkpoint_cpu_time, s.fraction_done,
                               s.bytes_sent, s.bytes_received);
  }
  sleep_seconds(5);
}

// A request carried out well after it came (it waited behind a command) is
// told with when it came.
std::string request_delay_words(const std::string& note) {
  double seen = note == quit_note    ? client_request_seen_at(CLIENT_REQUEST::quit)
                : note == abort_note ? client_request_seen_at(CLIENT_REQUEST::abort)
                                     : 0;
  double late = now_seconds() - seen;
  if (seen == 0 || late < request_late_seconds) return "";
  time_t t = static_cast<time_t>(seen);
  struct tm tm_buf;
  char stamp[32] = "";
  if (localtime_r(&t, &tm_buf)) strftime(stamp, sizeof stamp, "%H:%M:%S", &tm_buf);
  char words[96];
  snprintf(words, sizeof words, " It asked at %s, %.0f s before this line.", stamp, late);
  return words;
}

}  // namespace

ENDING ENDING::with_vm(END end) const {
  ENDING e = *this;
  const END_ROW& r = end_rows[static_cast<size_t>(end)];
  e.reset_priority = r.reset_priority;
  e.screenshot = r.screenshot;
  e.note = r.note;
  e.logs = r.logs;
  e.vm = r.vm;
  e.settle = r.settle;
  e.status_from_vm = r.status_from_vm;
  return e;
}

END stop_end(STOP_CAUSE cause, VM_ALLOWS allows) {
  // By cause, then by what the VM allows.
  static constexpr END ends[3][3] = {
      {END::quit_saving, END::quit, END::unanswered_quit},
      {END::client_lost_saving, END::client_lost, END::unanswered_lost},
      {END::stop_signal_saving, END::stop_signal, END::unanswered_signal},
  };
  return ends[static_cast<int>(cause)][static_cast<int>(allows)];
}

ENDING vm_half(END end) { return ENDING().with_vm(end); }

namespace {

void record(const ENDING& e, const SUPERVISOR_CONTEXT& ctx) {
  int r = record_decided_end(e, ctx.aid.result_name);
  if (r) log_line("WARNING: Can't write %s (%d); a kill before the end would run the job again.", DECIDED_END_FILE, r);
}

// The client's abort that came while a stop's checkpoint ran (and may have
// cut it short) wins over the stop.
bool abort_came(SUPERVISOR_CONTEXT& ctx, const ENDING& e) {
  return e.kind == ENDING::temporary_exit && ctx.runtime->status().abort_request.load(std::memory_order_relaxed) != 0;
}

ENDING abort_instead(SUPERVISOR_CONTEXT& ctx) {
  ENDING a = ENDING::finished(status_job_failed).with_vm(END::abort);
  record(a, ctx);
  return dispose(a, ctx);
}

}  // namespace

ENDING dispose(const ENDING& e, SUPERVISOR_CONTEXT& ctx) {
  HYPERVISOR& vm = *ctx.vm;
  if (e.reset_priority) vm.set_low_priority(false);
  if (e.screenshot) vm.dump_diagnostics(HV_DIAGNOSTICS::screen);
  if (!e.note.empty()) log_line("%s%s", e.note.c_str(), request_delay_words(e.note).c_str());
  // The VM's logs are read while its folder is still there.
  if (e.logs == VM_LOGS::service) vm.dump_diagnostics(HV_DIAGNOSTICS::service);
  if (e.logs == VM_LOGS::exit_code) vm.dump_diagnostics(HV_DIAGNOSTICS::exit_code);
  if (e.logs == VM_LOGS::full) vm.dump_diagnostics(HV_DIAGNOSTICS::full);
  switch (e.vm) {
    case DISPOSAL::leave:
      break;
    case DISPOSAL::save_state:
      checkpoint_before_exit(ctx);
      if (abort_came(ctx, e)) return abort_instead(ctx);
      vm.save_and_stop();
      break;
    case DISPOSAL::checkpoint_then_poweroff:
      checkpoint_before_exit(ctx);
      if (abort_came(ctx, e)) return abort_instead(ctx);
      vm.power_off();
      break;
    case DISPOSAL::poweroff:
      vm.power_off();
      break;
    case DISPOSAL::remove:
      vm.remove();
      break;
    case DISPOSAL::remove_confirmed: {
      HV_RESULT removed = vm.remove_left();
      if (!removed.failed()) break;
      // The end stays decided, for the start after this exit.
      log_line("ERROR: The VM could not be removed (%d); the end decided before is kept for the next start.",
               removed.code);
      if (!vm.answering()) return hypervisor_unanswered_end(vm.name());
      return ENDING::temporary(failed_control_delay, removal_failed_text(), false);
    }
  }
  if (e.settle) settle(ctx);
  ENDING end = e;
  if (e.status_from_vm) {
    unsigned long code = vm.exit_code();
    end.status = code ? static_cast<int>(code) : status_job_failed;
  }
  return end;
}

void end_process(const ENDING& e) {
  switch (e.kind) {
    case ENDING::finish:
      // Kept should the finish file not be written: the next start ends so.
      quirn_set_finish_written_hook(forget_decided_end);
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

// A final end is written down before the VM is disposed of, and again should
// the VM's exit code change its status.
void carry_out(const ENDING& e, SUPERVISOR_CONTEXT& ctx) {
  if (e.kind == ENDING::finish) record(e, ctx);
  ENDING end = dispose(e, ctx);
  if (end.kind == ENDING::finish && end.status != e.status) record(end, ctx);
  if (end.kind == ENDING::finish) ctx.vm->job_finished();
  end_process(end);
}
