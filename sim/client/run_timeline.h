// What slotrun saw of a whole run, as a timeline: the VM's state over time
// as bands, samples of CPU time and fraction done, and marks for the moments
// that matter. slotrun feeds it the status messages of the program, its own
// control actions, the files it exchanged and, when it can read one, the
// VM log's state changes; the status line and the SVG picture are drawn
// from it. Times are seconds since the program first started, never
// decreasing.
//
// Without a VM log the state is what the client can tell: "starting" until
// the first status message, "running", "suspended" after a suspend,
// "quitting" or "aborting" after those requests, "ended" after the program
// ends. Once the VM log of a run has named a state, the log alone sets the
// state for the rest of that run (lower-cased VirtualBox names such as
// "paused" or "livesnapshotting").
//
// Across a restart the figures go on as the client keeps them: CPU time and
// fraction done stay at their last values until the new run reports (the
// fraction 0 that a restarted program reports before it has read its
// progress is not taken), a checkpoint made while the program quit counts
// when the restarted run first reports it, and a run that finished stands at
// a fraction of 1.
#ifndef VMC_SIM_CLIENT_RUN_TIMELINE_H
#define VMC_SIM_CLIENT_RUN_TIMELINE_H

#include <string>
#include <vector>

enum class MARK_KIND {
  start,           // the program started (again)
  checkpoint,      // the checkpoint CPU time in the status messages moved on
  suspend,
  resume,
  quit,
  abort,
  network,         // network suspended or resumed, network available
  reread,          // the init data was rewritten and announced
  trickle_up,
  trickle_down,
  upload,
  trickle_failed,     // the program announced a trickle whose file was not there
  checkpoint_failed,  // the program exited because a checkpoint failed
  end,             // the program ended with a finish file, or without one
  temporary_exit,  // the program ended asking to be started again later
};

// The short word for a kind ("checkpoint", "trickle_up", ...).
const char* mark_kind_name(MARK_KIND kind);

struct STATE_BAND {
  double start;
  double end;
  std::string state;
};

struct SAMPLE {
  double t;
  double cpu;       // reported CPU seconds
  double fraction;  // 0 to 1; < 0 when no message had one yet
  bool first;       // the first of its run: no line joins it to the one before
};

struct MARK {
  double t;
  MARK_KIND kind;
  std::string label;
};

class RUN_TIMELINE {
 public:
  void program_started(double t);
  // A message taken from the app_status channel.
  void status_message(double t, const std::string& text);
  // A message slotrun put on control_request ("<suspend/>", ...).
  void control_sent(double t, const std::string& text);
  void network_changed(double t, bool suspended);
  void file_event(double t, MARK_KIND kind, const std::string& name);
  // A state named by the VM log ("Paused").
  void vm_state(double t, const std::string& state);
  // finished: the program left a finish file.
  void program_ended(double t, MARK_KIND kind, const std::string& label, bool finished = false);
  // Time goes on: the current band reaches t.
  void touch(double t);

  const std::vector<STATE_BAND>& bands() const { return bands_; }
  const std::vector<SAMPLE>& samples() const { return samples_; }
  const std::vector<MARK>& marks() const { return marks_; }
  double end_time() const { return end_; }
  // The current state ("" before the first start), the last reported CPU
  // time and fraction done (< 0 unknown).
  std::string state() const { return bands_.empty() ? std::string() : bands_.back().state; }
  double cpu() const { return cpu_; }
  double fraction() const { return fraction_; }
  int checkpoints() const { return checkpoints_; }

 private:
  void set_state(double t, const std::string& state);
  void mark(double t, MARK_KIND kind, const std::string& label);
  double at(double t);

  std::vector<STATE_BAND> bands_;
  std::vector<SAMPLE> samples_;
  std::vector<MARK> marks_;
  double end_ = 0;
  double cpu_ = -1;
  double fraction_ = -1;
  void sample(double t);

  double checkpoint_cpu_ = -1;  // -1 before the first message that has one
  bool log_states_ = false;     // the VM log has named a state in this run
  bool new_run_ = false;        // no sample yet in this run
  bool run_fraction_ = false;   // this run has reported a fraction above 0
  int runs_ = 0;
  int checkpoints_ = 0;
};

#endif
