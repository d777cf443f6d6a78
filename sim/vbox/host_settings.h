// Host settings and fault injection for the stand-in, read from
// "$VBOX_USER_HOME/vboxsim.conf" (format in sim/vbox/README.md). A missing
// file means a healthy host with default values.
#ifndef VMC_SIM_VBOX_HOST_SETTINGS_H
#define VMC_SIM_VBOX_HOST_SETTINGS_H

#include <string>
#include <vector>

#include "sim/vbox/fault_rules.h"

namespace vboxsim {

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
  double startvm_timeout = 30;  // real seconds, whatever the clock scale
  // Test runs on a faster clock (VMC_TEST_CLOCK_SCALE): the guest, delays,
  // stalls, hangs and lingers all go this many times faster.
  double clock_scale = 1;
  std::vector<FaultRule> faults;
  std::vector<VmFault> vm_faults;
};

// Parses the settings text; false with a message naming the bad line.
bool parse_settings(const std::string& text, Settings& s, std::string& error);
// Loads the home's settings; a broken file is reported on stderr and ignored.
// The settings of a clock that runs scale times faster: guest time faster,
// every delay shorter; the loop period and startvm's bound stay.
void apply_clock_scale(Settings& s, double scale);
Settings load_settings(const std::string& home);

}  // namespace vboxsim

#endif
