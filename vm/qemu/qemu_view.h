// What QEMU has told of the job's VM, folded into the one state value: its
// events (STOP, RESUME, SHUTDOWN, GUEST_PANICKED) as they come, a run status
// when one was asked for, and the end of its process. A STOP nobody asked
// for calls for a look at the run status, which tells why (a paused guest,
// an I/O error, a panic); nothing else does.
#ifndef VMC_VM_QEMU_QEMU_VIEW_H
#define VMC_VM_QEMU_QEMU_VIEW_H

#include <string>

#include "vm/qemu/qmp.h"
#include "vm/vm_state.h"

struct QEMU_VIEW {
  VM_STATE state;
  bool paused_by_us = false;
  bool shutdown_seen = false;   // QEMU said SHUTDOWN: its end is an orderly one
  bool guest_shutdown = false;  // the guest asked for it
  std::string shutdown_reason;
  bool panicked = false;        // GUEST_PANICKED since the start
  bool ended = false;           // the process has ended
  bool status_wanted = false;   // an event calls for query-status
};

// The condition of a QEMU run status ("running", "paused", ...); off for a
// status QEMU has no VM for and for one this program doesn't know.
VM_CONDITION condition_of_run_status(const std::string& status);

// ours: the event answers a command of this program (stop, cont, savevm),
// so a STOP needs no look.
void apply_qmp_event(QEMU_VIEW& view, const QMP_EVENT& event, bool ours);
void apply_run_status(QEMU_VIEW& view, const std::string& status);
// The process ended: off after QEMU's SHUTDOWN, else crashed (killed, or
// QEMU failed).
void apply_process_end(QEMU_VIEW& view);

#endif
