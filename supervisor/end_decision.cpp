#include "supervisor/end_decision.h"

#include <cstdio>

#include "lib/status_codes.h"

namespace {

struct DECIDING {
  END_DECISION d;

  void line(const std::string& text) { d.lines.push_back({text, nullptr}); }
  void refusal(const std::string& name, const char* what) {
    if (what) d.lines.push_back({name, what});
  }
  // What reading the file logged, in its order.
  void read_lines(const GUEST_FILE& f, size_t limit) {
    refusal(f.name, f.read_refused);
    if (f.read_result == err_file_too_big) line(oversized_line(f, limit));
  }
  bool ends(const ENDING& e, END end) {
    d.ending = e.with_vm(end);
    d.end = end;
    return true;
  }
};

STOP_CAUSE stop_cause(const WANT& want) {
  return want.lost ? STOP_CAUSE::client_lost : want.signal ? STOP_CAUSE::stop_signal : STOP_CAUSE::quit;
}

// The client's stop: the VM saved as the job says, or powered off, for the
// next start; with the hypervisor not answering, nothing asked of it.
bool client_stop(DECIDING& x, const WANT& want, VM_ALLOWS allows) {
  return x.ends(ENDING::temporary_without_message(86400), stop_end(stop_cause(want), allows));
}

VM_ALLOWS stop_allows(const VBOX_JOB& job) {
  return job.enable_vm_savestate_usage ? VM_ALLOWS::saving_state : VM_ALLOWS::powering_off;
}

bool aborted(DECIDING& x) { return x.ends(ENDING::finished(status_job_failed), END::abort); }

// The guest's completion file. The guest's files do not depend on the
// hypervisor, so this is asked also while the VM can't be polled.
bool completed(DECIDING& x, const GUEST_TRIGGER& t) {
  x.refusal(t.file.name, t.file.look_refused);
  if (!t.file.present) return false;
  x.line("VM Completion File Detected.");
  x.read_lines(t.file, trigger_file_limit);
  if (!t.message.empty()) x.line("VM Completion Message: " + t.message + ".");
  ENDING e = t.notice ? ENDING::finished_with_message(t.first, t.message, true) : ENDING::finished(t.first);
  return x.ends(e, END::completion_file);
}

bool temporary_exit_asked(DECIDING& x, const GUEST_TRIGGER& t) {
  x.refusal(t.file.name, t.file.look_refused);
  if (!t.file.present) return false;
  x.line("VM Temporary Exit File Detected.");
  x.read_lines(t.file, trigger_file_limit);
  if (!t.message.empty()) x.line("VM Temporary Exit Message: " + t.message + ".");
  x.d.delete_temporary_exit_file = true;
  unsigned int delay = static_cast<unsigned int>(t.first);
  ENDING e = t.notice ? ENDING::temporary(delay, t.message, true) : ENDING::temporary_without_message(delay);
  return x.ends(e, END::temporary_exit_file);
}

// The guest must touch the file at least once per interval of elapsed
// time; the first check only needs the file to exist.
bool heartbeat_lost(DECIDING& x, const GUEST_HEARTBEAT& hb, const SUPERVISOR_STATE& s, const VBOX_JOB& job) {
  x.refusal(job.heartbeat_filename, hb.refused);
  bool failed = false;
  if (!hb.present) {
    x.line("VM Heartbeat file specified, but missing.");
    failed = true;
  } else {
    int64_t last = s.first_heartbeat_check ? hb.mtime - 1 : s.last_heartbeat_mtime;
    if (last < hb.mtime) {
      x.d.last_heartbeat_mtime = hb.mtime;
      x.d.last_heartbeat_elapsed_time = s.elapsed_time;
    } else {
      x.d.last_heartbeat_mtime = last;
      x.line("VM Heartbeat file specified, but missing heartbeat.");
      failed = true;
    }
  }
  x.d.first_heartbeat_check = false;
  return failed && x.ends(ENDING::finished(status_job_failed), END::heartbeat_lost);
}

// What the VM's own condition says.
bool vm_condition_ends(DECIDING& x, const VM_SHOWS& vm, const SUPERVISOR_STATE& s, const VBOX_JOB& job) {
  if (!vm.online) {
    if (vm.host_out_of_memory) {
      x.line("NOTE: " + vm.hypervisor + " has failed to allocate enough memory to continue.");
      x.line("  This might be a temporary problem and so this job will be rescheduled for another time.");
      return x.ends(ENDING::temporary(86400, "VM Hypervisor was unable to allocate enough memory.", false),
                    END::host_out_of_memory);
    }
    if (vm.crashed || job.job_duration > s.elapsed_time)
      return x.ends(ENDING::finished(status_job_failed), END::premature_shutdown);
    // Its end is a success as ever; the line tells it from a guest that
    // finished its work.
    if (!job.completion_trigger_file.empty())
      x.line("WARNING: The guest powered off without writing its completion file ('" + job.completion_trigger_file +
             "'); the job ends with status 0.");
    return x.ends(ENDING::finished(0), END::vm_exited);
  }
  if (vm.guest_out_of_memory) {
    x.line("ERROR: VM reports there is not enough memory to finish the task.");
    return x.ends(ENDING::finished(status_guest_out_of_memory), END::guest_out_of_memory);
  }
  return false;
}

// A poll that the hypervisor did not answer: the client's wish, then a guest
// that has finished, still decide the end; no command is run for it.
void decide_unanswered(DECIDING& x, const WANT& want, const VM_SHOWS& vm, const GUEST_REPORT& guest) {
  if (want.abort) {
    aborted(x);
  } else if (want.stop) {
    client_stop(x, want, VM_ALLOWS::nothing_asked);
  } else if (!completed(x, guest.completion)) {
    // Its VM half with the note that names the hypervisor.
    x.d.ending = hypervisor_unanswered_end(vm.hypervisor, END::unanswered);
    x.d.end = END::unanswered;
  }
}

// A poll that failed: the client's requests are obeyed all the same, and a
// guest that has finished ends the job as it says.
void decide_unpolled(DECIDING& x, const WANT& want, const GUEST_REPORT& guest, const SUPERVISOR_STATE& s,
                     const VBOX_JOB& job) {
  if (s.poll_failures > max_poll_failures) {
    x.line("ERROR: Vmcarrier poll command failed too often. ");
    x.ends(ENDING::finished(status_job_failed), END::polls_failed);
  } else if (want.stop) {
    client_stop(x, want, stop_allows(job));
  } else if (want.abort) {
    aborted(x);
  } else {
    completed(x, guest.completion);
  }
}

void decide_polled(DECIDING& x, const WANT& want, const VM_SHOWS& vm, const GUEST_REPORT& guest,
                   const SUPERVISOR_STATE& s, const VBOX_JOB& job) {
  if (want.stop) {
    client_stop(x, want, stop_allows(job));
  } else if (want.abort) {
    aborted(x);
  } else if (!(heartbeat_due(job, s) && heartbeat_lost(x, guest.heartbeat, s, job)) &&
             !completed(x, guest.completion) && !temporary_exit_asked(x, guest.temporary_exit)) {
    vm_condition_ends(x, vm, s, job);
  }
}

}  // namespace

bool heartbeat_due(const VBOX_JOB& job, const SUPERVISOR_STATE& s) {
  return !job.heartbeat_filename.empty() &&
         s.elapsed_time >= s.last_heartbeat_elapsed_time + job.minimum_heartbeat_interval;
}

END_DECISION decide_end(const WANT& want, const VM_SHOWS& vm, const GUEST_REPORT& guest,
                        const SUPERVISOR_STATE& state, const VBOX_JOB& job) {
  DECIDING x;
  x.d.first_heartbeat_check = state.first_heartbeat_check;
  x.d.last_heartbeat_mtime = state.last_heartbeat_mtime;
  x.d.last_heartbeat_elapsed_time = state.last_heartbeat_elapsed_time;
  if (!vm.answering)
    decide_unanswered(x, want, vm, guest);
  else if (!vm.looked)
    decide_unpolled(x, want, guest, state, job);
  else
    decide_polled(x, want, vm, guest, state, job);
  return x.d;
}

ENDING duration_end(const VBOX_JOB& job, double elapsed_time) {
  if (job.job_duration == 0 || elapsed_time <= job.job_duration) return ENDING();
  return ENDING::finished(0).with_vm(END::duration_reached);
}

ENDING hypervisor_unanswered_end(const std::string& hypervisor, END end) {
  char text[256];
  snprintf(text, sizeof text, "%s did not answer. Will exit and restart in %d sec.", hypervisor.c_str(),
           failed_control_delay);
  ENDING e = ENDING::temporary(failed_control_delay, text, false).with_vm(end);
  e.note = "ERROR: " + hypervisor + " did not answer in time, rescheduling task for a later time.";
  return e;
}
