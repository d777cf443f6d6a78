#include "vm/vm_state.h"

VM_STATE next_vm_state(const VM_STATE& now, VM_CONDITION c, bool passed_running) {
  VM_STATE next = now;
  next.condition = c;
  if (passed_running || c == VM_CONDITION::running) next.ran_since_start = true;
  if (c == VM_CONDITION::crashed) next.crashed_since_start = true;
  return next;
}

// Whatever an earlier run left (aborted, saved, powered off by run), the VM
// is off until the polls of this start find it.
VM_STATE started_vm_state(const VM_STATE&) { return VM_STATE(); }

const char* vm_condition_name(VM_CONDITION c) {
  switch (c) {
    case VM_CONDITION::off: return "off";
    case VM_CONDITION::starting: return "starting";
    case VM_CONDITION::running: return "running";
    case VM_CONDITION::paused: return "paused";
    case VM_CONDITION::saving: return "saving";
    case VM_CONDITION::restoring: return "restoring";
    case VM_CONDITION::crashed: return "crashed";
  }
  return "?";
}
