// Fault injection for the stand-in: rules that make chosen VBoxManage
// invocations fail, stall or hang, and faults of VM processes. The rules come
// from the host settings (host_settings.h); how often each one matched is
// kept under the VirtualBox home so that "the 2nd and 3rd time" holds across
// invocations.
#ifndef VMC_SIM_VBOX_FAULT_RULES_H
#define VMC_SIM_VBOX_FAULT_RULES_H

#include <string>
#include <vector>

namespace vboxsim {

struct FaultRule {
  std::string subcommand;        // first argument, e.g. "modifyvm"; "*" for any
  std::string pattern;           // glob over the arguments joined by blanks
  std::vector<int> occurrences;  // 1-based matching invocations; empty = every one
  int from = 0;                  // with "from N": every match from the Nth on
  std::string action;            // error, code, silent, slow, hang
  std::string text;              // error text, or the hexadecimal code
  double seconds = 0;            // for slow
};

struct VmFault {
  std::string vm_pattern;  // glob over the VM name
  std::string kind;        // never_running, no_process_id, log, powerup_failure, linger, pid_reuse
  std::string text;
};

// Shell-style glob with '*' and '?'.
bool glob_match(const std::string& pattern, const std::string& text);

// The first rule that fires for this invocation, counting matches in
// "<home>/vboxsim-faults.count" under a lock; null when none fires.
const FaultRule* fire_fault(const std::string& home, const std::vector<FaultRule>& rules,
                            const std::vector<std::string>& args);

// The VM faults that apply to a VM name.
std::vector<VmFault> vm_faults_for(const std::vector<VmFault>& faults, const std::string& vm_name);

}  // namespace vboxsim

#endif
