// The single place where VBoxManage runs. vbm_popen runs one command line
// through the installed COMMAND_RUNNER, derives the VirtualBox result code
// from the output, retries the failures known to pass (a locked session, a
// service that did not answer) with doubling delays, records every attempt in
// "vbox_replay.txt" and "vbox_trace.txt", and reports a final failure with
// explanatory notes.
#ifndef VMC_VM_COMMAND_RUNNER_H
#define VMC_VM_COMMAND_RUNNER_H

#include <cerrno>
#include <string>
#include <vector>

#include "lib/log_line.h"
#include "vm/command_line.h"

// VirtualBox result codes with a meaning of their own.
const int vbox_e_session_locked = static_cast<int>(0x80BB0007u);
const int vbox_e_service_failed = static_cast<int>(0x80080005u);
const int vbox_e_rpc_unavailable = static_cast<int>(0x800706BAu);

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
  // 0 when the program ran (exit_status is its exit status, or 127 when it
  // could not be executed, with a shell-like complaint in output); otherwise
  // the system error number of a failure to start any process.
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
};

// Replaces the runner vbm_popen uses; null restores the process runner. The
// caller keeps ownership.
void set_command_runner(COMMAND_RUNNER* runner);
COMMAND_RUNNER& command_runner();

// The result code of an output: the hexadecimal number after the first
// "(0x" up to ")", 0 when absent or not a number; 0x800706BA whenever the
// output names RPC_S_SERVER_UNAVAILABLE.
int vbox_result_code(const std::string& output);

// Time limits of one VBoxManage run, in seconds.
struct VBOX_TIME_LIMITS {
  double query = 60;          // questions and settings
  double state_change = 600;  // start, save, power-off, snapshots, removing media
  // Once the client asks the job to stop (quit, abort, lost client): a run
  // lasts at most this long past the later of the request and its start.
  double stop_grace = 30;
};
const VBOX_TIME_LIMITS& vbox_time_limits();
void set_vbox_time_limits(const VBOX_TIME_LIMITS& limits);
// Raises the query and state-change limits to at least seconds (the job
// file's vboxmanage_timeout); never lowers them.
void raise_vbox_time_limits(double seconds);
// The limit for a full command line (argv[2] is the subcommand).
double vbox_time_limit(const std::vector<std::string>& argv);
// The longest stall of the main thread that ordinary work explains: the
// state-change limit, the retry sleeps and the 300-s waits for the VM. The
// watchdog's bound follows it.
double vbox_longest_step();

// True once a run has timed out: VirtualBox does not answer, so no further
// command is started in this process (vbm_popen returns -182 at once). The
// callers' endings then leave the VM as it is for the next start.
bool vbox_unanswered();
void reset_vbox_unanswered();  // tests

// Runs command (VBoxManage arguments; on return it holds the full command
// line with its prefix). 0, -108 when no process could be started, -182 when
// the run timed out (it is not retried) or VirtualBox has not answered
// before, or the VirtualBox result code.
int vbm_popen(VBOX_COMMAND& command, std::string& output, const char* item, bool print_error,
              bool retry_failures, bool log_trace);

// Appends the command line to "vbox_replay.txt" and an entry with the output
// and result to "vbox_trace.txt"; best effort. A file grown past
// vbox_trace_limit is first renamed to its ".old" name ("vbox_replay.old",
// "vbox_trace.old"), replacing the older one.
const double vbox_trace_limit = 2 * 1024 * 1024;
void vbox_trace(const std::string& command, const std::string& output, int result);

#endif
