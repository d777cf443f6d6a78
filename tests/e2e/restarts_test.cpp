// A start after an earlier run of the slot: what that run left (a VM
// process, a VM log that names a pid, a decided end) is taken for what it
// is. A process this start did not start is stopped only when it is this
// VM's, and a decided end is completed, with the VM off and removed, or kept
// for the next start; it never becomes another end, nor another job's.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/cost.h"
#include "tests/e2e/scenario.h"

namespace {

// vmcarrier's process id, from its first log line.
int carrier_pid(const std::string& log) {
  size_t at = log.find(" (");
  return at == std::string::npos ? 0 : atoi(log.c_str() + at + 2);
}

// Kills vmcarrier (kill -9) once its log holds text; killed is set once done.
std::function<void(const std::string&)> kill_carrier_at(const std::string& text, bool& killed) {
  return [&killed, text](const std::string& slot) {
    if (killed) return;
    std::string log = text_of_file(slot + "/stderr.txt");
    if (log.find(text) == std::string::npos) return;
    if (int pid = carrier_pid(log)) killed = kill(pid, SIGKILL) == 0;
  };
}

// The UUID of the VM whose settings file is in the slot's folder.
std::string vm_uuid(const SCENARIO_RESULT& r, const std::string& folder) {
  std::string settings = r.file(folder + "/" + folder + ".vbox");
  size_t at = settings.find("uuid=\"{");
  if (at == std::string::npos) return "";
  at += 7;
  return settings.substr(at, settings.find('}', at) - at);
}

// A process of the test's own, an idle shell whose command line holds args.
pid_t start_stranger(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    std::vector<std::string> all = {"sh", "-c", "sleep 600; true", "stranger"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv("/bin/sh", argv.data());
    _exit(127);
  }
  return pid;
}

bool still_runs(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

void stop(pid_t pid) {
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The VM log's "Process ID: " line made to name pid, as after the pid went
// to another process.
void name_in_vm_log(const SCENARIO_RESULT& r, const std::string& folder, pid_t pid) {
  std::string path = r.slot + "/" + folder + "/Logs/VBox.log";
  std::string log = text_of_file(path);
  size_t at = log.find("Process ID: ");
  ASSERT_NE(at, std::string::npos) << log;
  at += 12;
  log.replace(at, log.find('\n', at) - at, std::to_string(pid));
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(log.c_str(), f);
  fclose(f);
}

const char kUnanswered[] = "300\nVirtualBox did not answer. Will exit and restart in 300 sec.\n";

// The VM's registration is lost between two runs (its folder stays in the
// slot), and VirtualBox stops answering as the restart registers it again,
// before anything is started. The VM log of the earlier run names a pid that
// another process has now: it is not this start's VM process, and it is
// stopped only when it is this VM's own (its command line names the VM, and
// it started before that log was opened). Neither a process that names
// another VM nor one that names this VM but started after its log is
// signalled.
E2E_COST(LeftoverVmProcess, AStrangerNamedByAnOldLogIsNotSignalled, 28);
TEST(LeftoverVmProcess, AStrangerNamedByAnOldLogIsNotSignalled) {
  enum WHO { another_vms_name, this_vms_uuid_later };
  for (WHO who : {another_vms_name, this_vms_uuid_later}) {
    SCOPED_TRACE(who == another_vms_name ? "another VM's name" : "this VM's UUID, started later");
    SCENARIO_RUN earlier(
        {.job = shared_job(""), .guest = guest_script("sleep 600\n"), .client_args = words("--at 4 quit"), .deadline = 90});
    SCOPED_TRACE(earlier.trace());
    std::string folder = created_vm_folder(earlier.r);
    ASSERT_FALSE(folder.empty());
    std::string unregister = "VBOX_USER_HOME='" + earlier.r.home + "' '" + VMC_SIM_BIN_DIR +
                             "/VBoxManage' -q unregistervm " + folder + " >/dev/null 2>&1";
    ASSERT_EQ(system(unregister.c_str()), 0);
    ASSERT_TRUE(earlier.r.exists(folder + "/" + folder + ".vbox"));
    pid_t stranger = start_stranger(
        {"--startvm", who == another_vms_name ? std::string("my own VM") : vm_uuid(earlier.r, folder)});
    name_in_vm_log(earlier.r, folder, stranger);

    SCENARIO_RUN again({.host_settings = "fault registervm \"*\" 1 hang\n",
                        .deadline = 120,
                        .root = earlier.r.root,
                        .clock_scale = 10});
    const SCENARIO_RESULT& r = again.r;
    SCOPED_TRACE(again.trace());
    EXPECT_TRUE(r.finished_in_time);
    EXPECT_EQ(r.temporary_exit, kUnanswered);
    EXPECT_TRUE(still_runs(stranger)) << "a stranger was signalled";
    EXPECT_NE(r.log.find("WARNING: Process " + std::to_string(stranger) + ", which VBox.log names, is not this VM's"),
              std::string::npos);
    EXPECT_EQ(r.log.find("VM was successfully terminated."), std::string::npos);
    stop(stranger);
    EXPECT_TRUE(r.leftover_pids.empty()) << r.leftover_pids.size() << " processes left";
    if (HasFailure()) break;
  }
}

// The decided end of a run killed while the VM is powered off: a guest's
// completion file (3) or the client's abort (194). The power-off is slow,
// and vmcarrier is killed as it waits, so the VM still runs. The restart
// finds it running, powers it off, removes it and then finishes as decided;
// no VM is left.
E2E_COST(DecidedEnd, CompletingItPowersTheVmOff, 30);
TEST(DecidedEnd, CompletingItPowersTheVmOff) {
  struct {
    const char* name;
    std::string guest;
    std::string client_args;
    const char* finish;
  } cases[] = {
      {"completion file", guest_script("sleep 2\nwrite shared/done 3\\n\nsleep 600\n"), "", "3\n"},
      {"abort", guest_script("sleep 600\n"), "--at 4 abort", "194\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool killed = false;
    SCENARIO_RUN first({.job = shared_job("<completion_trigger_file>done</completion_trigger_file>\n"),
                        .guest = c.guest,
                        .host_settings = "fault controlvm \"* poweroff\" 1 slow 15\n",
                        .client_args = words(c.client_args),
                        .deadline = 90,
                        .during = kill_carrier_at("Powering off VM.", killed),
                        .keep_processes = true});
    SCOPED_TRACE(first.trace());
    ASSERT_TRUE(killed);
    EXPECT_FALSE(first.r.has_finish);
    EXPECT_FALSE(first.r.leftover_pids.empty()) << "the VM was expected to run on";

    SCENARIO_RUN again({.host_settings = "# no faults\n", .deadline = 90, .root = first.r.root});
    const SCENARIO_RESULT& r = again.r;
    SCOPED_TRACE(again.trace());
    EXPECT_TRUE(r.finished_in_time);
    EXPECT_EQ(r.finish, c.finish);
    EXPECT_FALSE(r.exists("vbox_decided_end"));
    EXPECT_EQ(r.log_count("Starting VM using VBoxManage interface."), 1);  // the first run's only
    EXPECT_NE(r.log.find("Successfully stopped VM."), std::string::npos);
    std::string folder = created_vm_folder(first.r);
    EXPECT_FALSE(r.exists(folder + "/" + folder + ".vbox"));
    EXPECT_TRUE(r.leftover_pids.empty()) << r.leftover_pids.size() << " processes left: the VM runs on";
    if (HasFailure()) break;
  }
}

// A success decided, then vmcarrier killed during its clean-up (the VM off,
// still registered). The restart can't complete it: VirtualBox can't be
// used (its host report fails), or it refuses to remove the VM. The decided
// end is kept and the run exits for a retry, instead of finishing with 1 or
// leaving the VM registered. The next start, with VirtualBox back, completes
// it: 0.
struct KEPT_CASE {
  const char* name;
  const char* fault;
  const char* temporary_exit;
  int cost;
};

void PrintTo(const KEPT_CASE& c, std::ostream* os) { *os << c.name; }

class KeptDecidedEnd : public ::testing::TestWithParam<KEPT_CASE> {};

TEST_P(KeptDecidedEnd, WhileItCannotBeCompleted) {
  const KEPT_CASE& c = GetParam();
  bool killed = false;
  SCENARIO_RUN first({.job = shared_job(""),
                      .guest = guest_script("sleep 2\npoweroff 0\n"),
                      .host_settings = "fault unregistervm \"*\" 1 slow 15\n",
                      .deadline = 90,
                      .during = kill_carrier_at("Removing VM from VirtualBox.", killed)});
  SCOPED_TRACE(first.trace());
  ASSERT_TRUE(killed);
  ASSERT_TRUE(first.r.exists("vbox_decided_end"));

  SCENARIO_RUN broken({.host_settings = c.fault, .deadline = 90, .root = first.r.root});
  SCOPED_TRACE(broken.trace());
  EXPECT_TRUE(broken.r.finished_in_time);
  EXPECT_FALSE(broken.r.has_finish) << broken.r.finish;
  EXPECT_EQ(broken.r.temporary_exit, c.temporary_exit);
  EXPECT_TRUE(broken.r.exists("vbox_decided_end"));

  std::filesystem::remove(first.r.slot + "/quirn_temporary_exit");
  SCENARIO_RUN again({.host_settings = "# no faults\n", .deadline = 90, .root = first.r.root});
  SCOPED_TRACE(again.trace());
  EXPECT_TRUE(again.r.finished_in_time);
  EXPECT_EQ(again.r.finish, "0\n");
  EXPECT_FALSE(again.r.exists("vbox_decided_end"));
  std::string folder = created_vm_folder(first.r);
  EXPECT_FALSE(again.r.exists(folder + "/" + folder + ".vbox"));
  EXPECT_TRUE(again.r.leftover_pids.empty());
}

INSTANTIATE_TEST_SUITE_P(
    DecidedEnd, KeptDecidedEnd,
    ::testing::Values(
        KEPT_CASE{"HostReportFails",
                  "fault list \"list hostinfo\" always error VBoxManage: error: RPC_S_SERVER_UNAVAILABLE\n",
                  "86400\nVM environment needs to be cleaned up.\n", 24},
        KEPT_CASE{"RemovalRefused", "fault unregistervm \"*\" always code 0x80004005\n",
                  "300\nVM removal failed. Will exit and restart in 300 sec.\n", 24}),
    e2e_case_name<KEPT_CASE>);

// The finish file can't be written (a directory of its name): the run exits
// without it, and keeps its decided end, so that the restart, once the slot
// can be written, finishes as decided instead of running the job again on a
// disk the clean-up deleted.
E2E_COST(DecidedEnd, KeptUntilTheFinishFileIsWritten, 24);
TEST(DecidedEnd, KeptUntilTheFinishFileIsWritten) {
  SCENARIO_RUN first({.job = shared_job(""),
                      .guest = guest_script("sleep 2\npoweroff 0\n"),
                      .files = {{"quirn_finish_called/keep", ""}},
                      .deadline = 90});
  SCOPED_TRACE(first.trace());
  EXPECT_TRUE(first.r.finished_in_time);
  EXPECT_FALSE(first.r.has_temporary_exit);
  EXPECT_NE(first.r.log.find("Can't write quirn_finish_called"), std::string::npos);
  EXPECT_TRUE(first.r.exists("vbox_decided_end"));

  std::filesystem::remove_all(first.r.slot + "/quirn_finish_called");
  SCENARIO_RUN again({.deadline = 90, .root = first.r.root});
  SCOPED_TRACE(again.trace());
  EXPECT_TRUE(again.r.finished_in_time);
  EXPECT_EQ(again.r.finish, "0\n");
  EXPECT_EQ(again.r.log_count("Starting VM using VBoxManage interface."), 1);  // the first run's only
  EXPECT_FALSE(again.r.exists("vbox_decided_end"));
}

// A job aborted, its vmcarrier killed during the clean-up: its decided end
// stays in the slot. The slot then gets another job (another result name,
// a fresh disk): that job runs and ends as its own guest says, not with the
// other job's 194.
TEST(DecidedEnd, AnotherJobsEndIsNotThisJobs) {
  bool killed = false;
  SCENARIO_RUN first({.job = shared_job(""),
                      .guest = guest_script("sleep 600\n"),
                      .host_settings = "fault unregistervm \"*\" 1 slow 15\n",
                      .client_args = words("--set result_name=the_first_job --at 4 abort"),
                      .deadline = 90,
                      .during = kill_carrier_at("Removing VM from VirtualBox.", killed)});
  SCOPED_TRACE(first.trace());
  ASSERT_TRUE(killed);
  ASSERT_TRUE(first.r.exists("vbox_decided_end"));

  SCENARIO_RUN other({.job = shared_job(""),
                      .guest = guest_script("sleep 2\npoweroff 0\n"),
                      .host_settings = "# no faults\n",
                      .client_args = words("--set result_name=the_second_job"),
                      .deadline = 90,
                      .root = first.r.root});
  SCOPED_TRACE(other.trace());
  EXPECT_TRUE(other.r.finished_in_time);
  EXPECT_EQ(other.r.finish, "0\n");
  EXPECT_EQ(other.r.log_count("Starting VM using VBoxManage interface."), 2);  // each job's
  EXPECT_EQ(other.r.log.find("NOTE: The end decided before vmcarrier was stopped"), std::string::npos);
  EXPECT_TRUE(other.r.leftover_pids.empty());
}

}  // namespace
