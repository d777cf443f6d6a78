// How the job ends. Start-up and the loop only decide: they return an
// ENDING, which names both what is done to the VM (its disposal, the notes
// it leaves) and how the process ends. carry_out, the one place that
// performs an ending, disposes of the VM and then ends the process through
// the runtime; it never returns. Keeping the decision a value lets tests
// check every end without touching a VM or leaving the process. Only a
// finish ENDING finishes: a temporary exit whose file cannot be written
// still ends without one.
#ifndef VMC_SUPERVISOR_ENDING_H
#define VMC_SUPERVISOR_ENDING_H

#include <string>

struct SUPERVISOR_CONTEXT;
enum class END;

// What is done to the VM before the process ends.
enum class DISPOSAL {
  leave,                     // as it is
  save_state,                // a checkpoint, then its state saved
  checkpoint_then_poweroff,  // a checkpoint, then powered off
  poweroff,
  remove,                    // cleaned up: powered off, unregistered, its media deleted
  // The same for a VM an earlier run left, found as a start finds it; when
  // it can't be removed, the end becomes a temporary exit of 300 s.
  remove_confirmed,
};

// Which of the hypervisor's logs are copied into the log.
enum class VM_LOGS {
  none,
  exit_code,  // only the VM's exit code, when it has one
  service,    // the end of the hypervisor's service log, after it failed
  full,       // the screenshot and the four logs too
};

struct ENDING {
  enum KIND {
    none,            // go on
    finish,          // quirn_finish(status), or with message when has_message
    temporary_exit,  // quirn_request_temporary_exit(delay, message, notice)
    plain_exit,      // exit(status) with no finish file
  };
  KIND kind = none;
  int status = 0;
  unsigned int delay = 0;
  bool has_message = false;
  std::string message;
  bool notice = false;

  // The VM's half, carried out in this order: the priority reset, the
  // screenshot, the note, the logs (read before a clean-up deletes them),
  // the disposal, then the client told the VM's process id and given 5 s.
  bool reset_priority = false;
  bool screenshot = false;
  std::string note;
  VM_LOGS logs = VM_LOGS::none;
  DISPOSAL vm = DISPOSAL::leave;
  bool settle = false;          // a temporary exit of a failed start
  bool status_from_vm = false;  // finish with the VM's exit code, 194 for none

  static ENDING finished(int status) {
    ENDING e;
    e.kind = finish;
    e.status = status;
    return e;
  }
  static ENDING finished_with_message(int status, const std::string& message, bool notice) {
    ENDING e = finished(status);
    e.has_message = true;
    e.message = message;
    e.notice = notice;
    return e;
  }
  static ENDING temporary(unsigned int delay, const std::string& message, bool notice) {
    ENDING e;
    e.kind = temporary_exit;
    e.delay = delay;
    e.has_message = true;
    e.message = message;
    e.notice = notice;
    return e;
  }
  static ENDING temporary_without_message(unsigned int delay) {
    ENDING e;
    e.kind = temporary_exit;
    e.delay = delay;
    return e;
  }
  static ENDING exit_status(int status) {
    ENDING e;
    e.kind = plain_exit;
    e.status = status;
    return e;
  }
  // The same end with the VM's half that the table gives end.
  ENDING with_vm(END end) const;
};

// The named ends of start-up and the loop, each with its VM's half; the
// process half that a decision knows only then (a status, a delay, a
// message) is added by the decider.
enum class END {
  polls_failed,            // more than 600 failed polls in a row
  quit,                    // the client's quit, without the saved state
  quit_saving,             // the same, with the saved state
  client_lost,             // the client is gone, without the saved state
  client_lost_saving,
  stop_signal,             // a stop signal to vmcarrier, without the saved state
  stop_signal_saving,
  abort,
  heartbeat_lost,
  completion_file,
  temporary_exit_file,
  host_out_of_memory,      // the VM off, the host out of memory
  premature_shutdown,      // off before its time, or crashed
  vm_exited,
  guest_out_of_memory,
  control_failed,          // a pause, resume or checkpoint that failed
  suspend_failed,          // a suspend that the hypervisor could not carry out in time
  duration_reached,
  unanswered,              // the hypervisor stopped answering
  unanswered_quit,         // ... and the client asks the job to quit
  unanswered_lost,         // ... or is gone
  unanswered_signal,       // ... or a stop signal came
  unanswered_at_start,
  start_failed,            // a final end of a failed start
  start_failed_kept,       // the same, the VM left registered as it is
  start_failed_temporary,  // a temporary exit of a failed start
  not_online_final,        // the VM did not come online: final, cleaned up
  not_online_temporary,    // ... a temporary exit, the VM left
  not_online_in_time,      // ... the wait ran out: powered off, a temporary exit
  decided_before,          // an end decided by a start that was killed before it finished
  stopped_at_start,        // the client or a signal stopped the start before the VM was started
  count,                   // not an end: their number
};

// A stop the client asks for (or that comes in its place), crossed with what
// the VM still allows for it: its state saved, a power-off, or, with the
// hypervisor not answering, only its process killed.
enum class STOP_CAUSE { quit, client_lost, stop_signal };
enum class VM_ALLOWS { saving_state, powering_off, nothing_asked };
END stop_end(STOP_CAUSE cause, VM_ALLOWS allows);

// The VM's half of an end, from the table of ends.
ENDING vm_half(END end);

// Performs the VM's half of e and gives the process end that follows, its
// status settled; the process is not left.
ENDING dispose(const ENDING& e, SUPERVISOR_CONTEXT& ctx);

// Ends the process as e says, without touching the VM.
[[noreturn]] void end_process(const ENDING& e);

// dispose, then end_process.
[[noreturn]] void carry_out(const ENDING& e, SUPERVISOR_CONTEXT& ctx);

#endif
