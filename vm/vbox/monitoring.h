// VM monitoring: the two polls that map VirtualBox's machine state onto the
// VM object's flags, the scans of the VM execution log (state changes, guest
// log lines, the VM process id, known failure codes), the VM process's exit
// status and CPU time, the network byte counters, the four diagnostic logs
// and the screenshot of the error report. The operations are members of
// VBOX_BASE and vboxmanage::VBOX_VM; the helpers below are their pure parts.
#ifndef VMC_VM_VBOX_MONITORING_H
#define VMC_VM_VBOX_MONITORING_H

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "vm/hypervisor.h"
#include "vm/vm_state.h"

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
  // The last pass ended inside a line longer than the largest buffer: the
  // next pass begins inside that line, not at a line's start.
  bool mid_line = false;
  // The last state found in the log, whichever run's log it was.
  std::string state_seen = "poweredoff";
  // An inotify descriptor on the log's folder, beside the log's own; -1
  // when there is none (the scan then asks the file itself).
  int watch = -1;
  // The loop's last sleep watched it and saw no change: the next scan
  // knows there is nothing new without a call.
  bool quiet = false;

  VM_LOG_READER() = default;
  VM_LOG_READER(const VM_LOG_READER&) = delete;
  VM_LOG_READER& operator=(const VM_LOG_READER&) = delete;
  ~VM_LOG_READER() { close(); }
  void close();
};

struct VM_STATE_FLAGS {
  VM_CONDITION condition = VM_CONDITION::off;
  bool online = false;
  bool saving = false;
  bool restoring = false;
  bool suspended = false;
  bool crashed = false;
  bool starting = false;  // online, yet not powered up: the guest does not run
  bool known = false;     // a name of the state table
};

// The condition and flags of a lower-case state name. The names "deletingsnapshotonline"
// and "deletingsnapshotpaused" count as online only when read from the log.
VM_STATE_FLAGS vm_state_flags(const std::string& state, bool from_log);

// The sum of the decimal numbers between "c=\"" and the next "\"".
double sum_statistics_counters(const std::string& output);

// The length of the time stamp with which VirtualBox begins a VBox.log line
// ("00:00:01.443272 ", three fraction digits in old versions, more hour
// digits in long runs), its blank included; 0 for a line without one.
size_t vm_log_stamp_length(const char* line, size_t size);

// True when at, inside the line that begins at line, is where the line's
// own text begins, right after its time stamp: a line VirtualBox wrote
// starting with that text, never text that a guest put into its lines.
bool is_vm_log_line_text(const char* line, const char* at);

// What a text of VirtualBox's (the VM's log, a failed start's error) says
// of a power-up that the host refused, in the order the checks of a VM that
// did not come online read it: the cause, or none.
HV_CAUSE vbox_host_refusal(const std::string& text);

// The number after "Process ID: " on VirtualBox's first line that begins
// with it, stripped; 0 when there is none or it is empty.
int parse_process_id(const std::string& log);

// The number after the first "Process ID: " of VirtualBox's start-up log
// (VBoxStartup.log, which holds only VirtualBox's own lines); 0 for none.
int startup_log_process_id(const std::string& log);

// True when one of a process's arguments is the VM's name or its UUID (bare
// or in braces): VirtualBox starts a VM process with both ("--comment NAME
// --startvm UUID"), and nothing else has them.
bool arguments_name_vm(const std::vector<std::string>& args, const std::string& name, const std::string& uuid);

// When the log was opened, as VirtualBox's "Log opened " line says
// ("2025-10-29T10:57:19.366326000Z"), in seconds since the epoch; 0 when
// there is no such line.
double parse_log_opened(const std::string& log);

// The machine's UUID in showvminfo's machine-readable output (UUID="...")
// or in a settings file (<Machine uuid="{...}"); "" when there is none.
std::string parse_machine_uuid(const std::string& text);

class VBOX_BASE;
struct PROCESS_HANDLE;
// The VM process as held for vm_pid. A pid set without being read from the
// log (launch_vm_process, a test) is held from its first use.
PROCESS_HANDLE& held_vm_process(VBOX_BASE& vm);
// The loop's wait between two iterations: s seconds, watching the VM process
// and the VM log's folder meanwhile, so that the next poll learns whether
// the process still runs, and whether the log may hold anything new,
// without a call of its own.
void sleep_watching_vm(VBOX_BASE& vm, double s);

#endif
