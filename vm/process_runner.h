// The real command runner: starts the program directly, without a shell
// (PATH search as a shell does it), with standard output and standard error on
// one pipe that is read to its end. No file of this process leaks into the
// child beyond standard input and that pipe.
#ifndef VMC_VM_PROCESS_RUNNER_H
#define VMC_VM_PROCESS_RUNNER_H

#include "vm/command_runner.h"

class PROCESS_RUNNER : public COMMAND_RUNNER {
 public:
  int run(const std::vector<std::string>& argv, std::string& output, int& exit_status) override;
};

#endif
