// Whether an iteration ends the job, and how: a pure function of what the
// client wants, what the VM shows, what the guest asks and the run's state.
// It does no I/O and logs nothing; it gives the end to carry out, the lines
// to log before it (in their order), and what the run's state becomes.
#ifndef VMC_SUPERVISOR_END_DECISION_H
#define VMC_SUPERVISOR_END_DECISION_H

#include <cstdint>
#include <string>
#include <vector>

#include "jobfiles/vbox_job.h"
#include "supervisor/ending.h"
#include "supervisor/guest_report.h"
#include "supervisor/state.h"

const int max_poll_failures = 600;
const int failed_control_delay = 300;  // temporary exit after a failed pause, resume, snapshot

// What the VM shows this iteration.
struct VM_SHOWS {
  bool answering = true;  // false once the hypervisor stopped answering
  bool looked = true;     // the poll gave the VM's state
  bool online = false;
  bool crashed = false;   // since its start, powered off or not
  bool host_out_of_memory = false;
  bool guest_out_of_memory = false;
  std::string hypervisor;  // its name in the messages
};

// A line to log: text, or, with refused set, the refusal of the guest file
// named text (logged once per name).
struct DECISION_LINE {
  std::string text;
  const char* refused = nullptr;
  bool operator==(const DECISION_LINE&) const = default;
};

struct END_DECISION {
  END end = END::count;  // count: the job goes on
  ENDING ending;         // kind none: the job goes on
  std::vector<DECISION_LINE> lines;
  // The heartbeat's watch, as the check leaves it.
  bool first_heartbeat_check = true;
  int64_t last_heartbeat_mtime = 0;
  double last_heartbeat_elapsed_time = 0;
  // The guest's temporary-exit file is deleted before the end.
  bool delete_temporary_exit_file = false;
};

// Whether the heartbeat's check is due.
bool heartbeat_due(const VBOX_JOB& job, const SUPERVISOR_STATE& state);

// The ends of the iteration in the order it tests them; state.poll_failures
// counts this iteration's failed poll.
END_DECISION decide_end(const WANT& want, const VM_SHOWS& vm, const GUEST_REPORT& guest,
                        const SUPERVISOR_STATE& state, const VBOX_JOB& job);

// The end once the job's duration has passed; none before.
ENDING duration_end(const VBOX_JOB& job, double elapsed_time);

// The end once the hypervisor has stopped answering (a run of its tool timed out):
// a temporary exit with the note that names it, the VM left for the next
// start to find and cope with; END::unanswered stops a VM that runs.
ENDING hypervisor_unanswered_end(const std::string& hypervisor, END end = END::unanswered_at_start);

#endif
