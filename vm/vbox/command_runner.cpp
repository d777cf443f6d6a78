#include "vm/vbox/command_runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "lib/fs.h"
#include "lib/proc.h"
#include "lib/text.h"
#include "runtime/runtime_port.h"
#include "runtime/watchdog.h"
#include "vm/process_runner.h"
#include "vm/vbox/trace_digest.h"

namespace {

// The waits for the VM after a command (power-off, online, process id) and
// the retry sleeps of one command, beside the state-change limit.
const double longest_vm_wait = 300 + 31;
const double watchdog_margin = 60;

bool has_arg(const std::vector<std::string>& argv, const char* arg) {
  for (const std::string& a : argv)
    if (a == arg) return true;
  return false;
}

// Commands that change what VirtualBox keeps on disk or the VM's run state,
// which take as long as the guest's memory and disks are large.
bool is_state_change(const std::vector<std::string>& argv) {
  if (argv.size() < 3) return false;
  const std::string& sub = argv[2];
  const std::string action = argv.size() > 4 ? argv[4] : "";
  if (sub == "startvm" || sub == "unregistervm" || sub == "clonevm" || sub == "clonemedium" ||
      sub == "clonehd" || sub == "import" || sub == "export")
    return true;
  if (sub == "snapshot") return action != "list" && action != "showvminfo";
  if (sub == "controlvm")
    return action == "savestate" || action == "poweroff" || action == "acpipowerbutton" || action == "reset";
  if (sub == "closemedium") return has_arg(argv, "--delete");
  if (sub == "modifymedium" || sub == "modifyhd") return has_arg(argv, "--compact") || has_arg(argv, "--resize");
  return false;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

bool is_multiattach_refusal(const std::string& output) {
  return contains(output, "Cannot attach medium") && contains(output, "the media type") &&
         contains(output, "MultiAttach") &&
         contains(output, "can only be attached to machines that were created with VirtualBox 4.0 or later");
}

}  // namespace

void COMMAND_RUNNER::pause(double seconds) { sleep_seconds(seconds); }

void VBOX_RECORDER::trace(const std::string& command, const std::string& output, int result,
                          const VBOX_RUN_TIME& time) {
  vbox_trace(command, output, result, time);
}

void VBOX_RECORDER::log(const std::string& text) { log_line("%s", text.c_str()); }

double vbox_longest_step(const VBOX_TIME_LIMITS& limits) {
  double longest = std::max(limits.query, limits.state_change);
  return longest + longest_vm_wait + watchdog_margin;
}

double longest_tool_step() { return vbox_longest_step(); }

VBOX_TOOL::VBOX_TOOL() = default;
VBOX_TOOL::~VBOX_TOOL() = default;

void VBOX_TOOL::set_runner(COMMAND_RUNNER* runner) { runner_ = runner; }

COMMAND_RUNNER& VBOX_TOOL::runner() {
  if (runner_) return *runner_;
  if (!process_runner_) process_runner_ = std::make_unique<PROCESS_RUNNER>();
  return *process_runner_;
}

void VBOX_TOOL::set_recorder(VBOX_RECORDER* recorder) { recorder_ = recorder; }

VBOX_RECORDER& VBOX_TOOL::recorder() { return recorder_ ? *recorder_ : files_; }

void VBOX_TOOL::follow_limits() {
  if (watchdog_bound() > 0) watchdog_set_bound(longest_step());
}

void VBOX_TOOL::set_limits(const VBOX_TIME_LIMITS& limits) {
  limits_ = limits;
  follow_limits();
}

void VBOX_TOOL::raise_limits(double seconds) {
  if (seconds > limits_.query) limits_.query = seconds;
  if (seconds > limits_.state_change) limits_.state_change = seconds;
  follow_limits();
}

double VBOX_TOOL::limit_for(const std::vector<std::string>& argv) const {
  return is_state_change(argv) ? limits_.state_change : limits_.query;
}

void VBOX_TOOL::say(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = vformatted_text(format, ap);
  va_end(ap);
  recorder().log(text);
}

int vbox_result_code(const std::string& output) {
  if (contains(output, "RPC_S_SERVER_UNAVAILABLE")) return vbox_e_rpc_unavailable;
  size_t start = output.find("(0x");
  if (start == std::string::npos) return 0;
  start += 1;
  size_t end = output.find(')', start);
  std::string number = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
  errno = 0;
  char* rest = nullptr;
  unsigned long long value = strtoull(number.c_str(), &rest, 16);
  // "0x" alone converts as a bare 0 and leaves the x behind: no number.
  if (rest == number.c_str() || *rest != '\0' || errno != 0 || number.size() <= 2) return 0;
  return static_cast<int>(static_cast<unsigned int>(value));
}

int vbox_run_result(const std::string& output, int exit_status) {
  int code = vbox_result_code(output);
  // 126 and 127: no tool ran at all, which the callers' own checks (the
  // version check first) tell apart.
  if (code != 0 || exit_status == 0 || exit_status == 126 || exit_status == 127) return code;
  // VirtualBox's own answers without a code that leave nothing to do.
  if (contains(output, "is not currently running") || contains(output, "does not have any snapshots")) return 0;
  return vbox_failed_silently;
}

std::string vbox_silent_failure_words(int exit_status) {
  if (exit_status >= 0) {
    return "VBoxManage exited with status " + std::to_string(exit_status) + " and printed no result code";
  }
  static const struct {
    int number;
    const char* name;
  } names[] = {{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
               {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"},
               {SIGSEGV, "SIGSEGV"}, {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}};
  int sig = -exit_status;
  std::string name = "an unnamed signal";
  for (const auto& n : names)
    if (n.number == sig) name = n.name;
  return "VBoxManage was killed by signal " + std::to_string(sig) + " (" + name + ") and printed no result code";
}

namespace {

// Past the limit the file becomes its ".old" copy and starts afresh, as
// stderr.txt does, so a long run keeps both files bounded.
FILE* open_rotated(const char* name, const char* old_name, bool& rotated) {
  struct stat st;
  rotated = stat(name, &st) == 0 && static_cast<double>(st.st_size) > vbox_trace_limit &&
            rename(name, old_name) == 0;
  return fopen(name, "ae");
}

}  // namespace

void vbox_trace(const std::string& command, const std::string& output, int result, const VBOX_RUN_TIME& time) {
  bool rotated = false;
  if (FILE* f = open_rotated("vbox_replay.txt", "vbox_replay.old", rotated)) {
    fprintf(f, "%s\n", command.c_str());
    fclose(f);
  }
  if (FILE* f = open_rotated("vbox_trace.txt", "vbox_trace.old", rotated)) {
    // The entries before the file's fresh start are in the old one.
    if (rotated) forget_trace_timings();
    std::string header = log_header();
    fprintf(f, "%s\nCommand: %s\nExit Code: %d\nOutput:\n%s\n", header.c_str(), command.c_str(),
            result, output.c_str());
    if (fclose(f) == 0 && time.seconds >= 0) note_trace_timing({header, command, time.start, time.seconds});
  }
}

namespace {

// The run's own limit, cut short once the client asks the job to end: a
// question or a setting at once (after the grace), a change of the VM's
// state (a snapshot, a saved state, which keep the work done) only on an
// abort.
struct VBOX_RUN_LIMIT : RUN_LIMIT {
  double start = monotonic_seconds();
  double limit;
  double grace;
  bool keeps_work;
  double stop_seen = 0;
  RUNTIME_PORT* client;
  VBOX_RUN_LIMIT(double seconds, double stop_grace, bool state_change, RUNTIME_PORT* runtime)
      : limit(seconds), grace(stop_grace), keeps_work(state_change), client(runtime) {}
  double deadline() override {
    double d = start + limit;
    if (stop_seen != 0 || client == nullptr) return stop_seen != 0 ? std::min(d, stop_seen + grace) : d;
    client->watch_requests();
    if (keeps_work ? client->abort_requested() : client->end_requested()) {
      stop_seen = std::max(monotonic_seconds(), start);
      d = std::min(d, stop_seen + grace);
    }
    return d;
  }
};

}  // namespace

int VBOX_TOOL::run_once(const VBOX_COMMAND& command, std::string& output, const char* item) {
  output.clear();
  int exit_status = 0;
  std::vector<std::string> argv = command.argv();
  watchdog_mark(std::string("VBoxManage (") + item + "): " + command.text());
  VBOX_RUN_LIMIT limit(limit_for(argv), limits_.stop_grace, is_state_change(argv), runtime_);
  int err = runner().run_limited(argv, output, exit_status, limit);
  if (err == run_timed_out) {
    // Cut short by the client's end, not given up at its own limit: a stop
    // is named as a stop. After an abort VirtualBox is still asked to remove
    // the VM, unless a second command is cut.
    bool by_request = limit.stop_seen != 0 && monotonic_seconds() < limit.start + limit.limit;
    if (by_request) cut_by_request_ = true;
    bool by_abort = by_request && runtime_->abort_requested();
    if (by_abort && !cut_by_abort_) {
      cut_by_abort_ = true;
    } else {
      unanswered_ = true;
    }
    say("ERROR: VBoxManage gave no answer in %.0f seconds (%s)%s; it was stopped.\nCommand:\n%s",
             monotonic_seconds() - limit.start, item,
             limit.stop_seen != 0 ? ", and the client asked the job to stop" : "",
             command.text().c_str());
    return -182;
  }
  if (err != 0) {
    say("vbm_popen popen failed! (%d).", err);
    return -108;
  }
  last_exit_status_ = exit_status;
  return vbox_run_result(output, exit_status);
}

int VBOX_TOOL::ask_once(VBOX_COMMAND& command, std::string& output, const char* item) {
  command.add_prefix();
  if (unanswered_) {
    output.clear();
    say("NOTE: VirtualBox is not answering; not run: %s", command.text().c_str());
    return -182;
  }
  return run_once(command, output, item);
}

int VBOX_TOOL::run(VBOX_COMMAND& command, std::string& output, const char* item, bool print_error,
                   bool retry_failures, bool log_trace) {
  std::string notes;
  int attempts = 0;
  double delay = 1;
  command.add_prefix();
  if (unanswered_) {
    output.clear();
    say("NOTE: VirtualBox is not answering; not run: %s", command.text().c_str());
    return -182;
  }
  int result = 0;
  for (;;) {
    VBOX_RUN_TIME time;
    time.start = now_seconds();
    double started = monotonic_seconds();
    result = run_once(command, output, item);
    time.seconds = monotonic_seconds() - started;
    if (log_trace) recorder().trace(command.text(), output, result, time);
    // A service that did not answer once is not asked again.
    if (result == 0 || result == -182) break;
    if (result == vbox_e_session_locked) {
      if (is_multiattach_refusal(output)) break;
      if (!contains(notes, "Another VirtualBox management")) {
        notes +=
            "Another VirtualBox management application has locked the session for\n"
            "this VM. QUIRN cannot properly monitor this VM\n"
            "and so this job will be aborted.\n\n";
      }
      if (attempts != 0) delay *= 2;
    }
    if (result == vbox_e_service_failed) {
      if (!contains(notes, "Unable to communicate with VirtualBox")) {
        notes +=
            "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
            "be reinstalled.\n\n";
      }
      if (attempts != 0) delay *= 2;
    }
    if (!retry_failures && result != vbox_e_session_locked && result != vbox_e_service_failed) break;
    if (attempts > 4) break;
    ++attempts;
    runner().pause(delay);
  }
  if (result != 0 && print_error) {
    if (!notes.empty()) output += "\nNotes:\n\n" + notes;
    std::string how = result == vbox_failed_silently ? " (" + vbox_silent_failure_words(last_exit_status_) + ")" : "";
    say("Error in %s for VM: %d%s\nCommand:\n%s\nOutput:\n%s", item, result, how.c_str(), command.text().c_str(),
        output.c_str());
  }
  return result;
}
