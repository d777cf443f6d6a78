/*
 * Lays out a scenario's folders, runs the program in a forked child, polls it until it ends or a
 * backstop passes, and gathers what it left into a result. The link between runs is the root
 * folder: a setup that names an earlier result's root finds that run's slot and VirtualBox home as
 * they were left, except for what it writes anew. Processes are found through /proc, by their
 * environment, their parent or their working directory, since a VM process can outlive the program
 * that started it. Results are read from the slot before anything unmounts or removes it.
 */
#include "tests/e2e/scenario.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "gtest/gtest.h"
// Passed on by check_report only; run_scenario builds the child's environment from nothing.
extern char** environ;

namespace {

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of 0. A missing file and an empty one both give "", so callers that must tell them apart
// use exists().
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Seconds on a clock that setting the host's time does not move, so deadlines hold.
double monotonic() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// A short pause between two looks at something that has a deadline.
void pause_briefly() {
  timespec t = {0, 50 * 1000 * 1000};
  nanosleep(&t, nullptr);
}

// Processes of this user whose environment names our VirtualBox home: the
// VM processes the stand-in started for this run.
std::vector<int> processes_of(const std::string& home) {
  std::vector<int> pids;
  std::string needle = "VBOX_USER_HOME=" + home;
  DIR* d = opendir("/proc");
  if (!d) return pids;
  while (dirent* e = readdir(d)) {
    int pid = atoi(e->d_name);
    // atoi gives 0 for names that aren't pids, such as "self" or "meminfo". The test's own process
    // is left out because the pids found here may be killed.
    if (pid <= 0 || pid == getpid()) continue;
    std::string env = read_text("/proc/" + std::string(e->d_name) + "/environ");
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      // The whole entry must be equal: with a plain substring search, the home /tmp/a/vbox would
      // also match a process whose home is /tmp/a/vbox2.
      if (env.compare(at, end - at, needle) == 0) {
        pids.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  closedir(d);
  return pids;
}

// The program run under the client (slotrun's child), or the one started.
int carrier_pid(int started, bool with_client) {
  if (!with_client) return started;
  // The kernel lists the child pids separated by blanks, and atoi takes the first. No child yet,
  // or a process already gone, gives "" and so 0, which peak_rss_kb_of turns into "not seen".
  std::string children = read_text("/proc/" + std::to_string(started) + "/task/" + std::to_string(started) + "/children");
  return atoi(children.c_str());
}

// VmHWM of a process, in kB; 0 when it can't be read or isn't vmcarrier yet
// (a child between fork and exec still has the client's memory).
long long peak_rss_kb_of(int pid) {
  if (pid <= 0 || read_text("/proc/" + std::to_string(pid) + "/comm") != "vmcarrier\n") return 0;
  std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : atoll(status.c_str() + at + 6);
}

}  // namespace

std::string guest_script(const std::string& steps) { return "#!vboxsim-guest\n" + steps; }

std::string shared_job(const std::string& elements) {
  return "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>128</memory_size_mb>\n"
         "<enable_shared_directory/>\n" +
         elements + "</vbox_job>\n";
}

std::string created_vm_folder(const SCENARIO_RESULT& r) {
  size_t at = r.log.find("Create VM. (");
  if (at == std::string::npos) return "";
  // 12 is the length of "Create VM. (". A log line "Create VM. (ab12, 3)" gives "ab12". The first
  // such line counts, so in a log that spans several runs this is the earliest VM's folder.
  at += 12;
  return r.log.substr(at, r.log.find(',', at) - at);
}

std::string text_of_file(const std::string& path) { return read_text(path); }

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string w;
  while (ss >> w) out.push_back(w);
  return out;
}

std::vector<double> message_times(const std::string& record, const std::string& channel) {
  std::vector<double> times;
  std::string key = "\"channel\": \"" + channel + "\"";
  for (size_t at = record.find(key); at != std::string::npos; at = record.find(key, at + 1)) {
    // Searches backwards from the channel, so it relies on each message having its time written
    // before its channel: {"time": 4.5, "channel": "app_status"} gives 4.5.
    size_t t = record.rfind("\"time\": ", at);
    if (t != std::string::npos) times.push_back(atof(record.c_str() + t + 8));
  }
  return times;
}

std::string SCENARIO_RESULT::file(const std::string& name) const { return read_text(slot + "/" + name); }
// True for a directory too; a symbolic link is followed, so a dangling one counts as absent.
bool SCENARIO_RESULT::exists(const std::string& name) const { return access((slot + "/" + name).c_str(), F_OK) == 0; }
int SCENARIO_RESULT::log_count(const std::string& text) const {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

SCENARIO_RESULT run_scenario(const SCENARIO_SETUP& setup) {
  SCENARIO_RESULT r;
  char tmpl[] = "/tmp/vmc_e2e_XXXXXX";
  bool again = !setup.root.empty();
  r.root = again ? setup.root : mkdtemp(tmpl);
  r.slot = r.root + "/slot";
  r.home = setup.home.empty() ? r.root + "/vbox" : setup.home;
  // In a second run the folder is there already; mkdir then fails without harm and the contents
  // stay.
  mkdir(r.slot.c_str(), 0755);
  // The mount must come before any slot file is written, since it would hide them. When it fails,
  // the run goes on in the plain folder and slot_mounted stays false.
  if (setup.slot_tmpfs_kib) {
    std::string options = "size=" + std::to_string(setup.slot_tmpfs_kib) + "k,mode=0755";
    if (mount("tmpfs", r.slot.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      r.slot_mounted = true;
    } else {
      perror("mount tmpfs");
    }
  }
  mkdir(r.home.c_str(), 0755);
  mkdir((r.root + "/project").c_str(), 0755);
  if (!setup.job.empty()) write_text(r.slot + "/vbox_job.xml", setup.job);
  // A first run gets a disk image even when the guest script is empty. A later run without a
  // script keeps the disk as the earlier run left it; an empty job likewise leaves the earlier job
  // file.
  if (!again || !setup.guest.empty()) write_text(r.slot + "/vm_image.vdi", setup.guest);
  // Makes one level only: "a/b" makes a, but "a/b/c" needs a to exist already.
  auto make_parent = [&](const std::string& name) {
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) mkdir((r.slot + "/" + name.substr(0, slash)).c_str(), 0755);
  };
  for (const auto& [name, text] : setup.files) {
    make_parent(name);
    write_text(r.slot + "/" + name, text);
  }
  for (const auto& [name, size] : setup.sized_files) {
    make_parent(name);
    // Resizes a file that exists, such as one just written from files; otherwise the file is
    // created and then extended.
    if (truncate((r.slot + "/" + name).c_str(), size) != 0) {
      int fd = open((r.slot + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd < 0 || ftruncate(fd, size) != 0) perror("sized file");
      if (fd >= 0) close(fd);
    }
  }
  for (const auto& [name, target] : setup.links) {
    make_parent(name);
    if (symlink(target.c_str(), (r.slot + "/" + name).c_str()) != 0) perror("symlink");
  }
  // Empty settings leave the earlier run's file, with its faults, in place. A second run that
  // wants none must pass some text, if only a comment line.
  if (!setup.host_settings.empty()) write_text(r.home + "/vboxsim.conf", setup.host_settings);

  std::vector<std::string> argv;
  std::string record = r.root + "/record.json";
  // On a faster clock the real work (each VBoxManage run, each process
  // start) takes as long as ever, so many more of the clock's seconds: 30 s
  // of real time more for it.
  double scale = setup.clock_scale > 1 ? setup.clock_scale : 1;
  // In the clock's seconds: a deadline of 120 at scale 10 gives 120 + 300 = 420, which is 42 s of
  // real time. The backstop after the fork turns it back into real time and adds 30 s, so 72 s
  // here.
  double run_limit = setup.deadline + (scale > 1 ? 30 * scale : 0);
  if (setup.with_client) {
    argv = {std::string(VMC_SIM_BIN_DIR) + "/slotrun", "--slot", r.slot, "--record", record, "--quiet",
            "--set", "project_dir=" + r.root + "/project", "--timeout", std::to_string(run_limit),
            // Scenarios try vmcarrier on every job, those the job check refuses too.
            "--run-anyway"};
    argv.insert(argv.end(), setup.client_args.begin(), setup.client_args.end());
    argv.push_back("--");
  }
  // A clock step needs the test build as well, even at normal speed.
  bool fast = setup.clock_scale > 1 || !setup.clock_step.empty();
  argv.push_back(fast ? VMC_TEST_CARRIER : VMC_CARRIER);
  argv.insert(argv.end(), setup.program_args.begin(), setup.program_args.end());
  // Goes in last and at the front, so that the wrapper becomes the program executed and the rest
  // its arguments. execve does not search PATH, hence the absolute path.
  argv.insert(argv.begin(), setup.wrapper.begin(), setup.wrapper.end());

  std::string out_path = r.root + "/client_output.txt";
  pid_t pid = fork();
  if (pid == 0) {
    // Exit status 126 means the slot could not be entered, 127 that the program could not be
    // executed. _exit keeps the child from running the test process's exit handlers or flushing
    // its copied buffers.
    if (chdir(r.slot.c_str()) != 0) _exit(126);
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    std::string path = std::string("PATH=") + VMC_SIM_BIN_DIR + ":/usr/bin:/bin";
    std::string home = "VBOX_USER_HOME=" + r.home;
    std::string user_home = "HOME=" + r.root;
    std::string scale = "VMC_TEST_CLOCK_SCALE=" + std::to_string(setup.clock_scale);
    std::string step = "VMC_TEST_CLOCK_STEP=" + setup.clock_step;
    // Holds pointers into the strings around it, which must therefore stay alive and unchanged
    // until execve.
    std::vector<char*> env = {path.data(), home.data(), user_home.data()};
    if (setup.clock_scale > 1) env.push_back(scale.data());
    if (!setup.clock_step.empty()) env.push_back(step.data());
    std::vector<std::string> more = setup.environment;
    for (std::string& e : more) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  // Slotrun's own --timeout ends the run first; this is the backstop.
  double deadline = monotonic() + run_limit / scale + 30;
  int status = 0;
  while (monotonic() < deadline) {
    // VmHWM only grows, so the last sample is the best seen.
    long long hwm = peak_rss_kb_of(carrier_pid(pid, setup.with_client));
    if (hwm > r.peak_rss_kb) r.peak_rss_kb = hwm;
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      r.finished_in_time = true;
      break;
    }
    // Reached only when the waitpid above found the child still running, so the callback can look
    // at a live run or kill part of it.
    if (setup.during) setup.during(r.slot);
    pause_briefly();
  }
  // Kills only the process started here; VM processes are looked for by their home further down.
  if (!r.finished_in_time) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // A death by signal is reported as a shell does: SIGKILL, 9, gives 137.
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  r.log = read_text(r.slot + "/stderr.txt");
  r.commands = read_text(r.slot + "/vbox_replay.txt");
  r.record = read_text(record);
  r.client_output = read_text(out_path);
  r.has_finish = r.exists("quirn_finish_called");
  r.finish = r.file("quirn_finish_called");
  r.has_temporary_exit = r.exists("quirn_temporary_exit");
  r.temporary_exit = r.file("quirn_temporary_exit");

  // The stand-in's VM processes end once their VM is unregistered; give them
  // a moment, then note (and stop) any that stayed.
  double settle = monotonic() + (setup.keep_processes ? 0 : 15);
  while (!processes_of(r.home).empty() && monotonic() < settle) pause_briefly();
  // Noted before the kill, so a test still sees which processes stayed. With keep_processes the
  // wait above ends at once. Runs that share a home see each other's processes here.
  r.leftover_pids = processes_of(r.home);
  if (!setup.keep_processes)
    for (int p : r.leftover_pids) kill(p, SIGKILL);
  return r;
}

std::vector<std::string> pid_namespace_wrapper() {
  // The last "sh" is the shell's $0, and the command appended after it becomes "$@". The exit that
  // follows passes the status on and keeps the shell from replacing itself with the command, so it
  // stays the namespace's first process.
  return {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c", "\"$@\"; exit $?", "sh"};
}

std::string pid_namespace_unavailable() {
  if (geteuid() != 0) return "needs root to make a pid namespace";
  if (access("/usr/bin/unshare", X_OK) != 0) return "no /usr/bin/unshare";
  // Tried for real, because root in a container may still be refused.
  if (system("/usr/bin/unshare --pid --fork --mount-proc /bin/true >/dev/null 2>&1") != 0)
    return "unshare can't make a pid namespace here";
  return "";
}

std::string slot_tmpfs_unavailable() {
  if (geteuid() != 0) return "needs root to mount a tmpfs slot";
  char tmpl[] = "/tmp/vmc_e2e_mount_XXXXXX";
  if (!mkdtemp(tmpl)) return "no temporary directory";
  std::string why;
  if (mount("tmpfs", tmpl, "tmpfs", 0, "size=64k") != 0) {
    why = std::string("tmpfs can't be mounted here: ") + strerror(errno);
  } else {
    // Detached before the rmdir below, which fails on a mount point.
    umount2(tmpl, MNT_DETACH);
  }
  rmdir(tmpl);
  return why;
}

void unmount_slot(SCENARIO_RESULT& r) {
  if (!r.slot_mounted) return;
  // MNT_DETACH works even while a process still has its working directory in the slot.
  if (umount2(r.slot.c_str(), MNT_DETACH) != 0) perror("umount tmpfs slot");
  r.slot_mounted = false;
}

void remove_scenario(SCENARIO_RESULT& r) {
  // Must come first: rm can't remove a folder that is a mount point.
  unmount_slot(r);
  if (getenv("KEEP_E2E") || r.root.empty()) return;
  std::string cmd = "rm -rf '" + r.root + "'";
  // A failed removal is ignored. Results that share a root each remove it, and rm -rf of a path
  // already gone is no error.
  if (system(cmd.c_str()) != 0) return;
}

// The whole run happens in the constructor, so r is complete once the object exists.
SCENARIO_RUN::SCENARIO_RUN(const SCENARIO_SETUP& setup) : r(run_scenario(setup)) {}
SCENARIO_RUN::~SCENARIO_RUN() {
  if (!::testing::Test::HasFailure()) remove_scenario(r);
}
std::string SCENARIO_RUN::trace() const {
  return "slot " + r.slot + "\n--- log:\n" + r.log + "\n--- client:\n" + r.client_output;
}

std::string check_report(const std::string& slot, const std::string& out_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output goes to the file; standard error stays the test's.
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program = VMC_CHECK;
  std::string slot_arg = slot;
  char* argv[] = {program.data(), slot_arg.data(), nullptr};
  pid_t pid;
  // posix_spawn returns 0 on success; otherwise pid is not set and there is nothing to wait for.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
  return read_text(out_file);
}

// Processes whose working directory is the slot and whose command line
// holds every one of parts (NUL-separated arguments joined by blanks).
std::vector<int> processes_in_slot(const std::string& slot, const std::vector<std::string>& parts) {
  std::vector<int> pids;
  DIR* d = opendir("/proc");
  if (!d) return pids;
  while (dirent* e = readdir(d)) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string base = "/proc/" + std::string(e->d_name);
    char cwd[4096];
    ssize_t n = readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1);
    // readlink adds no terminating NUL, so the length comes from n. It fails for a process that
    // has gone or may not be inspected. The comparison is exact, so slot must be the absolute path
    // without symbolic links.
    if (n <= 0 || std::string(cwd, static_cast<size_t>(n)) != slot) continue;
    std::string cmdline = text_of_file(base + "/cmdline");
    // With blanks for NULs, one part can span two arguments, such as "--startvm name".
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    bool all = true;
    for (const std::string& p : parts) all = all && cmdline.find(p) != std::string::npos;
    if (all) pids.push_back(pid);
  }
  closedir(d);
  return pids;
}

int carrier_in_slot(const std::string& slot) {
  std::vector<int> pids = processes_in_slot(slot, {"/vmcarrier"});
  for (int pid : pids) {
    // The client is started in the slot too, with the program's path among its arguments, so the
    // command line alone could match it; the process name decides.
    if (text_of_file("/proc/" + std::to_string(pid) + "/comm") == "vmcarrier\n") return pid;
  }
  return 0;
}
