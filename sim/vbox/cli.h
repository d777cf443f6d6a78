// What every VBoxManage command of the stand-in shares: the invocation
// (home, settings, arguments), VirtualBox-style error output, option
// parsing, session liveness and the machine settings file.
#ifndef VMC_SIM_VBOX_CLI_H
#define VMC_SIM_VBOX_CLI_H

#include <map>
#include <string>
#include <vector>

#include "sim/vbox/host_settings.h"
#include "sim/vbox/store.h"

namespace vboxsim {

struct Cli {
  std::string home;
  Settings settings;
  std::vector<std::string> args;  // after the program name and global options
};

// Exit statuses of VBoxManage.
const int kExitOk = 0;
const int kExitFailure = 1;
const int kExitSyntax = 2;

// VirtualBox result codes the stand-in prints.
struct ResultCode {
  const char* name;
  unsigned value;
};
extern const ResultCode kObjectNotFound;     // VBOX_E_OBJECT_NOT_FOUND 0x80bb0001
extern const ResultCode kInvalidVmState;     // VBOX_E_INVALID_VM_STATE 0x80bb0002
extern const ResultCode kFileError;          // VBOX_E_FILE_ERROR 0x80bb0004
extern const ResultCode kInvalidObjectState; // VBOX_E_INVALID_OBJECT_STATE 0x80bb0007
extern const ResultCode kObjectInUse;        // VBOX_E_OBJECT_IN_USE 0x80bb000c
extern const ResultCode kInvalidArg;         // NS_ERROR_INVALID_ARG 0x80070057
extern const ResultCode kFail;               // NS_ERROR_FAILURE 0x80004005

// Prints "VBoxManage: error: " before each line of text, the Details line
// (callee nsISupports) and the Context line when given, to stderr; returns
// kExitFailure.
int vbox_error(const std::string& text, const ResultCode& code, const char* component, const char* interface,
               const std::string& context = "");
// An error that a command's progress object reports (a VM that did not
// power up): the Details line names no callee, and no Context line follows.
int progress_error(const std::string& text, const ResultCode& code, const char* component, const char* interface);
// A plain error line without a result code.
int plain_error(const std::string& text);
int syntax_error(const std::string& text);

// Options after a command's fixed arguments: "--opt value" or "--opt=value";
// names in flags take no value. Unknown names are accepted here and checked
// by the caller. False (with bad set) when a value is missing.
struct Options {
  std::vector<std::pair<std::string, std::string>> list;
  bool has(const std::string& name) const;
  std::string get(const std::string& name, const std::string& fallback = "") const;
};
bool parse_options(const std::vector<std::string>& args, size_t start, const std::vector<std::string>& flags,
                   Options& out, std::string& bad);

// The start time of a process (field 22 of /proc/PID/stat), or -1 when it
// does not exist or is a zombie.
long long process_start_time(int pid);
// Whether the machine's recorded VM process still runs.
bool session_alive(const Machine& m);
// Running, paused and the other states with a VM process.
bool is_online_state(const std::string& state);
// A VM process that died without saying so leaves an aborted machine, as
// VirtualBox's service records it. Returns true when anything changed.
bool reap_dead_sessions(Store& s);

// Writes the machine's settings file (the VM folder is created).
bool write_settings_file(const Machine& m);
// Reads a settings file back into a machine; false when it is not one.
bool read_settings_file(const std::string& path, Machine& m);

// The error for a VM name or UUID that is not registered.
int machine_not_found(const std::string& name);
// The error for changing a machine that a VM process holds.
int machine_locked(const Machine& m, const char* context);

// Appends one line to "<home>/VBoxSVC.log".
void svc_log(const std::string& home, const std::string& text);

// "2024-01-02T03:04:05.678000000Z" for now.
std::string iso_time_now();

// Command families; each returns the exit status.
int cmd_version(Cli& c);
int cmd_list(Cli& c);
int cmd_createvm(Cli& c);
int cmd_registervm(Cli& c);
int cmd_unregistervm(Cli& c);
int cmd_modifyvm(Cli& c);
int cmd_showvminfo(Cli& c);
int cmd_storagectl(Cli& c);
int cmd_storageattach(Cli& c);
int cmd_showhdinfo(Cli& c);
int cmd_closemedium(Cli& c);
int cmd_startvm(Cli& c);
int cmd_controlvm(Cli& c);
int cmd_debugvm(Cli& c);
int cmd_snapshot(Cli& c);
int cmd_sharedfolder(Cli& c);
int cmd_bandwidthctl(Cli& c);

// Sends an action to the machine's VM process and waits until it is done,
// the process is gone or the timeout passes. False when not done.
//
// Requests travel through two small files per VM, so that a waiting
// VBoxManage and an idle VM process poll only their own file and leave the
// registry lock to the commands that change it: the control file holds
// "<seq> <action>", the acknowledgement file the last seq done.
bool send_request(Cli& c, const std::string& uuid, const std::string& action);
std::string control_path(const std::string& home, const std::string& uuid);
std::string ack_path(const std::string& home, const std::string& uuid);
// Whether pid is the process that started at start_time (0: any).
bool process_matches(int pid, long long start_time);

}  // namespace vboxsim

#endif
