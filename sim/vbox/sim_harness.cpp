#include "sim/vbox/sim_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "sim/vbox/cli.h"
#include "sim/vbox/record_text.h"

namespace vboxsim {

double monotonic_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

namespace {
void brief_pause() {
  timespec ts = {0, 2000000};  // between polls only
  nanosleep(&ts, nullptr);
}
}  // namespace

bool pid_alive(int pid) { return process_start_time(pid) >= 0; }

void SimTest::SetUp() {
  // mkdtemp fills in the X characters in place, so this must be a writable array.
  char dir[] = "/tmp/vboxsim-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  root = dir;
  home = root + "/home";
  slot = root + "/slot";
  mkdir(home.c_str(), 0755);
  mkdir(slot.c_str(), 0755);
  mkdir((slot + "/shared").c_str(), 0755);
  setenv("VBOX_USER_HOME", home.c_str(), 1);
  // A command stuck in a simulated hang checks this pid and gives up once the test process is
  // gone.
  setenv("VBOXSIM_WATCH_PID", std::to_string(getpid()).c_str(), 1);
  // Sanitizer reports of the stand-in programs (whose streams may go to
  // /dev/null) land in files that the teardown checks.
  static const std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  static const std::string tsan = getenv("TSAN_OPTIONS") ? getenv("TSAN_OPTIONS") : "";
  // The statics keep the options found by the first SetUp, so each test adds its log_path to those
  // and not to the path of the test before.
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "log_path=" + root + "/sanitizer").c_str(), 1);
  setenv("TSAN_OPTIONS", (tsan + (tsan.empty() ? "" : ":") + "log_path=" + root + "/sanitizer").c_str(), 1);
  static std::string original_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (std::string(VMC_SIM_BIN_DIR) + ":" + original_path).c_str(), 1);
  settings("");
}

std::vector<int> SimTest::live_vm_processes() {
  std::vector<int> pids;
  DIR* d = opendir("/proc");
  if (!d) return pids;
  while (dirent* e = readdir(d)) {
    int pid = atoi(e->d_name);
    // atoi yields 0 for names such as "self", which drops the entries that are not processes.
    if (pid <= 0) continue;
    std::string cmdline;
    if (!read_text_file("/proc/" + std::to_string(pid) + "/cmdline", cmdline)) continue;
    if (cmdline.find("--home") == std::string::npos) continue;
    // The kernel ends each argument in cmdline with a NUL byte, so the NULs around home demand a
    // whole argument: /tmp/a/home does not match /tmp/a/home2. The length of 1 is needed because
    // "\0" alone would build an empty string.
    if (cmdline.find(std::string("\0", 1) + home + std::string("\0", 1)) == std::string::npos) continue;
    if (pid_alive(pid)) pids.push_back(pid);
  }
  closedir(d);
  return pids;
}

void SimTest::TearDown() {
  // Every test stops its VMs; one still running here is a fault. A VM
  // process ends a moment after it acknowledged its power-off, so it is
  // given that moment first.
  wait_for([&] { return live_vm_processes().empty(); }, 10);
  std::vector<int> left = live_vm_processes();
  EXPECT_TRUE(left.empty()) << left.size() << " VM process(es) left behind";
  for (int pid : left) kill(pid, SIGKILL);
  EXPECT_TRUE(wait_for([&] { return live_vm_processes().empty(); }, 10));
  if (DIR* d = opendir(root.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).rfind("sanitizer", 0) == 0)
        ADD_FAILURE() << "sanitizer report from a stand-in program:\n" << read(root + "/" + e->d_name);
    }
    closedir(d);
  }
  std::string cmd = "rm -rf '" + root + "'";
  if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << root;
}

RunResult SimTest::vbm(const std::string& args, double deadline) { return sh("VBoxManage -q " + args, deadline); }

// Reads until the pipe reports its end, which comes only when each process holding the write end
// has closed it. A background child that keeps the inherited output open therefore holds this call
// until the deadline, even after the shell itself has exited.
RunResult SimTest::sh(const std::string& command, double deadline) {
  RunResult r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  std::string line = command + " 2>&1";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl("/bin/sh", "sh", "-c", line.c_str(), (char*)nullptr);
    // _exit skips the exit handlers and buffered streams copied from the test process.
    _exit(127);
  }
  // The parent's own write end must go, or the read below would never see the end.
  close(fds[1]);
  double end = monotonic_now() + deadline;
  bool ended = false;
  for (;;) {
    int left = static_cast<int>((end - monotonic_now()) * 1000);
    if (left <= 0) break;
    pollfd p = {fds[0], POLLIN, 0};
    // A timeout or an interrupted wait returns to the deadline check above.
    if (poll(&p, 1, left) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      break;
    }
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (!ended) {
    ADD_FAILURE() << "output of '" << line << "' did not end";
    // Without the kill, waitpid below could block on a shell that is still running.
    kill(pid, SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal also gives -1, as a missed deadline does.
  r.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The file is replaced whole, so a second call drops the extra lines of the first.
void SimTest::settings(const std::string& extra) { write(home + "/vboxsim.conf", "time_scale 100\ntick 0.005\n" + extra); }

// The condition is tested before the clock, so it runs at least once even with a deadline of zero.
bool SimTest::wait_for(const std::function<bool()>& cond, double seconds) {
  double end = monotonic_now() + seconds;
  for (;;) {
    if (cond()) return true;
    if (monotonic_now() > end) return false;
    brief_pause();
  }
}

// Returns the text between the quotes: VMState="poweroff" gives poweroff, the 9 being the length
// of the key with its opening quote. Output without that key, as for an unregistered VM, gives
// "?".
std::string SimTest::state(const std::string& vm) {
  std::string out = vbm("showvminfo \"" + vm + "\" --machinereadable").out;
  size_t p = out.find("VMState=\"");
  if (p == std::string::npos) return "?";
  p += 9;
  return out.substr(p, out.find('"', p) - p);
}

std::string SimTest::vm_log(const std::string& vm, const std::string& name) {
  return read(slot + "/" + vm + "/Logs/" + name);
}

std::string SimTest::read(const std::string& path) {
  std::string text;
  read_text_file(path, text);
  return text;
}

void SimTest::write(const std::string& path, const std::string& text) { ASSERT_TRUE(write_file_atomic(path, text)); }

bool SimTest::exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A failed ASSERT leaves only this function, so the calling test goes on without a complete VM.
void SimTest::make_vm(const std::string& vm, const std::string& script) {
  write(slot + "/" + vm + ".vdi", script);
  ASSERT_EQ(vbm("createvm --name \"" + vm + "\" --basefolder \"" + slot + "\" --ostype \"Linux26_64\" --register").status, 0);
  ASSERT_EQ(vbm("modifyvm \"" + vm + "\" --boot1 disk --boot2 dvd ").status, 0);
  ASSERT_EQ(vbm("storagectl \"" + vm + "\" --name \"Hard Disk Controller\" --add \"sata\" --controller \"IntelAHCI\" --portcount 3").status, 0);
  RunResult r = vbm("storageattach \"" + vm + "\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
                    "--setuuid \"\" --medium \"" + slot + "/" + vm + ".vdi\" ");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(vbm("sharedfolder add \"" + vm + "\" --name \"shared\" --hostpath \"" + slot + "/shared\"").status, 0);
}

// Gives 0 when the log is missing or has no pid yet. Check for that before passing the result to
// kill, where 0 means the caller's whole process group.
int SimTest::vm_pid(const std::string& vm) {
  std::string log = vm_log(vm);
  size_t p = log.find("Process ID: ");
  return p == std::string::npos ? 0 : atoi(log.c_str() + p + 12);
}

}  // namespace vboxsim
