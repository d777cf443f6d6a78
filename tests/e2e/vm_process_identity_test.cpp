// The VM process is known by its identity: once it has ended, a process that
// takes its pid is not the VM's. Played in a pid namespace of the run's own,
// where the stand-in can hand a dead VM process's pid to a stranger.
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/scenario.h"

namespace {

// The highest CPU time vmcarrier reported to the client.
double highest_reported_cpu_time(const std::string& record) {
  double highest = 0;
  const std::string tag = "<current_cpu_time>";
  for (size_t at = record.find(tag); at != std::string::npos; at = record.find(tag, at + 1)) {
    highest = std::max(highest, atof(record.c_str() + at + tag.size()));
  }
  return highest;
}

// The stranger's note in the VirtualBox home: "PID START_TIME\n".
std::string stranger_note(const std::string& home) {
  std::string note;
  if (DIR* d = opendir(home.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind("vboxsim-stranger-", 0) == 0) note = text_of_file(home + "/" + name);
    }
    closedir(d);
  }
  return note;
}

// The VM process dies without a word 10 s after it runs (long after
// vmcarrier has read its pid), and a stranger that uses the CPU takes its
// pid. vmcarrier sees the VM process end, asks VirtualBox (the machine is
// aborted) and ends the job as a crash, without counting the stranger's CPU
// time as the job's or signalling it.
TEST(VmProcessIdentity, AStrangerWithTheVmProcessPidIsNotTheVm) {
  std::string why = pid_namespace_unavailable();
  if (!why.empty()) GTEST_SKIP() << "pid reuse is not played: " << why;
  SCENARIO_RUN run({.job = shared_job(""),
                    .guest = guest_script("sleep 600\n"),
                    .host_settings = "vmfault \"*\" pid_reuse 10\n",
                    .deadline = 90,
                    .wrapper = pid_namespace_wrapper()});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.exit_status, 194);
  EXPECT_EQ(r.finish, "194\n");
  EXPECT_NE(r.log.find("Status Report: virtualbox/vboxheadless is no longer running."), std::string::npos);
  EXPECT_NE(r.log.find("VM Premature Shutdown Detected."), std::string::npos);
  EXPECT_EQ(r.log.find("VM was successfully terminated."), std::string::npos);

  // The stranger did take the VM process's pid.
  const std::string started = "Successfully started VM. (PID = '";
  size_t at = r.log.find(started);
  ASSERT_NE(at, std::string::npos);
  int vm_pid = atoi(r.log.c_str() + at + started.size());
  std::string note = stranger_note(r.home);
  ASSERT_FALSE(note.empty()) << "no stranger took the pid";
  EXPECT_EQ(atoi(note.c_str()), vm_pid) << note;
  // The guest idles; the stranger spins for 30 s.
  EXPECT_LT(highest_reported_cpu_time(r.record), 2.0) << r.record;
  EXPECT_TRUE(r.leftover_pids.empty());
}

}  // namespace

namespace {

// The process id a status message told the client: every <other_pid>.
std::vector<int> reported_pids(const std::string& record) {
  std::vector<int> pids;
  const std::string tag = "<other_pid>";
  for (size_t at = record.find(tag); at != std::string::npos; at = record.find(tag, at + 1)) {
    pids.push_back(atoi(record.c_str() + at + tag.size()));
  }
  return pids;
}

// The VM process dies as soon as it runs, before vmcarrier first reads its
// pid from VBox.log, and a stranger (another program) takes that pid. The
// pid is not this VM's: the stranger's command line names neither the VM
// nor its UUID. vmcarrier neither tells the client the stranger's pid, nor
// counts its CPU time, nor signals it: the VM has ended (crashed), and the
// job ends so.
TEST(VmProcessIdentity, AStrangerThatTookThePidAtOnceIsNotTheVm) {
  std::string why = pid_namespace_unavailable();
  if (!why.empty()) GTEST_SKIP() << "pid reuse is not played: " << why;
  SCENARIO_RUN run({.job = shared_job(""),
                    .guest = guest_script("sleep 600\n"),
                    .host_settings = "vmfault \"*\" pid_reuse 0.01\n",
                    .deadline = 90,
                    .wrapper = pid_namespace_wrapper()});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.finish, "194\n");
  std::string note = stranger_note(r.home);
  int stranger = atoi(note.c_str());
  if (note.empty()) GTEST_SKIP() << "no stranger took the pid in time; nothing was played";
  for (int pid : reported_pids(r.record)) EXPECT_NE(pid, stranger) << "the stranger was reported as the job";
  EXPECT_LT(highest_reported_cpu_time(r.record), 2.0) << r.record;
  EXPECT_EQ(r.log.find("VM was successfully terminated."), std::string::npos);
  EXPECT_TRUE(r.leftover_pids.empty());
}

}  // namespace
