// Many VBoxManage invocations at once, as many vmcarrier jobs on one host
// make them, must leave one consistent registry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "sim/vbox/sim_harness.h"
#include "sim/vbox/store.h"

namespace vboxsim {
namespace {

// Starts sixteen shell scripts in parallel, which create, run and remove machines through
// VBoxManage against one registry, then reads the registry once to check what is left. The parent
// polls the children until they finish or time runs out, and collects failures before it looks at
// the store.
class Concurrency : public SimTest {};

TEST_F(Concurrency, SixteenJobsLeaveAConsistentRegistry) {
  const int kJobs = 16;
  std::vector<pid_t> workers;
  std::map<pid_t, std::string> logs;
  for (int i = 0; i < kJobs; ++i) {
    std::string dir = slot + "/job" + std::to_string(i);
    // The script stops at the first failing command and traces its commands into the .err file,
    // which the parent prints if the job fails. The disks have the same content in all jobs, so
    // --setuuid "" is what keeps their UUIDs from colliding.
    std::string script =
        "set -e\nV='VBoxManage -q'\nD='" + dir + "'\nmkdir -p \"$D/shared\"\nexec 2>\"$D.err\"\nset -x\n"
        "printf '#!vboxsim-guest\\nrepeat forever\\n  touch shared/heartbeat\\n  sleep 1\\nend\\n' > \"$D/disk.vdi\"\n"
        "for round in 1 2; do\n"
        "  N=run" + std::to_string(i) + "_$round\n"
        "  $V createvm --name \"$N\" --basefolder \"$D\" --ostype \"Linux26_64\" --register >/dev/null\n"
        "  $V modifyvm \"$N\" --memory 256 --boot1 disk\n"
        "  $V storagectl \"$N\" --name \"Hard Disk Controller\" --add \"sata\" --portcount 3\n"
        "  $V storageattach \"$N\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
        "--setuuid \"\" --medium \"$D/disk.vdi\"\n"
        "  $V sharedfolder add \"$N\" --name \"shared\" --hostpath \"$D/shared\"\n"
        "  $V startvm \"$N\" --type headless >/dev/null\n"
        "  $V showvminfo \"$N\" --machinereadable | grep -q 'VMState=\"running\"'\n"
        "  $V controlvm \"$N\" poweroff\n"
        "  $V storageattach \"$N\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd --medium none\n"
        "  $V unregistervm \"$N\" --delete\n"
        "done\n"
        "$V createvm --name keep" + std::to_string(i) + " --basefolder \"$D\" --register >/dev/null\n"
        "$V storagectl keep" + std::to_string(i) + " --name \"Hard Disk Controller\" --add \"ide\"\n"
        "$V storageattach keep" + std::to_string(i) + " --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
        "--type hdd --setuuid \"\" --medium \"$D/disk.vdi\"\n";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", script.c_str(), (char*)nullptr);
      // Reached only if execl fails. It ends the child without running the parent's test code or
      // exit handlers, and 127 counts as a failed job.
      _exit(127);
    }
    workers.push_back(pid);
    logs[pid] = dir + ".err";
  }
  std::set<pid_t> running(workers.begin(), workers.end());
  std::vector<int> failed;
  bool all_done = wait_for([&] {
    for (auto it = running.begin(); it != running.end();) {
      int status = 0;
      // WNOHANG keeps one slow job from holding up the check of the others.
      if (waitpid(*it, &status, WNOHANG) == *it) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed.push_back(*it);
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    return running.empty();
  }, 240);
  // Jobs still running are killed and reaped before the assertion, because a failed ASSERT leaves
  // the test and would abandon them.
  for (pid_t pid : running) kill(pid, SIGKILL);
  for (pid_t pid : running) waitpid(pid, nullptr, 0);
  ASSERT_TRUE(all_done);
  EXPECT_TRUE(failed.empty()) << failed.size() << " job(s) failed";
  for (pid_t pid : failed) ADD_FAILURE() << "job trace:\n" << read(logs[pid]);

  Store store;
  std::string error;
  ASSERT_TRUE(with_store(home, false, [&](Store& s) {
    // Copied out so that the checks run after the store is closed; returning false leaves it
    // unchanged.
    store = s;
    return false;
  }, &error)) << error;
  // The two rounds unregister their machines, so one "keep" machine per job remains.
  ASSERT_EQ(store.machines.size(), size_t(kJobs));
  std::set<std::string> names, media;
  for (const auto& m : store.machines) {
    names.insert(m.name);
    EXPECT_EQ(m.state, "poweroff") << m.name;
    ASSERT_EQ(m.attachments.size(), 1u) << m.name;
    ASSERT_NE(store.find_medium_by_uuid(m.attachments[0].medium_uuid), nullptr) << m.name;
    media.insert(m.attachments[0].medium_uuid);
  }
  for (int i = 0; i < kJobs; ++i) EXPECT_TRUE(names.count("keep" + std::to_string(i))) << i;
  // Sixteen different UUIDs mean that no two machines ended up with the same disk.
  EXPECT_EQ(media.size(), size_t(kJobs));
  EXPECT_EQ(store.media.size(), size_t(kJobs));  // every run's disk went with its VM
}

}  // namespace
}  // namespace vboxsim
