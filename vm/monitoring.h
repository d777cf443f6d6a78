// VM monitoring: the two polls that map VirtualBox's machine state onto the
// VM object's flags, the scans of the VM execution log (state changes, guest
// log lines, the VM process id, known failure codes), the VM process's exit
// status and CPU time, the network byte counters, the four diagnostic logs
// and the screenshot of the error report. The operations are members of
// VBOX_BASE and vboxmanage::VBOX_VM; the helpers below are their pure parts.
#ifndef VMC_VM_MONITORING_H
#define VMC_VM_MONITORING_H

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

// The VM log's descriptor and read buffer, kept between scans so that a scan
// that finds a few new lines costs one stat and one pread.
struct VM_LOG_READER {
  std::string master;  // the VM master name the path was made from
  std::string path;
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  std::unique_ptr<char[]> buffer;  // not zero filled
  size_t capacity = 0;

  VM_LOG_READER() = default;
  VM_LOG_READER(const VM_LOG_READER&) = delete;
  VM_LOG_READER& operator=(const VM_LOG_READER&) = delete;
  ~VM_LOG_READER() { close(); }
  void close();
};

struct VM_STATE_FLAGS {
  bool online = false;
  bool saving = false;
  bool restoring = false;
  bool suspended = false;
  bool crashed = false;
  bool known = false;  // a name of the state table
};

// The flags of a lower-case state name. The names "deletingsnapshotonline"
// and "deletingsnapshotpaused" count as online only when read from the log.
VM_STATE_FLAGS vm_state_flags(const std::string& state, bool from_log);

// The sum of the decimal numbers between "c=\"" and the next "\"".
double sum_statistics_counters(const std::string& output);

// The text after "Process ID: " on the first line holding it, stripped; 0
// when there is none or it is empty.
int parse_process_id(const std::string& log);

#endif
