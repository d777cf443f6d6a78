// The single place where VBoxManage runs. vbm_popen runs one command line
// through the installed COMMAND_RUNNER, derives the VirtualBox result code
// from the output, retries the failures known to pass (a locked session, a
// service that did not answer) with doubling delays, records every attempt in
// "vbox_replay.txt" and "vbox_trace.txt", and reports a final failure with
// explanatory notes.
#ifndef VMC_VM_COMMAND_RUNNER_H
#define VMC_VM_COMMAND_RUNNER_H

#include <string>
#include <vector>

#include "lib/log_line.h"
#include "vm/command_line.h"

// VirtualBox result codes with a meaning of their own.
const int vbox_e_session_locked = static_cast<int>(0x80BB0007u);
const int vbox_e_service_failed = static_cast<int>(0x80080005u);
const int vbox_e_rpc_unavailable = static_cast<int>(0x800706BAu);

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
};

// Replaces the runner vbm_popen uses; null restores the process runner. The
// caller keeps ownership.
void set_command_runner(COMMAND_RUNNER* runner);
COMMAND_RUNNER& command_runner();

// The result code of an output: the hexadecimal number after the first
// "(0x" up to ")", 0 when absent or not a number; 0x800706BA whenever the
// output names RPC_S_SERVER_UNAVAILABLE.
int vbox_result_code(const std::string& output);

// Runs command (VBoxManage arguments; on return it holds the full command
// line with its prefix). 0, -108 when no process could be started, or the
// VirtualBox result code.
int vbm_popen(VBOX_COMMAND& command, std::string& output, const char* item, bool print_error,
              bool retry_failures, bool log_trace);

// Appends the command line to "vbox_replay.txt" and an entry with the output
// and result to "vbox_trace.txt"; best effort.
void vbox_trace(const std::string& command, const std::string& output, int result);

#endif
