// The VM's state as the program knows it: one value, of which the VM object
// is the only writer. The condition is what the last poll (or command) found;
// the rest is what the VM went through since its last start.
#ifndef VMC_VM_VM_STATE_H
#define VMC_VM_VM_STATE_H

enum class VM_CONDITION {
  off,        // powered off, saved, or any state outside the table
  starting,   // counted as online (it has a process to stop), not powered up
  running,    // running, or another online state without a flag of its own
  paused,
  saving,
  restoring,
  crashed,    // aborted or in Guru Meditation
};

struct VM_STATE {
  VM_CONDITION condition = VM_CONDITION::off;
  // Running at least once since the last start, however briefly: a VM found
  // off afterwards has come online and gone, not failed to start.
  bool ran_since_start = false;
  // Ended aborted or in Guru Meditation since the last start; powering the
  // VM off afterwards does not undo how the job ended.
  bool crashed_since_start = false;

  bool online() const {
    return condition != VM_CONDITION::off && condition != VM_CONDITION::crashed;
  }
  bool starting() const { return condition == VM_CONDITION::starting; }
  bool is(VM_CONDITION c) const { return condition == c; }
  // In a crash now, or ended in one since the last start.
  bool crashed() const { return condition == VM_CONDITION::crashed || crashed_since_start; }
  bool operator==(const VM_STATE&) const = default;
};

// The state after the VM was found in condition c; passed_running when the
// VM was running on the way there (a log that shows it running, then off).
VM_STATE next_vm_state(const VM_STATE& now, VM_CONDITION c, bool passed_running = false);

// The state of a VM that is being started: off, nothing seen since.
VM_STATE started_vm_state(const VM_STATE& now);

const char* vm_condition_name(VM_CONDITION c);

#endif
