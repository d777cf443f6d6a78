// Puts VM control in the state a timed-out VBoxManage leaves: VirtualBox
// counts as not answering until the object goes.
#ifndef VMC_SUPERVISOR_TESTING_UNANSWERED_VBOX_H
#define VMC_SUPERVISOR_TESTING_UNANSWERED_VBOX_H

#include <string>

#include "vm/command_runner.h"

struct UNANSWERED_VBOX {
  struct HUNG : COMMAND_RUNNER {
    int run(const std::vector<std::string>&, std::string& output, int&) override {
      output.clear();
      return run_timed_out;
    }
    int run_limited(const std::vector<std::string>& argv, std::string& output, int& status,
                    RUN_LIMIT&) override {
      return run(argv, output, status);
    }
  };
  UNANSWERED_VBOX() {
    HUNG hung;
    set_command_runner(&hung);
    VBOX_COMMAND c("list hostinfo ");
    std::string output;
    vbm_popen(c, output, "host info", false, false, false);
    set_command_runner(nullptr);
  }
  ~UNANSWERED_VBOX() { reset_vbox_unanswered(); }
};

#endif
