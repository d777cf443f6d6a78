/*
 * Runs one simulated VM as its own process: run_vm_process claims the machine's registry entry,
 * settles whether power-up succeeds, then loops, advancing the guest script and obeying requests
 * until something ends it. Requests arrive as numbered lines in a per-VM control file; results
 * leave through the registry, the log and an ack file with the last handled number. Each ack is
 * written after the registry update it reports, because a waiting command reads the registry once
 * it sees the ack. World turns the guest's actions into host effects. take_pid_as_stranger is a
 * separate entry point, used after a simulated crash to reoccupy the dead VM's pid.
 */
#include "sim/vbox/vm_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "sim/vbox/cli.h"
#include "sim/vbox/guest_script.h"
#include "sim/vbox/host_cpu.h"
#include "sim/vbox/host_settings.h"
#include "sim/vbox/port_forward.h"
#include "sim/vbox/record_text.h"
#include "sim/vbox/store.h"
#include "sim/vbox/vm_log.h"

namespace vboxsim {

namespace {

// The image holds two text regions and two flag bytes. With 28672 bytes a region is 14335: text
// for the guest at 0..14334, text from the guest at 14335..28669, then the flag for the first at
// 28670 and for the second at 28671. Whoever shares the image must agree on these offsets.
const int kFloppySize = 28672;
const int kFloppyRegion = kFloppySize / 2 - 1;

// A signal can end the sleep early and the rest is not slept, so callers that need a full wait
// check the clock in a loop.
void nap(double seconds) {
  if (seconds <= 0) return;
  timespec ts = {static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<long>(seconds)) * 1e9)};
  nanosleep(&ts, nullptr);
}

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Burns CPU time rather than wall time, so the process shows real load. On a busy host the wall
// limit ends it: spin(0.05) gives up after 0.05 * 4 + 0.1 = 0.3 seconds. The volatile keeps the
// multiplications from being optimised away.
void spin(double seconds) {
  double end = cpu_seconds() + seconds;
  double real_end = monotonic_seconds() + seconds * 4 + 0.1;  // never stuck if starved
  volatile unsigned x = 1;
  while (cpu_seconds() < end && monotonic_seconds() < real_end)
    for (int i = 0; i < 10000; ++i) x = x * 1664525u + 1013904223u;
}

// Updates the VM's registry entry; false when it is gone.
bool update_machine(const std::string& home, const std::string& uuid, const std::function<void(Machine&)>& fn) {
  bool found = false;
  with_store(home, true, [&](Store& s) {
    Machine* m = s.find_machine(uuid);
    if (!m) return false;
    // Set apart from the callback's return value, so the caller learns whether the entry existed
    // and can stop when the machine has been unregistered.
    found = true;
    fn(*m);
    return true;
  });
  return found;
}

// The host side of the guest script: advance_guest gets this object and acts through it. It holds
// the log by reference, so the log must outlive it; the main loop refreshes folders and cable when
// the registry changes.
struct World : GuestWorld {
  VmLog& log;
  std::string home, uuid, floppy;
  std::vector<SharedFolder> folders;
  bool cable = true;  // a NIC with its cable plugged in
  double scale = 1;

  explicit World(VmLog& l) : log(l) {}

  void guest_log(const std::string& text) override { log.line("VMMDev: Guest Log: " + text); }
  void raw_log(const std::string& text) override { log.line(text); }

  // Opens the folder that holds "<shared folder>/<file>" and gives the last
  // component; -1 when the guest names something outside its shared folders.
  // No component is followed through a symbolic link, so a link in a shared
  // folder cannot lead the guest into the host's other files.
  int open_parent(const std::string& path, std::string& leaf) {
    size_t slash = path.find('/');
    if (slash == std::string::npos || slash + 1 >= path.size()) return -1;
    std::string name = path.substr(0, slash), rel = path.substr(slash + 1);
    const SharedFolder* folder = nullptr;
    // With two folders of the same name the last one wins, as the loop does not stop at a match.
    for (const auto& f : folders)
      if (f.name == name) folder = &f;
    if (!folder || rel[0] == '/') return -1;
    int dir = open(folder->host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t p = 0;
    // Walks one directory at a time, holding just the current descriptor. For "share/a/b.txt" it
    // opens the folder's host path, then "a", and leaves "b.txt" as the leaf. A ".." or a failed
    // open makes dir -1, which ends the loop with nothing left open.
    for (size_t q; dir >= 0 && (q = rel.find('/', p)) != std::string::npos; p = q + 1) {
      std::string part = rel.substr(p, q - p);
      int next = part == ".." ? -1 : openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      close(dir);
      dir = next;
    }
    leaf = rel.substr(p);
    // An empty leaf comes from a path ending in a slash, and ".." would name the parent, so both
    // are refused. On success the caller owns the returned descriptor and must close it.
    if (dir >= 0 && (leaf.empty() || leaf == "..")) {
      close(dir);
      dir = -1;
    }
    return dir;
  }

  bool file_op(const std::string& op, const std::string& path, const std::string& text) override {
    std::string leaf;
    int dir = open_parent(path, leaf);
    if (dir < 0) {
      log.line("VMMDev: Guest Log: vboxsf: cannot reach '" + path + "'");
      return false;
    }
    bool ok;
    if (op == "remove") {
      ok = unlinkat(dir, leaf.c_str(), 0) == 0;
    } else if (op == "rename") {
      // Both ends inside shared folders; the file arrives whole, as a guest
      // that writes a trigger file elsewhere and renames it into place wants.
      std::string to_leaf;
      int to_dir = open_parent(text, to_leaf);
      ok = to_dir >= 0 && renameat(dir, leaf.c_str(), to_dir, to_leaf.c_str()) == 0;
      if (to_dir < 0) log.line("VMMDev: Guest Log: vboxsf: cannot reach '" + text + "'");
      else if (!ok) log.line("VMMDev: Guest Log: vboxsf: cannot rename '" + path + "'");
      if (to_dir >= 0) close(to_dir);
    } else {
      // O_NOFOLLOW covers the last component, which open_parent has not opened. "touch" gets
      // neither O_TRUNC nor O_APPEND, so an existing file keeps its content and has just its times
      // set.
      int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (op == "append" ? O_APPEND : op == "write" ? O_TRUNC : 0);
      int fd = openat(dir, leaf.c_str(), flags, 0644);
      ok = fd >= 0;
      // A short write counts as failure, though the bytes already written stay in the file.
      if (ok && op != "touch") ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      else if (ok) futimens(fd, nullptr);
      if (fd >= 0) close(fd);
      if (fd < 0) log.line("VMMDev: Guest Log: vboxsf: cannot open '" + path + "'");
    }
    close(dir);
    return ok;
  }

  // Takes a message left for the guest: it is there only while the flag at 28670 is 1, and
  // clearing the flag consumes it, so the next call returns false until the flag is set again. If
  // the clearing fails the result is false even though text has been filled.
  bool floppy_read(std::string& text) override {
    int fd = open(floppy.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    std::string buf(kFloppySize, '\0');
    bool ok = pread(fd, buf.data(), buf.size(), 0) == kFloppySize && buf[kFloppySize - 2] == 1;
    if (ok) {
      // Stops at the first NUL but never reads past the region, so text that fills it without a
      // terminator does not run into the guest's own output.
      text = std::string(buf.c_str(), strnlen(buf.c_str(), kFloppyRegion));
      char zero = 0;
      ok = pwrite(fd, &zero, 1, kFloppySize - 2) == 1;  // taken
    }
    close(fd);
    return ok;
  }

  bool floppy_write(const std::string& text) override {
    int fd = open(floppy.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // Cut to 14334 bytes so that at least one NUL ends the region; the zero padding also wipes
    // what a longer earlier message left behind.
    std::string region = text.substr(0, kFloppyRegion - 1);
    region.resize(kFloppyRegion, '\0');
    char one = 1;
    // The text goes in before the flag. The other way round, a reader could see the flag and pick
    // up old or half-written text.
    bool ok = pwrite(fd, region.data(), region.size(), kFloppyRegion) == kFloppyRegion &&
              pwrite(fd, &one, 1, kFloppySize - 1) == 1;
    close(fd);
    return ok;
  }

  // Guest seconds are divided by the time scale: 20 seconds at scale 10 burn 2. The cap of 5
  // matters because the main loop takes no requests while the guest is being advanced.
  void use_cpu(double seconds) override { spin(std::min(seconds / scale, 5.0)); }

  void network(long long sent, long long received) override {
    if (!cable) return;  // nothing leaves through an unplugged cable
    update_machine(home, uuid, [&](Machine& m) {
      m.net_tx += sent;
      m.net_rx += received;
    });
  }
};

// Returns the path of the first medium found in boot order, or an empty string. Unset, boot1 means
// "disk" and boot2 to boot4 mean "none". With boot1 "dvd" and no disc in the drive, boot2 "disk"
// gives the hard disk's path. The floppy path is filled in whichever device boots, as the guest
// uses the floppy as a message channel.
std::string boot_medium(const Store& s, const Machine& m, std::string& floppy) {
  auto location = [&](const std::string& type) -> std::string {
    // An attachment whose medium is not in the store, such as an empty drive, is passed over and
    // the next one of the same type is tried.
    for (const auto& a : m.attachments) {
      if (a.type != type) continue;
      for (const auto& d : s.media)
        if (d.uuid == a.medium_uuid) return d.location;
    }
    return "";
  };
  floppy = location("fdd");
  for (int i = 1; i <= 4; ++i) {
    std::string dev = m.prop("boot" + std::to_string(i), i == 1 ? "disk" : "none");
    std::string path = dev == "disk" ? location("hdd") : dev == "dvd" ? location("dvddrive") : dev == "floppy" ? floppy : "";
    if (!path.empty()) return path;
  }
  return "";
}

// VirtualBox's words for a power-up failure; some take two lines.
std::string failure_description(const std::string& code) {
  if (code == "VERR_VMX_NO_VMX") return "VT-x is not available (VERR_VMX_NO_VMX)";
  if (code == "VERR_SVM_NO_SVM") return "AMD-V is not available (VERR_SVM_NO_SVM)";
  if (code == "VERR_SVM_DISABLED") return "AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)";
  if (code == "VERR_VMX_MSR_ALL_VMX_DISABLED") return "VT-x is disabled in the BIOS for all CPU modes (VERR_VMX_MSR_ALL_VMX_DISABLED)";
  if (code == "VERR_VMX_IN_VMX_ROOT_MODE")
    return "VT-x is being used by another hypervisor (VERR_VMX_IN_VMX_ROOT_MODE).\nVirtualBox can't operate in VMX "
           "root mode. Please disable the KVM kernel extension, recompile your kernel and reboot "
           "(VERR_VMX_IN_VMX_ROOT_MODE)";
  if (code == "VERR_SVM_IN_USE")
    return "VirtualBox can't enable the AMD-V extension. Please disable the KVM kernel extension, recompile your "
           "kernel and reboot (VERR_SVM_IN_USE)";
  if (code == "VERR_NO_LOW_MEMORY")
    return "Out of memory condition when allocating memory with low physical backing. (VERR_NO_LOW_MEMORY)";
  if (code == "VERR_NO_MEMORY" || code == "VERR_EM_NO_MEMORY") return "Out of memory (" + code + ")";
  // Fault settings can carry a code not listed above, so an unlisted one still yields a usable
  // message with the code in it.
  return "Failed to power up the VM (" + code + ")";
}

// A cheap fingerprint for noticing that a file changed. The inode catches a file replaced by
// rename even when size and time match, and the initial size of -1 equals no real file, so the
// first comparison reports a change.
struct StatId {
  ino_t ino = 0;
  long long mtime = 0;
  off_t size = -1;
  bool operator==(const StatId&) const = default;
};

bool stat_id(const std::string& path, StatId& id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  id = {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_size};
  return true;
}

// The initial pid namespace's inode, fixed in the kernel: the host's own.
const char kHostPidNamespace[] = "pid:[4026531836]";

bool in_own_pid_namespace() {
  char link[64];
  // readlink adds no terminator, so one byte is kept back for it. If the link can't be read the
  // answer is false, which leads die_for_a_stranger to the plain crash.
  ssize_t n = readlink("/proc/self/ns/pid", link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = 0;
  return strcmp(link, kHostPidNamespace) != 0;
}

// The process that takes the pid of a VM process that died: it notes its pid
// and start time in "<home>/vboxsim-stranger-<uuid>", uses the CPU for
// `life` seconds (or until the home is gone), then adds "ended" to the note.
// Killed, it never does.
[[noreturn]] void be_stranger(const std::string& home, const std::string& uuid, double life) {
  std::string note = home + "/vboxsim-stranger-" + uuid;
  write_file_atomic(note, std::to_string(getpid()) + " " + std::to_string(process_start_time(getpid())) + "\n");
  double until = monotonic_seconds() + life;
  struct stat st;
  while (monotonic_seconds() < until && stat(home.c_str(), &st) == 0) spin(0.05);
  std::string text;
  read_text_file(note, text);
  write_file_atomic(note, text + "ended\n");
  _exit(0);
}

// Dies without a word, like a crash, and has a stranger take its pid: a
// helper, another program by its command line (as the process that takes a
// freed pid is), waits for the pid to be free, then forks until a child gets
// it. Only in a pid namespace of its own, where that changes no one else's
// pids; elsewhere a plain crash.
[[noreturn]] void die_for_a_stranger(const std::string& home, const std::string& uuid) {
  pid_t me = getpid();
  // The child becomes the helper while the parent goes straight on to exit, which is what frees
  // the pid. If fork fails the parent still dies as a plain crash.
  if (in_own_pid_namespace() && fork() == 0) {
    setsid();
    syscall(SYS_close_range, 3, ~0U, 0);  // the VM's ports and files are not the stranger's
    setenv("VBOXSIM_STRANGER_PID", std::to_string(me).c_str(), 1);
    setenv("VBOXSIM_STRANGER_HOME", home.c_str(), 1);
    setenv("VBOXSIM_STRANGER_UUID", uuid.c_str(), 1);
    execl("/proc/self/exe", "vboxsim-stranger", static_cast<char*>(nullptr));
    _exit(0);
  }
  // 139 is 128 + 11, the shell's status for a process killed by SIGSEGV. _exit skips destructors
  // and exit handlers, so the registry still shows a running VM with this pid.
  _exit(139);
}

}  // namespace

// Returns 2 when the environment set up by die_for_a_stranger is absent, otherwise 0, whether or
// not the pid was obtained; the note written by the stranger is the sign of success.
int take_pid_as_stranger() {
  const char* pid_text = getenv("VBOXSIM_STRANGER_PID");
  const char* home_text = getenv("VBOXSIM_STRANGER_HOME");
  const char* uuid_text = getenv("VBOXSIM_STRANGER_UUID");
  if (!pid_text || !home_text || !uuid_text) return 2;
  pid_t me = static_cast<pid_t>(atoi(pid_text));
  std::string home = home_text, uuid = uuid_text;
  // A dead process that has not been reaped still answers kill with signal 0, so this waits until
  // the VM's parent has collected it, for at most 10 seconds.
  double give_up = monotonic_seconds() + 10;
  while (kill(me, 0) == 0 && monotonic_seconds() < give_up) nap(0.002);
  for (int tries = 0; tries < 200 && monotonic_seconds() < give_up; ++tries) {
    int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) break;
    // The kernel hands out the number after the last pid used, so to get 412 this writes 411 and
    // forks. Another process may fork in between; then the child has the wrong pid, exits at once
    // and the loop tries again.
    std::string last = std::to_string(me - 1);
    bool set = write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    close(fd);
    if (!set) break;
    pid_t child = fork();
    if (child == 0) {
      if (getpid() == me) be_stranger(home, uuid, 30);
      _exit(0);
    }
    // The stranger is not waited for: the helper returns and leaves it running on its own.
    if (child == me) break;
    while (child > 0 && waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    nap(0.002);  // someone else has the pid for now
  }
  return 0;
}

int run_vm_process(const std::string& home, const std::string& uuid) {
  // Taken before anything else, since the log stamps count from here.
  double t0 = monotonic_seconds();
  Settings settings = load_settings(home);
  Machine m;
  Store registry_copy;
  bool found = false;
  // Copies the entry and the whole store out, so the later steps work on a snapshot; boot_medium
  // needs the media list as well as the machine.
  with_store(home, false, [&](Store& s) {
    if (Machine* mp = s.find_machine(uuid)) {
      m = *mp;
      registry_copy = s;
      found = true;
    }
    return false;
  });
  if (!found) return 1;
  std::string logs = m.folder() + "/Logs";
  mkdir(m.folder().c_str(), 0755);
  mkdir(logs.c_str(), 0755);
  VmLog log(logs + "/VBox.log", t0);
  std::vector<VmFault> faults = vm_faults_for(settings.vm_faults, m.name);
  auto has_fault = [&](const char* kind) {
    for (const auto& f : faults)
      if (f.kind == kind) return true;
    return false;
  };
  if (!has_fault("no_startup_log")) {
    VmLog startup(logs + "/VBoxStartup.log", t0);
    startup.line("VBoxHeadless startup: Process ID: " + std::to_string(getpid()));
    startup.line("Log opened " + iso_time_now());
  }
  // A version such as "1.2_xr34" is split into "1.2", the part before the first "r" or "_", and
  // "r34", from the first "r" on. Without an "r" the revision is "r0".
  std::string version = settings.version.substr(0, settings.version.find_first_of("r_"));
  std::string revision = settings.version.find('r') != std::string::npos ? settings.version.substr(settings.version.find('r')) : "r0";
  log.line("VirtualBox VM " + version + " " + revision + " linux.amd64 (Jan  1 2024 00:00:00) release log");
  log.line("Log opened " + iso_time_now());
  log.line("Build Type: release");
  log.line("OS Product: Linux");
  log.line("Executable: /usr/lib/virtualbox/VBoxHeadless");
  if (!has_fault("no_process_id")) log.line("Process ID: " + std::to_string(getpid()));
  log.line("Package type: LINUX_64BITS_GENERIC");
  log.line("Installed Extension Packs:");
  log.line("  None installed!");
  bool restoring = m.restoring_from_saved;
  log.state(restoring ? "Restoring" : "Starting");
  long long my_start = process_start_time(getpid());
  // Claims the session. The start time goes in beside the pid because a pid alone may later belong
  // to another process. If the entry has vanished there is nothing to run.
  if (!update_machine(home, uuid, [&](Machine& x) {
        x.session_pid = getpid();
        x.session_start = my_start > 0 ? my_start : 0;
        x.state = restoring ? "restoring" : "starting";
      }))
    return 1;
  for (const auto& f : faults)
    if (f.kind == "log") log.line(f.text);
  // A fault's failure, or the host's: without VT-x a release that has no
  // software virtualisation can't power the VM up.
  int cpus = atoi(m.prop("cpus", "1").c_str());
  bool guest_64bit = m.ostype.size() > 3 && m.ostype.compare(m.ostype.size() - 3, 3, "_64") == 0;
  for (const std::string& why : hw_virtualization_forced(settings.version, cpus, guest_64bit))
    log.line("fHMForced=true - " + why);
  std::string refusal = power_up_refusal(settings.version, host_has_hw_virtualization(), cpus, guest_64bit);
  // A configured failure replaces the host's own refusal, and the first one listed wins.
  for (const auto& f : faults)
    if (f.kind == "powerup_failure") {
      refusal = f.text;
      break;
    }
  if (!refusal.empty()) {
    std::string text = failure_description(refusal);
    log.line("ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
             "aComponent={ConsoleWrap} aText={" + text + "}, preserve=false aResultDetail=-4009");
    log.state("PoweredOff");
    log.line("Power up failed (vrc=" + refusal + ", rc=NS_ERROR_FAILURE (0X80004005))");
    // A failed restore goes back to "saved", not "poweroff", and leaves saved_position alone, so
    // the saved state is not lost. The error text is stored before the ack, ready for the command
    // that waits on it.
    update_machine(home, uuid, [&](Machine& x) {
      x.state = restoring ? "saved" : "poweroff";
      x.session_pid = 0;
      x.session_start = 0;
      x.props["__powerup_error"] = text;
    });
    write_file_atomic(ack_path(home, uuid), std::to_string(m.request_done) + "\n");  // startvm may look now
    return 1;
  }

  World world(log);
  world.home = home;
  world.uuid = uuid;
  world.folders = m.shared_folders;
  world.cable = m.link1 && m.prop("nic1", "nat") != "none";
  world.scale = settings.time_scale;
  Script script;
  {
    // A boot medium that is missing or can't be read leaves the script empty without a message;
    // one that is read but does not parse is logged, and the VM powers up in either case.
    std::string boot = boot_medium(registry_copy, m, world.floppy), text, error;
    if (!boot.empty() && read_text_file(boot, text) && !parse_script(text, script, error))
      log.line("VMMDev: Guest Log: vboxsim: bad guest script: " + error);
  }
  Position pos;
  if (restoring) Position::parse(m.saved_position, pos);

  std::string state = "starting";
  bool never_running = has_fault("never_running");
  if (!never_running) {
    log.line("Changing the VM state from 'CREATING' to 'CREATED'");
    if (restoring) {
      log.line("Changing the VM state from 'CREATED' to 'LOADING'");
      log.line("Changing the VM state from 'LOADING' to 'SUSPENDED'");
      log.line("Changing the VM state from 'SUSPENDED' to 'RESUMING'");
      log.line("Changing the VM state from 'RESUMING' to 'RUNNING'");
    } else {
      log.line("Changing the VM state from 'CREATED' to 'POWERING_ON'");
      log.line("Changing the VM state from 'POWERING_ON' to 'RUNNING'");
    }
    log.state("Running");
    state = "running";
    // The saved position was parsed into pos above and is now used up, so it is cleared together
    // with the restoring mark.
    if (!update_machine(home, uuid, [&](Machine& x) {
          x.state = "running";
          x.props["__powered_up"] = "1";
          x.restoring_from_saved = false;
          x.saved_position.clear();
        }))
      return 1;
  }

  // The state stays "starting" and the process lives on, still taking requests; "stuck" lets the
  // starting command tell this from a normal power-up.
  if (never_running) update_machine(home, uuid, [](Machine& x) { x.props["__powered_up"] = "stuck"; });
  // The guest behind the forwarded ports is a web server while it runs; a
  // hung or stopped guest leaves its connections unanswered.
  PortForwards forwards;
  if (!never_running && m.prop("nic1", "nat") == "nat") {
    std::vector<std::string> problems;
    forwards.open(m.natpf1, m.name, problems);
    for (const std::string& p : problems) log.line("vboxsim: " + p);
  }
  bool guest_serves = !never_running;
  // Tests name their own process here; a VM outlives no crashed test.
  int watch_pid = getenv("VBOXSIM_WATCH_PID") ? atoi(getenv("VBOXSIM_WATCH_PID")) : 0;
  // The start time is kept so that a new process given the same pid is not mistaken for the
  // watched one.
  long long watch_start = watch_pid > 0 ? process_start_time(watch_pid) : 0;
  double next_watch = 0;
  bool guest_active = !never_running;
  // Guards against a control file left from an earlier run: with request_done 7, "7 poweroff" is
  // ignored and "8 pause" is obeyed.
  long long handled = m.request_done;  // startvm's mark: later requests are ours
  StatId seen, seen_ctl;
  std::string registry = registry_path(home), ctl = control_path(home, uuid), ack = ack_path(home, uuid);
  double last = monotonic_seconds(), next_registry = 0;
  auto acknowledge = [&] { write_file_atomic(ack, std::to_string(handled) + "\n"); };
  acknowledge();  // powered up (or stuck): startvm may look now
  // A VM process tears down after its last state line, holding the
  // machine's session until it exits; "linger" makes that take seconds.
  double linger = 0, reuse_after = 0;
  for (const auto& f : faults) {
    // Configured delays shrink with the clock scale: "6" at a scale of 3 becomes 2 real seconds.
    if (f.kind == "linger") linger = atof(f.text.c_str()) / settings.clock_scale;
    if (f.kind == "pid_reuse") reuse_after = atof(f.text.c_str()) / settings.clock_scale;
  }
  double running_since = monotonic_seconds();
  // The common end of an orderly stop; the caller returns its result as the exit code. Without
  // linger the session is released in the same update as the final state. With it, the new state
  // and the ack go out first while the pid stays in the entry, and the wait is cut short if the
  // home or the watched process goes away.
  auto finish = [&](const char* vbox_state, const char* shown, int code, bool keep_position) {
    if (shown) log.state(shown);
    update_machine(home, uuid, [&](Machine& x) {
      x.state = vbox_state;
      if (linger <= 0) x.session_pid = 0, x.session_start = 0;
      x.request_done = handled;
      if (keep_position) x.saved_position = pos.serialize();
    });
    acknowledge();
    if (linger > 0) {
      struct stat st;
      double until = monotonic_seconds() + linger;
      while (monotonic_seconds() < until && stat(home.c_str(), &st) == 0 &&
             (watch_pid <= 0 || process_start_time(watch_pid) == watch_start))
        nap(0.05);
      update_machine(home, uuid, [&](Machine& x) {
        // During the wait another process may have claimed the machine, so the session is cleared
        // only if it is still ours.
        if (x.session_pid == getpid()) x.session_pid = 0, x.session_start = 0;
      });
    }
    return code;
  };

  for (;;) {
    // Splits each tick into load and sleep: a tick of 0.1 at 25 percent spins for 0.025 seconds
    // and sleeps for 0.075.
    double busy = settings.tick * settings.vm_cpu_percent / 100.0;
    spin(busy);
    nap(settings.tick - busy);
    struct stat st;
    if (stat(home.c_str(), &st) != 0) {
      log.line("vboxsim: the VirtualBox home is gone; terminating");
      return 1;
    }
    if (watch_pid > 0 && monotonic_seconds() >= next_watch) {
      next_watch = monotonic_seconds() + 0.25;
      if (process_start_time(watch_pid) != watch_start) {
        log.line("vboxsim: the watched process " + std::to_string(watch_pid) + " is gone; terminating");
        return 1;
      }
    }
    // Our own control file every tick; the registry (for our entry and its
    // shared folders) four times a second, when it changed.
    StatId ctl_id;
    bool ctl_changed = stat_id(ctl, ctl_id) && !(ctl_id == seen_ctl);
    if (ctl_changed || monotonic_seconds() >= next_registry) {
      next_registry = monotonic_seconds() + 0.25;
      StatId now_id;
      if (!stat_id(registry, now_id) || !(now_id == seen)) {
        // The fingerprint was taken before the read, so a change that lands in between differs
        // from it and is picked up on a later check.
        seen = now_id;
        bool present = false;
        with_store(home, false, [&](Store& s) {
          if (Machine* mp = s.find_machine(uuid)) {
            // An entry held by another pid counts as not present, so two processes do not go on
            // running the same machine.
            present = mp->session_pid == 0 || mp->session_pid == getpid();
            m = *mp;
          }
          return false;
        });
        if (!present) {
          log.line("vboxsim: the machine is no longer registered; terminating");
          return 1;
        }
        world.folders = m.shared_folders;
        world.cable = m.link1 && m.prop("nic1", "nat") != "none";
      }
    }
    std::string request;
    if (ctl_changed && read_text_file(ctl, request)) {
      // Marked as seen only after a successful read, so a failed one is retried on the next tick.
      // If the file was replaced between the stat and the read, it is read once more, and the
      // sequence check drops the repeat.
      seen_ctl = ctl_id;
      long long seq = 0;
      char action[64] = "";
      // The width of 63 leaves room for the terminator in action. Text that does not parse leaves
      // seq at 0.
      sscanf(request.c_str(), "%lld %63s", &seq, action);
      if (seq > handled) {
        // The number counts as handled whatever the action is. One that is unknown or does not fit
        // the state, such as "resume" while running, changes no state but is still acknowledged,
        // so the sender does not wait in vain.
        handled = seq;
        std::string a = action;
        if (a == "poweroff") {
          log.state("Stopping");
          return finish("poweroff", "PoweredOff", 0, false);
        }
        if (a == "acpipowerbutton" && state == "running") {
          log.line("VMMDev: Guest Log: ACPI: power button pressed");
          log.state("Stopping");
          return finish("poweroff", "PoweredOff", 0, false);
        }
        if (a == "savestate" && (state == "running" || state == "paused")) {
          log.state("Saving");
          log.line("Changing the VM state from 'RUNNING' to 'SAVING'");
          log.line("Changing the VM state from 'SAVING' to 'SUSPENDED'");
          return finish("saved", "Saved", 0, true);
        }
        std::string next = state;
        if (a == "pause" && state == "running") next = "paused";
        if (a == "resume" && state == "paused") next = "running";
        // Starts the script again from the beginning, which also revives a guest that had hung or
        // finished.
        if (a == "reset") pos = Position(), guest_active = guest_serves = true;
        if (a == "snapshot") log.state(state == "running" ? "LiveSnapshotting" : "OnlineSnapshotting");
        if (a == "snapshot_delete") log.state(state == "running" ? "DeletingSnapshotOnline" : "DeletingSnapshotPaused");
        if (next != state || a == "snapshot" || a == "snapshot_delete")
          log.state(next == "running" ? "Running" : next == "paused" ? "Paused" : "Starting");
        state = next;
        std::string position = pos.serialize();
        update_machine(home, uuid, [&](Machine& x) {
          // Other states, such as a stuck "starting", are left as the registry has them. The live
          // position is stored before the ack, so whoever asked for the snapshot finds it there.
          if (state == "running" || state == "paused") x.state = state;
          if (a == "snapshot") x.live_position = position;
          x.request_done = seq;
        });
        acknowledge();
      }
    }
    double now = monotonic_seconds();
    if (reuse_after > 0 && state == "running" && now - running_since >= reuse_after) die_for_a_stranger(home, uuid);
    forwards.poll(state == "running" && guest_serves, now);
    if (state == "running" && guest_active) {
      // Only time spent running moves the guest's clock: last is renewed on every pass, paused or
      // not, so a pause adds nothing. A pass of 0.1 seconds at a time scale of 10 adds one guest
      // second.
      pos.guest_time += (now - last) * settings.time_scale;
      Advance adv = advance_guest(script, pos, world);
      switch (adv.end) {
        case GuestEnd::kWaiting:
          break;
        case GuestEnd::kPowerOff:
          log.line("VMMDev: Guest Log: vboxsim: guest powered off with exit code " + std::to_string(adv.exit_code));
          log.state("Stopping");
          return finish("poweroff", "PoweredOff", adv.exit_code, false);
        case GuestEnd::kAbort:
          return finish("aborted", "Aborted", 1, false);
        case GuestEnd::kCrash:
          _exit(139);  // dies without a word; the registry learns it later
        case GuestEnd::kGuru:
          log.line("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
          log.line("!!");
          log.line("!!         VCPU0: Guru Meditation -2701 (VERR_VMM_RING0_ASSERTION)");
          log.line("!!");
          log.state("GuruMeditation");
          // The process stays up in this state. Pause, resume, savestate and the power button test
          // for other states and so do nothing, while poweroff still ends the VM.
          state = "gurumeditation";
          guest_active = false;
          guest_serves = false;
          update_machine(home, uuid, [&](Machine& x) { x.state = state; });
          break;
        case GuestEnd::kHang:
          guest_active = guest_serves = false;
          break;
        // The script has nothing more to do but the guest is still up, so guest_serves stays set
        // and the forwarded ports go on answering, unlike after a hang.
        case GuestEnd::kIdle:
          guest_active = false;
          break;
      }
    }
    last = now;
  }
}

}  // namespace vboxsim
