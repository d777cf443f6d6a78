// The single place where VBoxManage runs. VBOX_TOOL::run runs one command
// line through the tool's COMMAND_RUNNER, derives the VirtualBox result code
// from the output, retries the failures known to pass (a locked session, a
// service that did not answer) with doubling delays, records every attempt
// (by default in "vbox_replay.txt" and "vbox_trace.txt"), and reports a
// final failure with explanatory notes. Each VM object holds its own tool,
// so a test or a dry run makes one with a runner and a recorder of its own.
#ifndef VMC_VM_VBOX_COMMAND_RUNNER_H
#define VMC_VM_VBOX_COMMAND_RUNNER_H

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "lib/log_line.h"
#include "vm/vbox/command_line.h"
#include "vm/vbox/vbox_result_codes.h"

class RUNTIME_PORT;

// When a run is given up: asked again and again while the program runs, so
// that the time may come closer (a stop request of the client).
struct RUN_LIMIT {
  virtual ~RUN_LIMIT() = default;
  virtual double deadline() = 0;  // a monotonic_seconds() time
};

// What run_limited returns for a program given up at its deadline.
const int run_timed_out = ETIMEDOUT;

// One run of a program: argument vector in (argv[0] is looked up on PATH),
// standard output and standard error merged into output, read to the end.
class COMMAND_RUNNER {
 public:
  virtual ~COMMAND_RUNNER() = default;
  // 0 when the program ran (exit_status is its exit status, minus the
  // number of the signal that ended it, or 127 when it could not be
  // executed, with a shell-like complaint in output); otherwise the system
  // error number of a failure to start any process.
  virtual int run(const std::vector<std::string>& argv, std::string& output,
                  int& exit_status) = 0;
  // As run, but once limit.deadline() has passed the program and its whole
  // process group are killed and the result is run_timed_out. Runners that
  // answer at once need not override it.
  virtual int run_limited(const std::vector<std::string>& argv, std::string& output,
                          int& exit_status, RUN_LIMIT& limit) {
    (void)limit;
    return run(argv, output, exit_status);
  }
  // The pause between two attempts of a command; runners that answer at
  // once may take no time over it.
  virtual void pause(double seconds);
};

// When one run started (now_seconds) and how many seconds it took; a
// negative duration when unknown.
struct VBOX_RUN_TIME {
  double start = 0;
  double seconds = -1;
};

// What the tool keeps of its runs and says about them: by default the trace
// files in the working directory and log lines on standard error.
class VBOX_RECORDER {
 public:
  virtual ~VBOX_RECORDER() = default;
  virtual void trace(const std::string& command, const std::string& output, int result,
                     const VBOX_RUN_TIME& time);
  virtual void log(const std::string& text);
};

// The result code of an output: the hexadecimal number after the first
// "(0x" up to ")", 0 when absent or not a number; 0x800706BA whenever the
// output names RPC_S_SERVER_UNAVAILABLE.
int vbox_result_code(const std::string& output);

// What vbm_popen returns for a tool that exits non-zero, or dies by a signal,
// with no code in its output ("bad result state"): a failure like any other.
const int vbox_failed_silently = -158;

// The result of a run that ended with exit_status: the output's code; else
// vbox_failed_silently when the tool failed, except for VirtualBox's
// code-less answers that leave nothing to do ("is not currently running",
// "does not have any snapshots") and a tool that could not be run (126,
// 127), which are 0.
int vbox_run_result(const std::string& output, int exit_status);
// How a run that gave vbox_failed_silently ended, for its error report:
// "VBoxManage exited with status 1 and printed no result code", or "was
// killed by signal 9 (SIGKILL) ...".
std::string vbox_silent_failure_words(int exit_status);

// Time limits of one VBoxManage run, in seconds.
struct VBOX_TIME_LIMITS {
  double query = 60;          // questions and settings
  double state_change = 600;  // start, save, power-off, snapshots, removing media
  // Once the client asks the job to end, a question or setting lasts at
  // most this long past the later of the request and its start; a state
  // change (which keeps the work done) only after an abort.
  double stop_grace = 30;
};
// The longest stall of the main thread that ordinary work explains under
// these limits: the state-change limit, the retry sleeps and the 300-s waits
// for the VM. The watchdog's bound follows it.
double vbox_longest_step(const VBOX_TIME_LIMITS& limits = VBOX_TIME_LIMITS());

class VBOX_TOOL {
 public:
  VBOX_TOOL();
  ~VBOX_TOOL();
  VBOX_TOOL(const VBOX_TOOL&) = delete;
  VBOX_TOOL& operator=(const VBOX_TOOL&) = delete;

  // The runner and the recorder; null restores the process runner and the
  // trace files. The caller keeps ownership.
  void set_runner(COMMAND_RUNNER* runner);
  COMMAND_RUNNER& runner();
  void set_recorder(VBOX_RECORDER* recorder);
  VBOX_RECORDER& recorder();
  // The client whose requests cut a run short; none (the default): only a
  // run's own limit ends it. The caller keeps ownership.
  void set_runtime(RUNTIME_PORT* runtime) { runtime_ = runtime; }

  const VBOX_TIME_LIMITS& limits() const { return limits_; }
  void set_limits(const VBOX_TIME_LIMITS& limits);
  // Raises the query and state-change limits to at least seconds (the job
  // file's vboxmanage_timeout); never lowers them.
  void raise_limits(double seconds);
  // The limit for a full command line (argv[2] is the subcommand).
  double limit_for(const std::vector<std::string>& argv) const;
  double longest_step() const { return vbox_longest_step(limits_); }

  // True once a run has timed out: VirtualBox does not answer, so no further
  // command is started (run returns -182 at once). The callers' endings
  // then leave the VM as it is for the next start.
  bool unanswered() const { return unanswered_; }
  void reset_unanswered() { unanswered_ = false; }
  // True once a run was cut short because the client asked the job to end
  // (or a stop signal came) before the run's own limit. The first run that
  // an abort cuts leaves the tool answering, so that the VM can still be
  // removed; any other cut makes it unanswered.
  bool cut_by_request() const { return cut_by_request_; }

  // Runs command (VBoxManage arguments; on return it holds the full command
  // line with its prefix). 0, -108 when no process could be started, -182
  // when the run timed out (it is not retried) or VirtualBox has not
  // answered before, or the VirtualBox result code.
  int run(VBOX_COMMAND& command, std::string& output, const char* item, bool print_error,
          bool retry_failures, bool log_trace);
  // As run, once, with neither retries nor report nor trace: a question
  // that is asked again anyway (the loop's poll, every second).
  int ask_once(VBOX_COMMAND& command, std::string& output, const char* item);
  // A log line through the recorder.
  void say(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  int run_once(const VBOX_COMMAND& command, std::string& output, const char* item);
  void follow_limits();

  COMMAND_RUNNER* runner_ = nullptr;
  RUNTIME_PORT* runtime_ = nullptr;
  VBOX_RECORDER* recorder_ = nullptr;
  std::unique_ptr<COMMAND_RUNNER> process_runner_;
  VBOX_RECORDER files_;
  VBOX_TIME_LIMITS limits_;
  bool unanswered_ = false;
  bool cut_by_request_ = false;
  bool cut_by_abort_ = false;
  int last_exit_status_ = 0;  // of the last run, as the runner gave it
};

// Appends the command line to "vbox_replay.txt" and an entry with the output
// and result to "vbox_trace.txt"; best effort. A file grown past
// vbox_trace_limit is first renamed to its ".old" name ("vbox_replay.old",
// "vbox_trace.old"), replacing the older one. A known time is kept in this
// process for the trace digest (vm/trace_digest.h); the file's entry keeps
// its one time stamp, that of its writing, once the command has ended.
const double vbox_trace_limit = 2 * 1024 * 1024;
void vbox_trace(const std::string& command, const std::string& output, int result,
                const VBOX_RUN_TIME& time = VBOX_RUN_TIME());

#endif
