// startvm, controlvm and debugvm: the commands that reach a VM process.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "sim/vbox/cli.h"
#include "sim/vbox/png.h"
#include "sim/vbox/record_text.h"
#include "sim/vbox/vm_log.h"

namespace vboxsim {

namespace {

void nap(double seconds) {
  timespec ts = {static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<long>(seconds)) * 1e9)};
  nanosleep(&ts, nullptr);
}

std::string vm_program() {
  if (const char* p = getenv("VBOXSIM_VM_PROGRAM")) return p;
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "VBoxHeadless";
  // readlink writes no terminating null, so the length has to come from its result.
  std::string self(buf, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/')) + "/VBoxHeadless";
}

void close_from(int first) {
#ifdef SYS_close_range
  // One call closes the whole range; where the kernel refuses it, the loop below tries each
  // descriptor up to 65535.
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  for (int fd = first; fd < 65536; ++fd) close(fd);
}

// Starts the VM process detached: a session of its own, no descriptor of the
// caller (a caller reading our output would otherwise never see it end).
int spawn_vm_process(const std::string& home, const std::string& uuid) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  // Two forks: the child ends at once and is reaped below, which leaves the VM process without
  // this command as its parent, so it can outlive the command and needs no wait. Its pid comes
  // back through the pipe, because only the child learns it from fork.
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    setsid();
    pid_t grandchild = fork();
    if (grandchild == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      close_from(3);
      std::string prog = vm_program();
      execl(prog.c_str(), "VBoxHeadless", "--startvm", uuid.c_str(), "--home", home.c_str(), (char*)nullptr);
      // Reached only when execl fails. _exit keeps the copied stdio buffers and exit handlers of
      // the parent from running in this process.
      _exit(127);
    }
    // A failed second fork sends -1, which the parent takes like any other failure.
    ssize_t w = write(fds[1], &grandchild, sizeof grandchild);
    (void)w;
    _exit(0);
  }
  // With the write end still open here, the read would never see the end of the pipe if the child
  // died before writing.
  close(fds[1]);
  pid_t pid = -1;
  if (read(fds[0], &pid, sizeof pid) != sizeof pid) pid = -1;
  close(fds[0]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return pid;
}

int not_running(const std::string& name) { return plain_error("Machine '" + name + "' is not currently running"); }

}  // namespace

int cmd_startvm(Cli& c) {
  if (c.args.size() < 2) return syntax_error("Incorrect number of parameters");
  std::string target = c.args[1];
  Options o;
  std::string bad;
  if (!parse_options(c.args, 2, {}, o, bad)) return syntax_error("Missing argument to '" + bad + "'");
  std::string type = o.get("type", "gui");
  if (type != "gui" && type != "headless" && type != "sdl" && type != "separate")
    return syntax_error("Invalid session type '" + type + "'");
  int rc = kExitOk;
  bool found = false;
  Machine m;
  with_store(c.home, true, [&](Store& s) {
    bool reaped = reap_dead_sessions(s);
    Machine* mp = s.find_machine(target);
    if (!mp) return reaped;
    found = true;
    if (is_online_state(mp->state) || mp->session_pid != 0) {
      rc = vbox_error("The machine '" + mp->name + "' is already locked by a session (or being locked or unlocked)",
                      kInvalidObjectState, "MachineWrap", "IMachine",
                      "\"LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
                      "progress.asOutParam())\" at line 727 of file VBoxManageMisc.cpp");
      return reaped;
    }
    mp->props.erase("__powerup_error");
    mp->props.erase("__powered_up");
    mp->restoring_from_saved = mp->state == "saved";
    mp->state = "starting";
    mp->link1 = mp->prop("cableconnected1", "on") == "on";  // the run starts with the configured cable
    // Requests from here on are for the new VM process.
    mp->request_done = mp->request_seq;
    // Until the VM process takes over, this command holds the session; if
    // it dies before, the lock goes with it.
    mp->session_pid = getpid();
    mp->session_start = process_start_time(getpid());
    if (mp->session_start < 0) mp->session_start = 0;
    unlink(control_path(c.home, mp->uuid).c_str());
    unlink(ack_path(c.home, mp->uuid).c_str());
    std::string logs = mp->folder() + "/Logs";
    mkdir(mp->folder().c_str(), 0755);
    mkdir(logs.c_str(), 0755);
    rotate_log(logs, "VBox.log");
    rotate_log(logs, "VBoxStartup.log");
    m = *mp;
    return true;
  });
  if (!found) return machine_not_found(target);
  if (rc != kExitOk) return rc;
  printf("Waiting for VM \"%s\" to power on...\n", m.name.c_str());
  fflush(stdout);

  int pid = spawn_vm_process(c.home, m.uuid);
  long long start_time = pid > 0 ? process_start_time(pid) : -1;
  with_store(c.home, true, [&](Store& s) {
    Machine* mp = s.find_machine(m.uuid);
    if (!mp) return false;
    if (pid <= 0) {
      mp->state = mp->restoring_from_saved ? "saved" : "poweroff";
      mp->session_pid = 0;
      mp->session_start = 0;
      return true;
    }
    if (mp->session_pid != getpid()) return false;  // the VM process was first
    mp->session_pid = pid;
    mp->session_start = start_time > 0 ? start_time : 0;
    return true;
  });
  if (pid <= 0) return vbox_error("Failed to start the VM process", kFail, "MachineWrap", "IMachine");

  double begin = monotonic_seconds();
  std::string state, error_text, powered_up;
  std::string ack = ack_path(c.home, m.uuid), ignored;
  for (int i = 0;; ++i) {
    // The acknowledgement file appears once the VM process has powered up,
    // failed or settled in 'Starting'; until then only a cheap look at it,
    // and at the registry now and then to notice a process that died.
    bool acked = read_text_file(ack, ignored);
    if (!acked && i % 10 != 9 && monotonic_seconds() - begin <= c.settings.startvm_timeout) {
      nap(0.005);
      continue;
    }
    bool alive = true;
    with_store(c.home, false, [&](Store& s) {
      Machine* mp = s.find_machine(m.uuid);
      if (!mp) {
        alive = false;
        return false;
      }
      state = mp->state;
      error_text = mp->prop("__powerup_error");
      powered_up = mp->prop("__powered_up");
      alive = mp->session_pid == 0 || session_alive(*mp);
      return false;
    });
    // The VM process logs its pid before it reports having powered up (or
    // being stuck in 'Starting' by a fault).
    if (acked || !alive || !powered_up.empty() || !error_text.empty()) break;
    if (state != "starting" && state != "restoring") break;
    if (monotonic_seconds() - begin > c.settings.startvm_timeout) break;
    nap(0.005);
  }
  if (!error_text.empty())
    return progress_error(error_text, kFail, "ConsoleWrap", "IConsole");
  // A guest may power off before we look; it did power up.
  if (powered_up.empty() && (state == "poweroff" || state == "aborted" || state == "saved")) {
    return vbox_error("The virtual machine '" + m.name + "' has terminated unexpectedly during startup with exit "
                      "code 1 (0x1)", kFail, "MachineWrap", "IMachine");
  }
  printf("VM \"%s\" has been successfully started.\n", m.name.c_str());
  return kExitOk;
}

int cmd_controlvm(Cli& c) {
  if (c.args.size() < 3) return syntax_error("Incorrect number of parameters");
  std::string target = c.args[1], action = c.args[2];
  std::string arg = c.args.size() > 3 ? c.args[3] : "";
  static const std::vector<std::string> known = {"pause", "resume", "savestate", "poweroff", "acpipowerbutton",
                                                 "cpuexecutioncap", "setlinkstate1", "keyboardputscancode",
                                                 "screenshotpng", "reset"};
  bool ok = false;
  for (const auto& k : known) ok = ok || k == action;
  if (!ok) return syntax_error("Invalid parameter '" + action + "'");
  Machine m;
  bool found = false;
  with_store(c.home, true, [&](Store& s) {
    bool reaped = reap_dead_sessions(s);
    if (Machine* mp = s.find_machine(target)) {
      found = true;
      m = *mp;
    }
    return reaped;
  });
  if (!found) return machine_not_found(target);
  if (!is_online_state(m.state) || m.session_pid == 0) return not_running(m.name);

  auto invalid_state = [&](const std::string& st, const std::string& context = "") {
    std::string shown = st == "paused" ? "Paused" : st == "running" ? "Running" : st;
    return vbox_error("Invalid machine state: " + shown, kInvalidVmState, "ConsoleWrap", "IConsole", context);
  };
  auto request = [&](const std::string& what) {
    if (send_request(c, m.uuid, what)) return kExitOk;
    return vbox_error("The VM session was closed before any attempt to power it on", kFail, "SessionManager",
                      "ISession");
  };
  if (action == "pause") {
    if (m.state != "running") return invalid_state(m.state);
    return request("pause");
  }
  if (action == "resume") {
    if (m.state != "paused") return invalid_state(m.state);
    return request("resume");
  }
  if (action == "acpipowerbutton") {
    if (m.state != "running")
      return invalid_state(m.state, "\"PowerButton()\" at line 285 of file VBoxManageControlVM.cpp");
    return request("acpipowerbutton");
  }
  if (action == "reset") return request("reset");
  if (action == "savestate" || action == "poweroff") {
    if (action == "savestate" && m.state != "running" && m.state != "paused") return invalid_state(m.state);
    int rc = request(action);
    if (rc == kExitOk) fputs("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n", stderr);
    return rc;
  }
  if (action == "cpuexecutioncap") {
    int cap = atoi(arg.c_str());
    if (arg.empty() || arg.find_first_not_of("0123456789") != std::string::npos || cap < 1 || cap > 100)
      return vbox_error("Invalid CPU execution cap value: " + arg, kInvalidArg, "SessionMachine", "IMachine");
    with_store(c.home, true, [&](Store& s) {
      Machine* mp = s.find_machine(m.uuid);
      if (mp) mp->cpu_cap = cap;
      return mp != nullptr;
    });
    return kExitOk;
  }
  if (action == "setlinkstate1") {
    if (arg != "on" && arg != "off") return syntax_error("Invalid link state '" + arg + "'");
    with_store(c.home, true, [&](Store& s) {
      Machine* mp = s.find_machine(m.uuid);
      if (mp) mp->link1 = arg == "on";
      return mp != nullptr;
    });
    return kExitOk;
  }
  if (action == "keyboardputscancode") {
    if (c.args.size() < 4) return syntax_error("Missing argument to 'keyboardputscancode'");
    for (size_t i = 3; i < c.args.size(); ++i) {
      const std::string& code = c.args[i];
      if (code.size() != 2 || code.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return syntax_error("Error: '" + code + "' is not a hex byte!");
    }
    return kExitOk;
  }
  // screenshotpng <file>
  if (arg.empty()) return syntax_error("Missing argument to 'screenshotpng'");
  if (!write_file_atomic(arg, make_png(64, 48, 0, 0, 0x80)))
    return vbox_error("Failed to create file '" + arg + "' (VERR_PATH_NOT_FOUND)", kFail, "DisplayWrap", "IDisplay");
  return kExitOk;
}

int cmd_debugvm(Cli& c) {
  if (c.args.size() < 3) return syntax_error("Incorrect number of parameters");
  std::string target = c.args[1];
  if (c.args[2] != "statistics") return syntax_error("Invalid parameter '" + c.args[2] + "'");
  Options o;
  std::string bad;
  if (!parse_options(c.args, 3, {"reset", "descriptions"}, o, bad)) return syntax_error("Missing argument to '" + bad + "'");
  Machine m;
  bool found = false;
  with_store(c.home, false, [&](Store& s) {
    // Reaping here makes a crashed VM count as not running for this command, while the false
    // result below reports no change to the store.
    reap_dead_sessions(s);
    if (Machine* mp = s.find_machine(target)) {
      found = true;
      m = *mp;
    }
    return false;
  });
  if (!found) return machine_not_found(target);
  if (!is_online_state(m.state) || m.session_pid == 0) return not_running(m.name);
  std::string pattern = o.get("pattern", "*");
  std::vector<std::string> patterns;
  size_t start = 0;
  for (;;) {
    size_t bar = pattern.find('|', start);
    patterns.push_back(pattern.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  struct Counter {
    std::string name;
    long long value;
    const char* unit;
  };
  // Interrupts are derived, one for each full 1500 bytes of both directions together: 1000
  // received and 2500 sent give 2.
  const Counter counters[] = {
      {"/Devices/e1000#0/ReceiveBytes", m.net_rx, "bytes"},
      {"/Devices/e1000#0/TransmitBytes", m.net_tx, "bytes"},
      {"/Devices/e1000#0/Interrupts/Raised", (m.net_rx + m.net_tx) / 1500, "occurences"},
      {"/TM/CPU/00/cNsTotal", 0, "ns"},
  };
  printf("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n");
  for (const auto& counter : counters) {
    bool match = false;
    // Matches are collected over the patterns first, so a counter that fits two of them is printed
    // once.
    for (const auto& p : patterns) match = match || glob_match(p, counter.name);
    if (match) printf("<Counter c=\"%lld\" unit=\"%s\" name=\"%s\"/>\n", counter.value, counter.unit, counter.name.c_str());
  }
  printf("</Statistics>\n");
  return kExitOk;
}

}  // namespace vboxsim
