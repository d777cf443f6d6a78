// The stand-in VBoxManage: global options, host warnings, injected faults,
// then one command family.
#include <sys/stat.h>
#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/vbox/cli.h"
#include "sim/vbox/result_codes.h"
#include "sim/vbox/record_text.h"

using namespace vboxsim;

namespace {

void sleep_real(double seconds) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  while (nanosleep(&ts, &ts) != 0) {
  }
}

double wall_seconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Waits until the wall-clock time until (0: for ever); false when cut short
// because the home or the watched test went away.
bool wait_until(const std::string& home, double until) {
  int watch = getenv("VBOXSIM_WATCH_PID") ? atoi(getenv("VBOXSIM_WATCH_PID")) : 0;
  long long watch_start = watch > 0 ? process_start_time(watch) : 0;
  struct stat st;
  for (int i = 0; i < 36000; ++i) {
    if (until > 0 && wall_seconds() >= until) return true;
    if (stat(home.c_str(), &st) != 0) return false;
    if (watch > 0 && process_start_time(watch) != watch_start) return false;
    sleep_real(0.1);
  }
  return false;
}

void wait_out_stall(const std::string& home) {
  std::string text;
  if (!read_text_file(home + "/vboxsim-stall-until", text)) return;
  double until = atof(text.c_str());
  if (until > wall_seconds()) wait_until(home, until);
}

void print_service_unreachable() {
  fprintf(stderr,
          "VBoxManage: error: Failed to create the VirtualBox object!\n"
          "VBoxManage: error: Code NS_ERROR_ABORT (0x80004004) - Operation aborted (extended info not available)\n"
          "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to start.\n");
}

const char kKernelWarning[] =
    "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
    "         available for the current kernel (6.1.0-amd64) or it failed to\n"
    "         load. Please recompile the kernel module and install it by\n"
    "\n"
    "           sudo /sbin/vboxconfig\n"
    "\n"
    "         You will not be able to start VMs until this problem is fixed.\n";

// Fault occurrences ("1,2", "from 3") count per trial when the client names
// one (slotrun does, once per run of its own), so that every trial in one
// home meets its faults afresh; without a name, per home.
std::string fault_count_dir(const std::string& home) {
  const char* trial = getenv("VBOXSIM_TRIAL");
  if (!trial || !*trial || strlen(trial) > 64) return home;
  for (const char* p = trial; *p; ++p) {
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '_') return home;
  }
  std::string dir = home + "/vboxsim-trials";
  mkdir(dir.c_str(), 0755);
  dir += "/" + std::string(trial);
  mkdir(dir.c_str(), 0755);
  return dir;
}

const char* code_name(unsigned code) {
  const char* name = result_code_name(code);
  return name ? name : "NS_ERROR_FAILURE";
}

int apply_fault(const std::string& home, const FaultRule& f) {
  if (f.action == "error") {
    std::string text = f.text;
    if (text.back() != '\n') text += '\n';
    fputs(text.c_str(), stderr);
    return kExitFailure;
  }
  if (f.action == "code") {
    unsigned code = static_cast<unsigned>(strtoul(f.text.c_str(), nullptr, 16));
    return vbox_error("The operation failed (injected)", {code_name(code), code}, "VirtualBoxWrap", "IVirtualBox");
  }
  if (f.action == "silent") return kExitFailure;
  if (f.action == "hang") {
    // Until killed, or for the given seconds, as a service that never
    // answers; then it fails as when the service can't be reached.
    bool ended = wait_until(home, f.seconds > 0 ? wall_seconds() + f.seconds : 0);
    if (ended) print_service_unreachable();
    return kExitFailure;
  }
  if (f.action == "stall") {
    // The service answers nothing for a while: this command and every one
    // that starts meanwhile wait it out, then run.
    write_file_atomic(home + "/vboxsim-stall-until", std::to_string(wall_seconds() + f.seconds) + "\n");
    wait_out_stall(home);
  }
  return -1;  // slow: the command runs after the delay
}

int usage() {
  fputs("Usage:\n\nVBoxManage [<general option>] <command>\n", stderr);
  return kExitSyntax;
}

}  // namespace

int main(int argc, char** argv) {
  Cli c;
  int i = 1;
  for (; i < argc; ++i) {
    if (!strcmp(argv[i], "-q") || !strcmp(argv[i], "--nologo")) continue;
    if (!strcmp(argv[i], "-V") || !strcmp(argv[i], "-v") || !strcmp(argv[i], "--version")) {
      c.args.push_back("--version");
      continue;
    }
    break;
  }
  for (; i < argc; ++i) c.args.push_back(argv[i]);
  if (c.args.empty()) return usage();
  c.home = vbox_home();
  c.settings = load_settings(c.home);
  const Settings& s = c.settings;

  if (s.hostinfo == "kernel-warning") fputs(kKernelWarning, stderr);
  if (s.hostinfo == "compiled-older") fputs("Warning: program compiled against libxml 212 using older 209\n", stderr);
  if (s.command_delay > 0) sleep_real(s.command_delay);
  wait_out_stall(c.home);
  const FaultRule* hang_after = nullptr;
  if (const FaultRule* f = s.faults.empty() ? nullptr : fire_fault(fault_count_dir(c.home), s.faults, c.args)) {
    if (f->action == "slow") {
      sleep_real(f->seconds);
    } else if (f->action == "hang_after") {
      hang_after = f;
    } else {
      int rc = apply_fault(c.home, *f);
      if (rc >= 0) return rc;
    }
  }
  fflush(stderr);

  const std::string& cmd = c.args[0];
  // A registry that cannot be read is a service that cannot start.
  std::string error;
  if (cmd != "--version" && !with_store(c.home, false, [](Store&) { return false; }, &error)) {
    print_service_unreachable();
    fprintf(stderr, "vboxsim: %s\n", error.c_str());
    return kExitFailure;
  }
  int rc;
  if (cmd == "--version") rc = cmd_version(c);
  else if (cmd == "list") rc = cmd_list(c);
  else if (cmd == "createvm") rc = cmd_createvm(c);
  else if (cmd == "registervm") rc = cmd_registervm(c);
  else if (cmd == "unregistervm") rc = cmd_unregistervm(c);
  else if (cmd == "modifyvm") rc = cmd_modifyvm(c);
  else if (cmd == "showvminfo") rc = cmd_showvminfo(c);
  else if (cmd == "storagectl") rc = cmd_storagectl(c);
  else if (cmd == "storageattach") rc = cmd_storageattach(c);
  else if (cmd == "showhdinfo" || cmd == "showmediuminfo") rc = cmd_showhdinfo(c);
  else if (cmd == "closemedium") rc = cmd_closemedium(c);
  else if (cmd == "startvm") rc = cmd_startvm(c);
  else if (cmd == "controlvm") rc = cmd_controlvm(c);
  else if (cmd == "debugvm") rc = cmd_debugvm(c);
  else if (cmd == "snapshot") rc = cmd_snapshot(c);
  else if (cmd == "sharedfolder") rc = cmd_sharedfolder(c);
  else if (cmd == "bandwidthctl") rc = cmd_bandwidthctl(c);
  else {
    fprintf(stderr, "VBoxManage: error: Unknown command '%s'\n", cmd.c_str());
    rc = usage();
  }
  fflush(stdout);
  if (hang_after) {
    // The command's work is done (a VM started, say), but no answer comes,
    // as from a service that stopped answering half-way.
    bool ended = wait_until(c.home, hang_after->seconds > 0 ? wall_seconds() + hang_after->seconds : 0);
    if (ended) print_service_unreachable();
    return kExitFailure;
  }
  return rc;
}
