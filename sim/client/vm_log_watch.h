// Follows the VM log that VirtualBox keeps in the VM folder inside the slot
// ("<slot>/<vm>/Logs/VBox.log") and hands back the states it reports
// ("Console: Machine state changed to 'Paused'" gives "Paused"). Each poll
// reads only what was added since the last one, at most 64 KiB. A log that
// is there when the watch begins is left unread (it tells of an earlier
// run); a log that is replaced (VirtualBox moves it away at each VM start)
// or cut is read again from its start. Nothing here fails: a missing or
// unreadable log just gives no news.
#ifndef VMC_SIM_CLIENT_VM_LOG_WATCH_H
#define VMC_SIM_CLIENT_VM_LOG_WATCH_H

#include <sys/types.h>

#include <string>
#include <vector>

class VM_LOG_WATCH {
 public:
  explicit VM_LOG_WATCH(std::string slot);
  // Appends the states read since the last call. While no log has been
  // found the slot is searched at most once a second (now in seconds).
  void poll(double now, std::vector<std::string>& states);
  // The log followed, "" while none.
  const std::string& path() const { return path_; }

 private:
  std::string find_log() const;
  void take_line(const std::string& line, std::vector<std::string>& states);

  std::string slot_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t offset_ = 0;
  std::string partial_;  // a line not ended yet
  bool skipping_ = false;  // inside an overlong line
  double next_search_ = -1;
};

// The state named by one VM log line, or "" (letters only, at most 40).
std::string vm_log_state(const std::string& line);

#endif
