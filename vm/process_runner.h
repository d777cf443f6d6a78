// The real command runner: starts the program directly, without a shell
// (PATH search as a shell does it), with standard output and standard error on
// one pipe that is read until the program ends. No file of this process leaks
// into the child beyond standard input and that pipe. The program leads a
// process group of its own, so that a run given up at its limit takes every
// process it started with it, and it dies with this program (a kill -9
// included): no tool outlives it to race the next start. At most
// process_output_limit bytes of output are kept; the rest is read and
// dropped, so a runaway tool cannot exhaust memory.
#ifndef VMC_VM_PROCESS_RUNNER_H
#define VMC_VM_PROCESS_RUNNER_H

#include <cstddef>

#include "vm/command_runner.h"

// Far above any answer vmcarrier asks VirtualBox for (a few kilobytes: a VM's
// state, a disk, a host, a VM's snapshots).
const size_t process_output_limit = 512 * 1024;

class PROCESS_RUNNER : public COMMAND_RUNNER {
 public:
  int run(const std::vector<std::string>& argv, std::string& output, int& exit_status) override;
  int run_limited(const std::vector<std::string>& argv, std::string& output, int& exit_status,
                  RUN_LIMIT& limit) override;
};

// The process group of the program a PROCESS_RUNNER is waiting for, 0 when
// none; any thread may read it.
int running_process_group();

// The longest wait for a tool that an earlier run of the program left
// running, once it is killed.
const double predecessor_tool_wait = 60;
const char tool_record_filename[] = "vbox_tool_running";

// From now on the running tool is recorded in path ("PID START_TIME", removed
// when it ends), so that a run after this one was killed can find it. First
// the record an earlier run left there: a tool it names that still runs
// (the same process: its start time matches) is killed with its group and
// waited for. 0, or -182 when it did not end within predecessor_tool_wait;
// the record then stays for the next start.
int take_over_tool_record(const char* path);

#endif
