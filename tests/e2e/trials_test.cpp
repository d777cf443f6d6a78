// Trials of the failure paths, as a scientist tries a job: the sample job
// broken in five ways, and the sample job under each failure fault of the
// VirtualBox stand-in's README, all in one VirtualBox home as the packaged
// environment keeps it. Each trial runs in a slot of its own, then again in
// that slot (from a fresh copy of the job, as slotrun --fresh-from gives
// it), then in a second slot: a trial's result must depend only on the job,
// never on what an earlier trial left. A trial's runs in the same slot and in
// another slot are tests of their own (each after a first run in a new
// slot), so that they run side by side; trials that cross the program's long
// waits run on the faster clock of the test build (see scenario.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/cost.h"

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

double monotonic() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string sample(const char* name) { return read_text(std::string(VMC_SOURCE_DIR) + "/examples/" + name); }

// The sample job with one element replaced (or added when absent).
std::string sample_job_with(const std::string& element, const std::string& value) {
  std::string job = sample("vbox_job.xml");
  std::regex old("<" + element + ">[^<]*</" + element + ">");
  std::string replacement = "<" + element + ">" + value + "</" + element + ">";
  if (std::regex_search(job, old)) return std::regex_replace(job, old, replacement);
  return std::regex_replace(job, std::regex("</vbox_job>"), "    " + replacement + "\n</vbox_job>");
}

const char kGuestStart[] = "#!vboxsim-guest\nwrite shared/progress 0.1\\n\ntouch shared/heartbeat\n";

struct TRIAL {
  const char* name;
  std::string job;           // vbox_job.xml
  std::string guest;         // the disk image
  std::string settings;      // the stand-in's vboxsim.conf for this trial
  const char* result;        // what the trial ends with, as run_trial tells it;
                             // null: whatever the first run gives, every time
  double clock_scale = 1;    // above 1: the test build on a clock this much faster
  int cost = 0;  // seconds on two cores, when it is one of the longest (cost.h)
  std::vector<std::string> client_args{};  // more slotrun options
};

void PrintTo(const TRIAL& t, std::ostream* os) { *os << t.name; }

// The result as people compare it: exit status, then the first line of the
// finish or the temporary-exit file.
std::string result_of(int status, const std::string& slot) {
  std::string out = "exit " + std::to_string(status);
  if (access((slot + "/quirn_finish_called").c_str(), F_OK) == 0) {
    out += ", finished " + first_line(read_text(slot + "/quirn_finish_called"));
  }
  if (access((slot + "/quirn_temporary_exit").c_str(), F_OK) == 0) {
    out += ", temporary exit " + first_line(read_text(slot + "/quirn_temporary_exit"));
  }
  return out;
}

// slotrun with vmcarrier on a fresh copy of the job in slot, under the home;
// the result, and slotrun's output in output.
std::string run_trial(const std::string& root, const std::string& slot, std::string& output,
                      const std::vector<std::string>& more = {}, double clock_scale = 1) {
  std::string out_path = root + "/output.txt";
  // 400 s of the clock, and 30 s of real time more on a faster one for the
  // real work it cannot shorten.
  double scale = clock_scale > 1 ? clock_scale : 1;
  double run_limit = 400 + (scale > 1 ? 30 * scale : 0);
  std::vector<std::string> argv = {std::string(VMC_SIM_BIN_DIR) + "/slotrun", "--slot", slot, "--fresh-from",
                                   root + "/job", "--quiet", "--set", "project_dir=" + root + "/project",
                                   "--timeout", std::to_string(run_limit)};
  argv.insert(argv.end(), more.begin(), more.end());
  argv.insert(argv.end(), {"--", clock_scale > 1 ? VMC_TEST_CARRIER : VMC_CARRIER});
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    std::string path = std::string("PATH=") + VMC_SIM_BIN_DIR + ":/usr/bin:/bin";
    std::string home = "VBOX_USER_HOME=" + root + "/vbox";
    std::string user_home = "HOME=" + root;
    // The stand-in's VM processes end with this test, should it crash.
    std::string watch = "VBOXSIM_WATCH_PID=" + std::to_string(getppid());
    std::string scale = "VMC_TEST_CLOCK_SCALE=" + std::to_string(clock_scale);
    std::vector<char*> env = {path.data(), home.data(), user_home.data(), watch.data()};
    if (clock_scale > 1) env.push_back(scale.data());
    env.push_back(nullptr);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  // slotrun's --timeout ends the run first; this is the backstop.
  double deadline = monotonic() + run_limit / scale + 60;
  int status = 0;
  bool ended = false;
  while (!ended && monotonic() < deadline) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) {
      timespec t = {0, 50 * 1000 * 1000};
      nanosleep(&t, nullptr);
    }
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  output = read_text(out_path) + read_text(slot + "/stderr.txt");
  return ended && WIFEXITED(status) ? result_of(WEXITSTATUS(status), slot) : "no end in time";
}

class Trials : public ::testing::TestWithParam<TRIAL> {};

// A folder for trials: the job ("job/"), the VirtualBox home ("vbox/",
// with the settings) and the project directory.
std::string trial_root(const std::string& job, const std::string& guest, const std::string& settings) {
  char tmpl[] = "/tmp/vmc_trial_XXXXXX";
  std::string root = mkdtemp(tmpl);
  for (const char* dir : {"job", "vbox", "project"}) mkdir((root + "/" + dir).c_str(), 0755);
  write_text(root + "/job/vbox_job.xml", job);
  write_text(root + "/job/vm_image.vdi", guest);
  write_text(root + "/vbox/vboxsim.conf", "time_scale 4\n" + settings);
  return root;
}

void remove_root(const std::string& root) {
  std::string clean = "PATH='" + std::string(VMC_SIM_BIN_DIR) + ":/usr/bin:/bin' VBOX_USER_HOME='" + root +
                      "/vbox' vmcarrier-sim-clean --remove >/dev/null 2>&1";
  EXPECT_EQ(system(clean.c_str()), 0);
  if (!::testing::Test::HasFailure() && !getenv("KEEP_E2E")) {
    EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
  }
}

// The trial in a slot of its own, then in the second slot given.
void run_twice(const TRIAL& t, const char* second, const char* how) {
  // Every trial of the one home reads the same settings.
  std::string root = trial_root(t.job, t.guest, t.settings);
  std::string output;
  std::string first = run_trial(root, root + "/a", output, t.client_args, t.clock_scale);
  EXPECT_EQ(first, t.result ? t.result : first) << "a slot of its own\n" << output;
  EXPECT_EQ(run_trial(root, root + "/" + second, output, t.client_args, t.clock_scale), t.result ? t.result : first)
      << how << "\n" << output;
  // What the trials left in the home goes with the command people use.
  remove_root(root);
}

TEST_P(Trials, SameResultInANewSlotThenTheSameSlot) { run_twice(GetParam(), "a", "the same slot again"); }

TEST_P(Trials, SameResultInANewSlotThenAnother) { run_twice(GetParam(), "b", "another slot"); }

// A host report whose processor has no hardware virtualisation.
const char kNoVtx[] = "host_info.p_features=fpu pae sse2";

// startvm fails with NS_ERROR_FAILURE (0x80004005) when the VM can't power
// up, as VirtualBox's does; vmcarrier ends with that code.
// A power-up the host refused for want of acceleration is final; for a
// passing condition of the host (another hypervisor, its memory) the job is
// tried again later.
const char kNoAcceleration[] = "exit 108, finished -148";
const char kHostBusy[] = "exit 0, temporary exit 86400";

std::vector<TRIAL> trials() {
  const std::string job = sample("vbox_job.xml");
  const std::string guest = sample("guest_script");
  return {
      // The sample job broken in five ways, and on a host without hardware
      // virtualisation; slotrun's job check refuses the 64-bit guest and the
      // job cut short (TrialFeatures.AJobWithErrorsIsRefusedBeforeItRuns), so
      // they run despite it.
      {"SixtyFourBitGuestWithoutHardwareVirtualisation", sample_job_with("os_name", "Linux26_64"), guest, "",
       "exit 108, finished -148", 1, 0, {"--run-anyway", "--set", kNoVtx}},
      {"ThirtyTwoBitGuestWithoutHardwareVirtualisation", job, guest, "", kNoAcceleration, 1, 0, {"--set", kNoVtx}},
      {"JobFileCutShort", job.substr(0, job.find("</vbox_job>")), guest, "", "exit 144, finished -112", 1, 0,
       {"--run-anyway"}},
      // Two heartbeat checks 20 s apart.
      {"GuestStopsItsHeartbeat", job, kGuestStart + std::string("hang\n"), "", "exit 194, finished 194", 10},
      {"GuestRunsOutOfMemory", job, kGuestStart + std::string("sleep 20\nlog EXIT_OUT_OF_MEMORY\nsleep 600\n"), "",
       "exit 205, finished 205", 1, /*cost=*/21},
      // A power-off is a normal end whatever code the guest gives (without a
      // job_duration), so a guest must tell a failure with its completion file.
      {"GuestPowersOffWithACode", job, kGuestStart + std::string("sleep 20\npoweroff 3\n"), "", "exit 0, finished 0", 1,
       /*cost=*/29},
      // The failure faults of the stand-in's README, on the sample job.
      {"FaultCableRefusedTwice", job, guest, "fault modifyvm \"* --cableconnected1 *\" 1,2 code 0x80bb0007\n",
       "exit 0, finished 0", 10},
      {"FaultHostInfoUnavailable", job, guest,
       "fault list \"list hostinfo\" always error VBoxManage: error: RPC_S_SERVER_UNAVAILABLE\n",
       "exit 1, finished 1"},
      {"FaultShowvminfoFromTheThird", job, guest, "fault showvminfo \"*\" from 3 code 0x80080005\n",
       "exit 0, finished 0", 10},
      {"VmFaultNoVmx", job, guest, "vmfault \"*\" powerup_failure VERR_VMX_NO_VMX\n", kNoAcceleration},
      {"VmFaultSvmDisabled", job, guest, "vmfault \"*\" powerup_failure VERR_SVM_DISABLED\n", kNoAcceleration},
      {"VmFaultInVmxRootMode", job, guest, "vmfault \"*\" powerup_failure VERR_VMX_IN_VMX_ROOT_MODE\n", kHostBusy},
      {"VmFaultNoMemory", job, guest, "vmfault \"*\" powerup_failure VERR_NO_MEMORY\n", kHostBusy},
      // Five minutes each: the start-up wait runs out, the VM is powered off.
      // No guest runs, so no heartbeat bounds the scale.
      {"VmFaultNeverRunning", job, guest, "vmfault \"*\" never_running\n", "exit 0, temporary exit 86400", 20, /*cost=*/35},
      // VBox.log without its process id: VirtualBox's start-up log names it.
      {"VmFaultNoProcessId", job, guest, "vmfault \"*\" no_process_id\n", "exit 0, finished 0", 10},
  };
}

INSTANTIATE_TEST_SUITE_P(Failures, Trials, ::testing::ValuesIn(trials()),
                         e2e_case_name<TRIAL>);

// GET / from 127.0.0.1:port, read until the server closes; "" when nothing
// listens.
std::string http_get(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// A web application job tried as with a browser: the page behind the port that
// vmcarrier forwarded and wrote into vbox_webapi.xml.
E2E_COST(TrialFeatures, AForwardedPortAnswers, 24);
TEST(TrialFeatures, AForwardedPortAnswers) {
  std::string job = std::regex_replace(sample_job_with("pf_guest_port", "80"), std::regex("</vbox_job>"),
                                      "    <enable_network/>\n</vbox_job>");
  std::string root = trial_root(job,
                                kGuestStart + std::string("sleep 60\npoweroff 0\n"), "");
  std::string slot = root + "/a", output, page;
  pid_t fetcher = fork();
  if (fetcher == 0) {
    // Polls for the port file, then asks for the page until it comes.
    double deadline = monotonic() + 60;
    while (monotonic() < deadline) {
      std::string ports = read_text(slot + "/vbox_webapi.xml");
      size_t at = ports.find("<host_port>");
      int port = at == std::string::npos ? 0 : atoi(ports.c_str() + at + 11);
      std::string answer = port > 0 ? http_get(port) : "";
      if (answer.rfind("HTTP/1.0 200 OK", 0) == 0) {
        write_text(root + "/page.html", answer);
        _exit(0);
      }
      timespec t = {0, 200 * 1000 * 1000};
      nanosleep(&t, nullptr);
    }
    _exit(1);
  }
  EXPECT_EQ(run_trial(root, slot, output), "exit 0, finished 0") << output;
  int status = -1;
  waitpid(fetcher, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no page\n" << output;
  page = read_text(root + "/page.html");
  EXPECT_NE(page.find("forwarded to guest port 80"), std::string::npos) << page;
  remove_root(root);
}

// The first automatic checkpoint within seconds, vmcarrier unchanged: the
// init data's period and a process id that gives an offset below a second.
E2E_COST(TrialFeatures, FirstCheckpointWithinSeconds, 19);
TEST(TrialFeatures, FirstCheckpointWithinSeconds) {
  std::string root = trial_root(sample_job_with("minimum_checkpoint_interval", "1"),
                                kGuestStart + std::string("sleep 40\npoweroff 0\n"), "");
  std::string slot = root + "/a", output;
  EXPECT_EQ(run_trial(root, slot, output, {"--checkpoint-period", "2", "--max-checkpoint-offset", "0.9"}),
            "exit 0, finished 0")
      << output;
  std::string log = read_text(slot + "/stderr.txt");
  EXPECT_NE(log.find("Feature: Checkpoint interval offset (0 seconds)"), std::string::npos) << log;
  EXPECT_NE(log.find("Setting checkpoint interval to 2 seconds."), std::string::npos) << log;
  EXPECT_NE(read_text(slot + "/vbox_replay.txt").find(" snapshot "), std::string::npos) << output;
  remove_root(root);
}

// A job with errors is not run: slotrun tells the job check's errors, and
// no VM is made.
TEST(TrialFeatures, AJobWithErrorsIsRefusedBeforeItRuns) {
  const std::string job = sample("vbox_job.xml");
  struct CASE {
    const char* what;
    std::string job;
    const char* error;
    std::vector<std::string> client_args;
  } cases[] = {
      {"64-bit guest", sample_job_with("os_name", "Linux26_64"),
       "slotrun: error: <os_name>: Linux26_64 is a 64-bit guest, which needs hardware virtualisation; it would "
       "not start here: the processor offers no hardware virtualisation (no vmx or svm in init_data.xml)",
       {"--set", kNoVtx}},
      {"cut short", job.substr(0, job.find("</vbox_job>")),
       "slotrun: error: vbox_job.xml: the root element is not <vbox_job> or the file ends before </vbox_job>", {}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    std::string root = trial_root(c.job, sample("guest_script"), "");
    std::string output;
    EXPECT_EQ(run_trial(root, root + "/a", output, c.client_args), "exit 2") << output;
    EXPECT_NE(output.find(c.error), std::string::npos) << output;
    EXPECT_NE(output.find("slotrun: the job check found errors (above, as vmcarrier-check tells them); the job is "
                          "not run (--run-anyway runs it all the same)"),
              std::string::npos)
        << output;
    EXPECT_FALSE(access((root + "/a/vbox_replay.txt").c_str(), F_OK) == 0);
    remove_root(root);
  }
}

// A trial cut short by slotrun's --timeout leaves no VM running: slotrun
// powers it off and removes it, and says so.
E2E_COST(TrialFeatures, ATimeoutLeavesNoVm, 17);
TEST(TrialFeatures, ATimeoutLeavesNoVm) {
  std::string root = trial_root(sample("vbox_job.xml"), kGuestStart + std::string("hang\n"), "");
  std::string slot = root + "/a", output;
  EXPECT_EQ(run_trial(root, slot, output, {"--timeout", "15"}), "exit 137") << output;
  std::smatch vm;
  ASSERT_TRUE(std::regex_search(output, vm,
                                std::regex("slotrun:   the killed program's VM (quirn_[0-9a-f]+) was powered off "
                                           "and removed \\(VBoxManage controlvm \\S+ poweroff; VBoxManage "
                                           "unregistervm \\S+ --delete\\)\n")))
      << output;
  std::string list = "PATH='" + std::string(VMC_SIM_BIN_DIR) + ":/usr/bin:/bin' VBOX_USER_HOME='" + root +
                     "/vbox' vmcarrier-sim-clean >'" + root + "/clean.txt' 2>&1";
  EXPECT_EQ(system(list.c_str()), 0);
  EXPECT_EQ(read_text(root + "/clean.txt"), "No VMs registered in " + root + "/vbox.\n");
  remove_root(root);
}

}  // namespace
