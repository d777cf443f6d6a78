/*
 * Turns events into three growing lists: state bands, samples and marks. Each public event first
 * passes its time through at(), which keeps time from running back and stretches the last band,
 * and then uses the time at() returned to add to the lists. The state has two sources, the
 * client's own guesses and the VM log; log_states_ decides between them and is reset when a
 * program starts.
 */
#include "sim/client/run_timeline.h"

#include <cmath>
#include <cstdlib>

#include "lib/xml.h"

namespace {

// The number in <name>...</name> of a status message, when it is one.
bool status_value(const std::string& text, const char* name, double& value) {
  // On failure value stays as it was, so callers can preset it with what should hold when the
  // message lacks the element.
  std::string s;
  if (!find_element_text(text.c_str(), (std::string("<") + name + ">").c_str(), s)) return false;
  char* end;
  double v = strtod(s.c_str(), &end);
  // The whole text must be a number: "12abc" is refused by *end, and "inf" or "nan", which strtod
  // accepts, by isfinite.
  if (s.empty() || *end || !std::isfinite(v)) return false;
  value = v;
  return true;
}

}  // namespace

const char* mark_kind_name(MARK_KIND kind) {
  switch (kind) {
    case MARK_KIND::start: return "start";
    case MARK_KIND::checkpoint: return "checkpoint";
    case MARK_KIND::suspend: return "suspend";
    case MARK_KIND::resume: return "resume";
    case MARK_KIND::quit: return "quit";
    case MARK_KIND::abort: return "abort";
    case MARK_KIND::network: return "network";
    case MARK_KIND::reread: return "reread";
    case MARK_KIND::trickle_up: return "trickle_up";
    case MARK_KIND::trickle_down: return "trickle_down";
    case MARK_KIND::upload: return "upload";
    case MARK_KIND::trickle_failed: return "trickle_failed";
    case MARK_KIND::checkpoint_failed: return "checkpoint_failed";
    case MARK_KIND::end: return "end";
    case MARK_KIND::temporary_exit: return "temporary_exit";
  }
  return "";
}

// With end_ at 10, an event at 8 is taken as 10. Callers must go on with the returned time, or
// marks and bands would no longer be in order.
double RUN_TIMELINE::at(double t) {
  if (!(t >= end_)) t = end_;  // also a NaN
  end_ = t;
  if (!bands_.empty()) bands_.back().end = t;
  return t;
}

void RUN_TIMELINE::touch(double t) { at(t); }

// Expects at(t) to have run, so that the last band already ends at t and the new one joins it
// without a gap.
void RUN_TIMELINE::set_state(double t, const std::string& state) {
  if (!bands_.empty() && bands_.back().state == state) return;
  if (!bands_.empty() && bands_.back().start == t) {
    bands_.back().state = state;  // replaced at the moment it began
    // Running from 0, then suspended and running again both at 5: the band begun at 5 is renamed
    // to "running" and, being the same as the one before, dropped, so the first band simply goes
    // on.
    if (bands_.size() > 1 && bands_[bands_.size() - 2].state == state) bands_.pop_back();
    return;
  }
  bands_.push_back({t, t, state});
}

void RUN_TIMELINE::mark(double t, MARK_KIND kind, const std::string& label) {
  marks_.push_back({t, kind, label});
}

// CPU time, fraction, checkpoint time and checkpoint count are deliberately not reset here, as
// they go on across runs.
void RUN_TIMELINE::program_started(double t) {
  t = at(t);
  runs_++;
  log_states_ = false;
  new_run_ = true;
  run_fraction_ = false;
  set_state(t, "starting");
  mark(t, MARK_KIND::start, "run " + std::to_string(runs_));
}

void RUN_TIMELINE::status_message(double t, const std::string& text) {
  t = at(t);
  double cpu = cpu_, checkpoint = -1, fraction = fraction_;
  bool has_cpu = status_value(text, "current_cpu_time", cpu);
  status_value(text, "fraction_done", fraction);
  // A restarted program reports 0 until it has read its progress again.
  if (fraction == 0 && !run_fraction_ && fraction_ > 0) fraction = fraction_;
  if (fraction > 0) run_fraction_ = true;
  if (status_value(text, "checkpoint_cpu_time", checkpoint)) {
    // The first checkpoint time ever reported is only a baseline. After 0, a report of 25 counts
    // as checkpoint 1 and another 25 as nothing. A lower value makes no mark but becomes the new
    // baseline.
    if (checkpoint_cpu_ >= 0 && checkpoint > checkpoint_cpu_) {
      mark(t, MARK_KIND::checkpoint, "checkpoint " + std::to_string(++checkpoints_));
    }
    checkpoint_cpu_ = checkpoint;
  }
  // Leaves only "starting", so messages that still arrive after a suspend or quit request do not
  // turn the state back to "running".
  if (!log_states_ && state() == "starting") set_state(t, "running");
  // Nothing new to draw; checkpoint and state have been dealt with above by then.
  if (!has_cpu && fraction == fraction_) return;
  cpu_ = cpu;
  fraction_ = fraction;
  sample(t);
}

void RUN_TIMELINE::sample(double t) {
  // A value that stays put needs only its first and last sample.
  size_t n = samples_.size();
  // The same figures at 1, 2 and 3 leave samples at 1 and 3: the second one's time is moved on. A
  // run's first sample is never moved, as it marks where that run's line begins.
  if (!new_run_ && n >= 2 && !samples_[n - 1].first && samples_[n - 1].cpu == cpu_ &&
      samples_[n - 2].cpu == cpu_ && samples_[n - 1].fraction == fraction_ && samples_[n - 2].fraction == fraction_) {
    samples_[n - 1].t = t;
  } else {
    samples_.push_back({t, cpu_, fraction_, new_run_});
  }
  new_run_ = false;
}

// The text must match an entry exactly; any other message only moves time on. Entries with a null
// state leave a mark and no change of state.
void RUN_TIMELINE::control_sent(double t, const std::string& text) {
  t = at(t);
  struct ACTION { const char* text; MARK_KIND kind; const char* label; const char* state; };
  static const ACTION actions[] = {
      {"<suspend/>", MARK_KIND::suspend, "suspend", "suspended"},
      {"<resume/>", MARK_KIND::resume, "resume", "running"},
      {"<quit/>", MARK_KIND::quit, "quit", "quitting"},
      {"<abort/>", MARK_KIND::abort, "abort", "aborting"},
      {"<reread_app_info/>", MARK_KIND::reread, "reread", nullptr},
      {"<network_available/>", MARK_KIND::network, "network available", nullptr},
  };
  for (const ACTION& a : actions) {
    if (text != a.text) continue;
    mark(t, a.kind, a.label);
    if (a.state && !log_states_ && state() != "ended") set_state(t, a.state);
    return;
  }
}

void RUN_TIMELINE::network_changed(double t, bool suspended) {
  mark(at(t), MARK_KIND::network, suspended ? "network off" : "network on");
}

void RUN_TIMELINE::file_event(double t, MARK_KIND kind, const std::string& name) {
  mark(at(t), kind, name);
}

void RUN_TIMELINE::vm_state(double t, const std::string& state) {
  t = at(t);
  std::string lower;
  // Converts ASCII letters only, so the result does not depend on the locale.
  for (char c : state) lower += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  if (lower.empty()) return;
  // From here until the next program_started(), status messages and control actions no longer set
  // the state.
  log_states_ = true;
  set_state(t, lower);
}

void RUN_TIMELINE::program_ended(double t, MARK_KIND kind, const std::string& label, bool finished) {
  t = at(t);
  // Skipped when the last report was already 1, which needs no further sample.
  if (finished && fraction_ != 1) {
    fraction_ = 1;
    sample(t);
  }
  // Not subject to log_states_: the end of the program overrides whatever state the log named
  // last.
  set_state(t, "ended");
  mark(t, kind, label);
}
