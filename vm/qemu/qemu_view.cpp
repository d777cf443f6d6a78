/*
 * Folds QMP events, run statuses and the end of the process into one QEMU_VIEW. Each change of
 * condition goes through next_vm_state. Once ended is set, the view's state no longer changes, so
 * late events can't revive a VM.
 */
#include "vm/qemu/qemu_view.h"

VM_CONDITION condition_of_run_status(const std::string& s) {
  if (s == "running") return VM_CONDITION::running;
  if (s == "paused" || s == "suspended" || s == "debug") return VM_CONDITION::paused;
  if (s == "prelaunch") return VM_CONDITION::starting;
  if (s == "inmigrate" || s == "restore-vm") return VM_CONDITION::restoring;
  // A saved QEMU (postmigrate) only waits for its quit.
  if (s == "save-vm" || s == "finish-migrate" || s == "postmigrate") return VM_CONDITION::saving;
  if (s == "guest-panicked" || s == "internal-error" || s == "io-error" || s == "watchdog")
    return VM_CONDITION::crashed;
  return VM_CONDITION::off;
}

void apply_qmp_event(QEMU_VIEW& v, const QMP_EVENT& e, bool ours) {
  if (v.ended) return;
  switch (e.kind) {
    // A STOP that this program didn't cause leaves its reason open, so it asks for a status. With
    // paused_by_us set, the pause is already explained.
    case QMP_EVENT_KIND::STOP:
      // After a panic the guest stays as it was left.
      if (v.state.condition == VM_CONDITION::crashed) return;
      v.state = next_vm_state(v.state, VM_CONDITION::paused);
      if (!ours && !v.paused_by_us) v.status_wanted = true;
      return;
    case QMP_EVENT_KIND::RESUME:
      v.state = next_vm_state(v.state, VM_CONDITION::running);
      v.status_wanted = false;
      return;
    case QMP_EVENT_KIND::GUEST_PANICKED:
      v.panicked = true;
      v.state = next_vm_state(v.state, VM_CONDITION::crashed);
      v.status_wanted = false;
      return;
    case QMP_EVENT_KIND::SHUTDOWN:
      v.shutdown_seen = true;
      v.guest_shutdown = e.guest;
      v.shutdown_reason = e.reason;
      // A shutdown after a panic keeps the condition crashed, which apply_process_end then reads.
      if (v.state.condition != VM_CONDITION::crashed) v.state = next_vm_state(v.state, VM_CONDITION::off);
      v.status_wanted = false;
      return;
    case QMP_EVENT_KIND::OTHER:
      return;
  }
}

void apply_run_status(QEMU_VIEW& v, const std::string& status) {
  // Cleared before the test for ended, as any status that arrives answers the request.
  v.status_wanted = false;
  if (v.ended) return;
  VM_CONDITION c = condition_of_run_status(status);
  if (c == VM_CONDITION::crashed && status == "guest-panicked") v.panicked = true;
  v.state = next_vm_state(v.state, c);
}

void apply_process_end(QEMU_VIEW& v) {
  if (v.ended) return;
  v.ended = true;
  v.status_wanted = false;
  // A SHUTDOWN alone isn't enough: panic, quit and end still count as a crash.
  bool orderly = v.shutdown_seen && v.state.condition != VM_CONDITION::crashed;
  v.state = next_vm_state(v.state, orderly ? VM_CONDITION::off : VM_CONDITION::crashed);
}
