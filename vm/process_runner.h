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

#include "vm/vbox/command_runner.h"
#include "vm/tool_process.h"

// Far above any answer vmcarrier asks VirtualBox for (a few kilobytes: a VM's
// state, a disk, a host, a VM's snapshots).
const size_t process_output_limit = 512 * 1024;

class PROCESS_RUNNER : public COMMAND_RUNNER {
 public:
  int run(const std::vector<std::string>& argv, std::string& output, int& exit_status) override;
  int run_limited(const std::vector<std::string>& argv, std::string& output, int& exit_status,
                  RUN_LIMIT& limit) override;
};

#endif
