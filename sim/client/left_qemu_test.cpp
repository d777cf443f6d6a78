/*
 * Runs stop_left_qemu against real processes: shells started under a chosen argv[0] and arguments,
 * with a pid file written for each. The first test goes through a table in which one process
 * matches in program, disk and start time, and checks that it alone is ended and its pid file
 * removed. The second covers a slot without a pid file and one whose process has ended before the
 * call.
 */
#include "sim/client/left_qemu.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/fs.h"
#include "lib/proc.h"
#include "lib/testing/temp_dir.h"
#include "vm/qemu/qemu_process.h"

namespace {

// A process of that command line that waits on its input until it is
// signalled: a shell whose argv[0] and arguments are given.
struct FAKE_PROCESS {
  // Set back to -1 once ended() has collected the process, so the destructor signals no pid that
  // the system may have given away since.
  int pid = -1;
  int input = -1;

  FAKE_PROCESS(const std::string& name, const std::vector<std::string>& rest) {
    int fds[2];
    if (pipe(fds) != 0) return;
    // The shell takes what follows the -c text as $0, $1 and so on, so the rest stands on the
    // command line without being run.
    std::vector<std::string> argv = {name, "-c", "read x"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(fds[0], 0);
      close(fds[1]);
      execv("/bin/sh", args.data());
      _exit(127);
    }
    // The parent keeps the write end open; closing it would give the shell's read an end of file
    // and end the process early.
    close(fds[0]);
    input = fds[1];
  }
  ~FAKE_PROCESS() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (input >= 0) close(input);
  }
  // True when it has ended (collected then).
  bool ended() {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return false;
    pid = -1;
    return true;
  }
};

// The pid file names the slot's process; only the slot's QEMU is stopped.
TEST(LeftQemu, OnlyTheSlotsQemuIsStopped) {
  // The comma in the name makes the escaped and the plain path differ, which the unescaped case
  // needs.
  SCOPED_TEMP_DIR slot("vmc_left,qemu_");
  SCOPED_TEMP_DIR other("vmc_other_slot_");
  ASSERT_TRUE(slot.ok() && other.ok());
  std::string overlay = "file=" + slot.path() + "/qemu_overlay.qcow2";
  // The option's commas doubled, as QEMU's command line has them.
  std::string drive = "file=" + std::string(slot.path()).insert(slot.path().find(','), ",") +
                      "/qemu_overlay.qcow2,format=qcow2,if=virtio";
  std::string other_drive = "file=" + other.path() + "/qemu_overlay.qcow2,format=qcow2";
  struct CASE {
    const char* what;
    std::string name;
    std::vector<std::string> args;
    long long start_time_off;  // added to the process's start time in the file
    LEFT_QEMU_OUTCOME outcome;
  } cases[] = {
      {"the slot's QEMU", "/usr/bin/qemu-system-x86_64", {"-name", "-drive", drive}, 0, LEFT_QEMU_OUTCOME::stopped},
      {"another program", "sleeper", {"-name", "-drive", drive}, 0, LEFT_QEMU_OUTCOME::stranger},
      {"another slot's QEMU", "qemu-system-x86_64", {"-name", "-drive", other_drive}, 0,
       LEFT_QEMU_OUTCOME::stranger},
      {"the slot's disk unescaped", "qemu-system-x86_64", {"-name", "-drive", overlay + ",format=qcow2"}, 0,
       LEFT_QEMU_OUTCOME::stranger},
      {"a later process of the pid", "qemu-system-x86_64", {"-name", "-drive", drive}, -1,
       LEFT_QEMU_OUTCOME::stranger},
  };
  std::string pid_file = slot.file("qemu.pid");
  for (CASE& c : cases) {
    SCOPED_TRACE(c.what);
    FAKE_PROCESS p(c.name, c.args);
    ASSERT_GT(p.pid, 0);
    long long started = -1;
    // Its start time is read once it runs the shell, not the fork's copy.
    double deadline = monotonic_seconds() + 30;
    std::vector<std::string> seen;
    for (;;) {
      PROCESS_HANDLE h;
      hold_process(h, p.pid, 0);
      if (process_arguments(h, seen) && !seen.empty() && seen[0] == c.name) break;
      ASSERT_LT(monotonic_seconds(), deadline);
      sleep_seconds(0.01);
    }
    started = process_start_time(p.pid);
    // With an offset of -1 the file names an earlier start than the process has, as after a pid
    // was given out again.
    write_file(pid_file, qemu_pid_file_text(p.pid, started + c.start_time_off));

    LEFT_QEMU left = stop_left_qemu(slot.path(), 10);
    EXPECT_EQ(left.outcome, c.outcome) << left.why;
    EXPECT_EQ(left.pid, p.pid);
    bool stopped = c.outcome == LEFT_QEMU_OUTCOME::stopped;
    EXPECT_EQ(p.ended(), stopped);
    EXPECT_EQ(path_exists(pid_file.c_str()), !stopped);
    EXPECT_EQ(left.why.empty(), stopped) << left.why;
  }
}

TEST(LeftQemu, NoPidFileOrAnEndedQemuIsNothingToStop) {
  SCOPED_TEMP_DIR slot("vmc_left_qemu_");
  ASSERT_TRUE(slot.ok());
  EXPECT_EQ(stop_left_qemu(slot.path(), 10).outcome, LEFT_QEMU_OUTCOME::none);

  int pid = fork();
  if (pid == 0) _exit(0);
  ASSERT_GT(pid, 0);
  // Read before waitpid: until it is collected, an ended child keeps its entry and start time.
  long long started = process_start_time(pid);
  waitpid(pid, nullptr, 0);
  std::string pid_file = slot.file("qemu.pid");
  write_file(pid_file, qemu_pid_file_text(pid, started));
  EXPECT_EQ(stop_left_qemu(slot.path(), 10).outcome, LEFT_QEMU_OUTCOME::none);
  EXPECT_FALSE(path_exists(pid_file.c_str()));
}

}  // namespace
