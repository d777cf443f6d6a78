// VBox.log in VirtualBox's shape: every line begins "HH:MM:SS.ffffff " with
// the time since the VM process started. A start rotates the old logs away
// (VBox.log becomes VBox.log.1, up to VBox.log.3).
#ifndef VMC_SIM_VBOX_VM_LOG_H
#define VMC_SIM_VBOX_VM_LOG_H

#include <string>

namespace vboxsim {

// "HH:MM:SS.ffffff " for a number of seconds.
std::string log_stamp(double seconds);

class VmLog {
 public:
  VmLog(const std::string& path, double start_time);
  ~VmLog();
  VmLog(const VmLog&) = delete;
  VmLog& operator=(const VmLog&) = delete;
  // One line (or several, split at line ends), each with the stamp.
  void line(const std::string& text);
  void state(const std::string& vbox_state) { line("Console: Machine state changed to '" + vbox_state + "'"); }

 private:
  int fd_;
  double start_;
};

// Moves <dir>/<name> to <name>.1, .1 to .2, .2 to .3 (the old .3 is lost).
void rotate_log(const std::string& dir, const std::string& name);

double monotonic_seconds();

}  // namespace vboxsim

#endif
