/*
 * Tests the pid file text and the starting of processes, with sh in QEMU's place. The session test
 * lets the child report on itself into its log file and reads that after the end. The failure test
 * covers a program that isn't on PATH.
 */
#include "vm/qemu/qemu_process.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/fs.h"
#include "lib/proc.h"
#include "lib/testing/temp_dir.h"

namespace {

TEST(QemuProcess, PidFilesReadAsWritten) {
  int pid = 0;
  long long start = 0;
  ASSERT_TRUE(parse_qemu_pid_file(qemu_pid_file_text(4321, 987654), pid, start));
  EXPECT_EQ(pid, 4321);
  EXPECT_EQ(start, 987654);
  // Among the broken rules are a missing start time, a pid that is no number, zero or negative, a
  // negative start time, and text after the number. In "12  \n" only white space follows the pid,
  // so no second number is read.
  for (const char* bad : {"", "4321", "4321 ", "x 1\n", "0 5\n", "-3 5\n", "12 -1\n", "12 5x\n", "12  \n"}) {
    EXPECT_FALSE(parse_qemu_pid_file(bad, pid, start)) << bad;
  }
}

// Waits for pid's end, at most 30 s.
bool ended_within(int pid, int& status) {
  double deadline = real_monotonic_seconds() + 30;
  while (real_monotonic_seconds() < deadline) {
    if (collect_qemu_exit(pid, status)) return true;
    real_sleep_seconds(0.01);
  }
  return false;
}

TEST(QemuProcess, RunsInASessionOfItsOwnWithOnlyTheGivenFiles) {
  SCOPED_TEMP_DIR dir("vmc_qemu_process_");
  std::string log = dir.file("out.txt");
  std::string state = dir.file("state");
  ASSERT_EQ(write_file_whole(state.c_str(), "saved\n"), 0);
  int incoming = open(state.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(incoming, 0);
  // A descriptor of this process without close-on-exec must not leak.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  int pid = 0;
  // Field 6 of /proc/self/stat is the session id, and $$ is the shell's pid. The cat proves that
  // descriptor 3 is the state file, and ls lists which descriptors came through.
  ASSERT_EQ(start_qemu_process({"sh", "-c",
                                "echo sid $(cut -d' ' -f6 /proc/self/stat) pid $$; cat <&3; "
                                "ls /proc/self/fd | sort -n | tr '\\n' ' '; echo"},
                               log, incoming, pid),
            0);
  // The child has its own copies by now, so closing these doesn't disturb it.
  close(incoming);
  close(leaked);
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_TRUE(ended_within(pid, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string out;
  ASSERT_EQ(read_file_string(log.c_str(), out, 4096, false), 0);
  // Its own session: the session id is its pid.
  EXPECT_NE(out.find("sid " + std::to_string(pid) + " pid " + std::to_string(pid)), std::string::npos) << out;
  EXPECT_NE(out.find("saved\n"), std::string::npos) << out;
  // 0 to 3, and the one ls reads its folder with.
  EXPECT_NE(out.find("0 1 2 3 4 \n"), std::string::npos) << out;
}

TEST(QemuProcess, AMissingProgramIsTheStartsFailure) {
  SCOPED_TEMP_DIR dir("vmc_qemu_process_");
  // Not zero beforehand, so that the test sees the failed start set it to 0.
  int pid = 7;
  EXPECT_EQ(start_qemu_process({"vmc-no-such-qemu"}, dir.file("out.txt"), -1, pid), ENOENT);
  EXPECT_EQ(pid, 0);
  int status = 0;
  EXPECT_FALSE(collect_qemu_exit(1, status));  // not this process's child
}

}  // namespace
