// Host settings and fault injection for the stand-in, read from
// "$VBOX_USER_HOME/vboxsim.conf" (format in sim/vbox/README.md). A missing
// file means a healthy host with default values.
#ifndef VMC_SIM_VBOX_HOST_SETTINGS_H
#define VMC_SIM_VBOX_HOST_SETTINGS_H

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
  std::string kind;        // never_running, no_process_id, log, powerup_failure
  std::string text;
};

struct Settings {
  std::string version = "7.0.14r161095";
  int processor_count = 4;
  std::string hostinfo = "normal";  // normal, empty, kernel-warning, compiled-older
  std::string extpack = "none";     // none, oracle, oracle-no-vrde, vnc
  std::string guest_additions;      // empty: "<home>/VBoxGuestAdditions.iso"
  std::vector<std::string> bridged_ifs = {"eth0"};
  double command_delay = 0;
  double time_scale = 1;     // guest seconds per real second
  int vm_cpu_percent = 0;    // busy share of each VM process tick
  double tick = 0.02;        // VM process loop period, real seconds
  double startvm_timeout = 30;
  std::vector<FaultRule> faults;
  std::vector<VmFault> vm_faults;
};

// Parses the settings text; false with a message naming the bad line.
bool parse_settings(const std::string& text, Settings& s, std::string& error);
// Loads the home's settings; a broken file is reported on stderr and ignored.
Settings load_settings(const std::string& home);

// Shell-style glob with '*' and '?'.
bool glob_match(const std::string& pattern, const std::string& text);

// The first fault rule that fires for this invocation, counting matches in
// "<home>/vboxsim-faults.count" under a lock; null when none fires.
const FaultRule* fire_fault(const std::string& home, const Settings& s, const std::vector<std::string>& args);

// The VM faults that apply to a VM name.
std::vector<VmFault> vm_faults_for(const Settings& s, const std::string& vm_name);

}  // namespace vboxsim

#endif
