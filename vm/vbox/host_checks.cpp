/*
 * Asks VBoxManage about the host and turns its text answers into fields and verdicts of the VM
 * object. initialize() settles PATH and the VirtualBox home in the process environment before it
 * runs the version command, and it stores the version that later comparisons read. The checks that
 * ask VirtualBox send a command through vbm_popen and search the output for fixed phrases. The
 * result -161 stands for something not found; from is_registered, run() takes it as the cue to
 * register or create the VM.
 */
#include "vm/vbox/host_checks.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "lib/fs.h"
#include "lib/text.h"
#include "vm/vbox/command_runner.h"
#include "vm/vbox/vbox_vm.h"

namespace {

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

std::string vbox_search_path(const std::string& path, bool in_usr_local_bin, bool in_usr_bin) {
  if (in_usr_bin) return "/usr/bin/:" + path;
  if (in_usr_local_bin) return "/usr/local/bin/:" + path;
  return path;
}

bool parse_vbox_version(const std::string& output, int& major, int& minor, int& release) {
  std::string text;
  // Line ends are dropped wherever they stand, so an output that begins with one still starts with
  // the number: "\r\n7.0.12_Ubuntu" gives 7, 0 and 12.
  for (char c : output) {
    if (c != '\r' && c != '\n') text += c;
  }
  int v[3];
  // What follows the third number is ignored, so "6.1.38r153438" gives 6, 1 and 38. The outputs
  // are written only after this test, so a failure leaves the caller's values alone.
  if (scan_ints(text.c_str(), "..", v, 3) != 3) return false;
  major = v[0];
  minor = v[1];
  release = v[2];
  return true;
}

// A key with nothing after it still returns true, with an empty value; callers that need text test
// for that themselves.
bool value_after(const std::string& output, const char* key, std::string& value) {
  size_t at = output.find(key);
  if (at == std::string::npos) return false;
  at += std::string(key).size();
  size_t end = output.find('\n', at);
  value = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
  trim_whitespace(value);
  return true;
}

// register_vm passes this path to registervm, and registration() compares it with the file
// VirtualBox reports, so a change of layout affects both.
std::string VBOX_BASE::vm_settings_file() {
  std::string slot;
  get_slot_directory(slot);
  return slot + "/" + vm_master_name + "/" + vm_master_name + ".vbox";
}

bool VBOX_BASE::is_vm_settings_file_present() { return path_exists(vm_settings_file().c_str()); }

// The first field that differs decides, so 4.1.99 is not newer than 4.2.0, and an equal version
// gives false. A text without three numbers, such as "Unknown", is never newer, so steps guarded
// by this call are skipped.
bool VBOX_BASE::is_virtualbox_version_newer(int major, int minor, int release) {
  int a = 0, b = 0, c = 0;
  if (sscanf(virtualbox_version_raw.c_str(), "%d.%d.%d", &a, &b, &c) != 3) return false;
  if (a != major) return a > major;
  if (b != minor) return b > minor;
  return c > release;
}

namespace vboxmanage {

int VBOX_VM::initialize() {
  APP_INIT_DATA aid;
  runtime.copy_init_data(aid);
  virtualbox_install_directory = "";
  virtualbox_scratch_directory = std::string(aid.project_dir) + "/scratch";

  const char* path = getenv("PATH");
  std::string new_path = vbox_search_path(path ? path : "", path_exists("/usr/local/bin/VBoxManage"),
                                          path_exists("/usr/bin/VBoxManage"));
  if (setenv("PATH", new_path.c_str(), 1) != 0) log_line("Failed to modify the search path.");

  const char* user_home = getenv("VBOX_USER_HOME");
  const char* home = getenv("HOME");
  if (user_home != nullptr) {
    virtualbox_home_directory = user_home;
  } else if (home != nullptr) {
    virtualbox_home_directory = std::string(home) + "/.VirtualBox";
  }
  // A sandbox or a missing HOME overrides both choices above, even a VBOX_USER_HOME already set.
  // For a project in /a/project the home becomes /a/project/../virtualbox. Only this case exports
  // the variable, so that commands started later inherit the same directory.
  if (aid.using_sandbox || home == nullptr) {
    virtualbox_home_directory = std::string(aid.project_dir) + "/../virtualbox";
    if (!path_exists(virtualbox_home_directory.c_str())) {
      create_directory(virtualbox_home_directory.c_str());
    }
    if (setenv("VBOX_USER_HOME", virtualbox_home_directory.c_str(), 1) != 0) {
      log_line("Failed to modify the VBOX_USER_HOME path.");
    }
  }

  VBOX_COMMAND command("--version ");
  std::string output;
  int r = vbm_popen(command, output, "version check", true, true, true);
  if (r) return r;
  int major = 0, minor = 0, release = 0;
  char buf[128];
  // The raw version is rebuilt from the numbers alone, the form is_virtualbox_version_newer scans.
  // An unreadable version is no failure: initialize still returns 0.
  if (parse_vbox_version(output, major, minor, release)) {
    snprintf(buf, sizeof buf, "%d.%d.%d", major, minor, release);
    virtualbox_version_raw = buf;
    snprintf(buf, sizeof buf, "VirtualBox VboxManage Interface (Version: %d.%d.%d)", major, minor,
             release);
    virtualbox_version_display = buf;
  } else {
    virtualbox_version_raw = "Unknown";
    virtualbox_version_display = "VirtualBox VboxManage Interface (Version: Unknown)";
  }
  // The result is not used: a host without the guest additions image still initializes.
  get_guest_additions(virtualbox_guest_additions);
  return 0;
}

// There is no early return, so the last condition that matches sets message, while the log gets
// the lines of each match. A failed command whose output looks right gives false with message
// untouched.
bool VBOX_VM::is_system_ready(std::string& message) {
  VBOX_COMMAND command("list hostinfo ");
  std::string output;
  int r = vbm_popen(command, output, "host info", true, true, true);
  bool ready = r == 0;
  if (output.empty()) {
    log_line("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
    message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
    ready = false;
  }
  if (!contains(output, "Processor count:")) {
    log_line("WARNING: Communication with VM Hypervisor failed.");
    message = "Communication with VM Hypervisor failed.";
    ready = false;
  }
  if (contains(output, "WARNING: The vboxdrv kernel module is not loaded.") ||
      contains(output, "WARNING: The VirtualBox kernel modules are not loaded.")) {
    log_line("WARNING: The VirtualBox kernel modules are not loaded.");
    log_line("WARNING: Please update/recompile VirtualBox kernel drivers.");
    message = "Please update/recompile VirtualBox kernel drivers.";
    ready = false;
  }
  if (contains(output, "Warning: program compiled against ") && contains(output, " using older ")) {
    log_line("WARNING: VirtualBox incompatible dependencies detected.");
    message = "Please update/reinstall VirtualBox";
    ready = false;
  }
  return ready;
}

int VBOX_VM::is_registered() {
  VBOX_COMMAND command("showvminfo \"");
  command.val(vm_master_name).lit("\" ").lit("--machinereadable ");
  std::string output;
  int r = vbm_popen(command, output, "registration detection", false, false, true);
  // Tested before r, since a VM that VirtualBox does not know is an ordinary answer here, not an
  // error to log.
  if (contains(output, "VBOX_E_OBJECT_NOT_FOUND")) return -161;
  if (r == 0 && contains(output, ("name=\"" + vm_master_name + "\"").c_str())) {
    // Emptied first, so that an output without CfgFile leaves no path from an earlier call;
    // callers skip their folder comparison when it is empty.
    registered_settings_file.clear();
    size_t at = output.find("CfgFile=\"");
    if (at != std::string::npos) {
      at += strlen("CfgFile=\"");
      registered_settings_file = output.substr(at, output.find('"', at) - at);
    }
    return 0;
  }
  log_line("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", r,
           command.text().c_str(), output.c_str());
  return r;
}

bool VBOX_VM::disk_registered(const std::string& file) {
  std::string slot;
  get_slot_directory(slot);
  VBOX_COMMAND command("showhdinfo \"");
  command.val(slot + "/" + file).lit("\" ");
  std::string output;
  int r = vbm_popen(command, output, "hdd registration", false, false, true);
  // The text is searched too, so a refusal named there counts even when r is 0.
  return r == 0 && !contains(output, "VBOX_E_FILE_ERROR") &&
         !contains(output, "VBOX_E_OBJECT_NOT_FOUND") && !contains(output, "does not match the value");
}

// register_or_create asks this to decide whether a stale VM must be deregistered before create_vm.
bool VBOX_VM::is_disk_image_registered() {
  if (disk_registered(image_filename)) return true;
  if (job.enable_isocontextualization && job.enable_cache_disk) {
    return disk_registered(cache_disk_filename);
  }
  return false;
}

bool VBOX_VM::is_extpack_installed() {
  VBOX_COMMAND command("list extpacks");
  std::string output;
  int r = vbm_popen(command, output, "extpack detection", false, false, true);
  // VirtualBox 7 dropped "VM" from the pack's name; its remote desktop module
  // is still VBoxVRDP.
  return r == 0 &&
         (contains(output, "Oracle VM VirtualBox Extension Pack") ||
          contains(output, "Oracle VirtualBox Extension Pack")) &&
         contains(output, "VBoxVRDP");
}

int VBOX_VM::get_guest_additions(std::string& path) {
  VBOX_COMMAND command("list systemproperties");
  std::string output;
  int r = vbm_popen(command, output, "guest additions", true, true, true);
  std::string value;
  // Here path keeps its old value, while a listed file that does not exist clears it below; both
  // give -161.
  if (!value_after(output, "Default Guest Additions ISO:", value) || value.empty()) return -161;
  if (path_exists(value.c_str())) {
    path = value;
    return r;
  }
  path.clear();
  return -161;
}

int VBOX_VM::get_default_network_interface(std::string& name) {
  VBOX_COMMAND command("list bridgedifs");
  std::string output;
  int r = vbm_popen(command, output, "default interface", true, true, true);
  if (!value_after(output, "Name:", name)) return -161;
  if (name.empty()) return -161;
  return r;
}

}  // namespace vboxmanage
