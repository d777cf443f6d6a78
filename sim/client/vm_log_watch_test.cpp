/*
 * Checks the line parser on single lines, then runs VM_LOG_WATCH against real files in a temporary
 * slot folder. The tests pass the time to poll() themselves, so the once-a-second search is
 * exercised without waiting. Whether the log exists before or after the watch is constructed
 * matters: the first is skipped up to its end, the second read whole.
 */
#include "sim/client/vm_log_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(VmLogState, OnlyWellFormedStateLines) {
  struct Case { const char* line; const char* state; };
  // The key counts wherever it stands, so the guest's line gives a state too, while a missing
  // closing quote, an empty name or a character other than a letter gives "".
  for (const Case& c : std::vector<Case>{
           {"00:00:01.000000 Console: Machine state changed to 'Running'", "Running"},
           {"00:00:01.000000 Console: Machine state changed to 'LiveSnapshotting'", "LiveSnapshotting"},
           {"00:00:01.000000 Changing the VM state from 'RUNNING' to 'SUSPENDING'", ""},
           {"00:00:01.000000 Console: Machine state changed to 'Running", ""},       // cut short
           {"00:00:01.000000 Console: Machine state changed to ''", ""},
           {"00:00:01.000000 Console: Machine state changed to 'Run\x1b[2J'", ""},  // not a name
           {"VMMDev: Guest Log: Console: Machine state changed to 'Paused'", "Paused"},
       }) {
    EXPECT_EQ(vm_log_state(c.line), c.state) << c.line;
  }
}

// A fresh slot for each test, with one VM folder and its Logs, but no log yet. "shared" is there
// as a folder that the search passes over.
struct VmLogWatch : ::testing::Test {
  std::string slot, logs;
  void SetUp() override {
    char tmpl[] = "/tmp/vmc_logwatch_XXXXXX";
    slot = mkdtemp(tmpl);
    ASSERT_EQ(mkdir((slot + "/shared").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((slot + "/quirn_0123456789abcdef").c_str(), 0755), 0);
    logs = slot + "/quirn_0123456789abcdef/Logs";
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + slot + "'").c_str()), 0); }
  void append(const std::string& text, const char* name = "VBox.log") {
    FILE* f = fopen((logs + "/" + name).c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  static std::string state(const char* s) {
    return std::string("00:00:00.100000 Console: Machine state changed to '") + s + "'\n";
  }
  static std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + " ";
    return s;
  }
};

// The watch follows the log as it grows, line by line, and starts over on a
// new file after VirtualBox moved the old one away.
TEST_F(VmLogWatch, FollowsGrowthAndRotation) {
  VM_LOG_WATCH w(slot);
  std::vector<std::string> got;
  // Searches at once and finds nothing, which puts the next search at 1: the poll at 0.1 returns
  // early and the one at 1 looks again.
  w.poll(0, got);
  EXPECT_EQ(w.path(), "");
  append("00:00:00.000000 VirtualBox VM starting\n" + state("Starting") +
         "00:00:00.200000 Console: Machine state changed to 'Run");
  w.poll(0.1, got);  // within a second of the last search: not looked for yet
  EXPECT_TRUE(got.empty());
  w.poll(1, got);
  EXPECT_EQ(w.path(), logs + "/VBox.log");
  EXPECT_EQ(joined(got), "Starting ");  // complete lines only
  // Completes the line cut at "'Run", whose start the watch has kept since the last poll.
  append("ning'\n" + state("Paused"));
  got.clear();
  w.poll(1.1, got);
  EXPECT_EQ(joined(got), "Running Paused ");
  got.clear();
  w.poll(1.2, got);
  EXPECT_TRUE(got.empty());
  // The old file lives on under its new name and keeps its inode, so the new VBox.log must have
  // another, and that makes the watch start over.
  ASSERT_EQ(rename((logs + "/VBox.log").c_str(), (logs + "/VBox.log.1").c_str()), 0);
  append(state("Restoring"));
  w.poll(1.3, got);
  EXPECT_EQ(joined(got), "Restoring ");
}

TEST_F(VmLogWatch, ALogOfAnEarlierRunIsNotRead) {
  append(state("Running") + state("PoweredOff"));
  VM_LOG_WATCH w(slot);
  std::vector<std::string> got;
  w.poll(0, got);
  EXPECT_TRUE(got.empty());
  append(state("Running"));
  w.poll(0.1, got);
  EXPECT_EQ(joined(got), "Running ");
}

TEST_F(VmLogWatch, CutLogIsReadAgainAndOverlongLinesAreSkipped) {
  VM_LOG_WATCH w(slot);
  // The middle line is over the 4096 limit, so the state at its end is lost with it, while the
  // line after it is read as usual.
  append(state("Running") + std::string(10000, 'x') + "Console: Machine state changed to 'Paused'\n" +
         state("Stopping"));
  std::vector<std::string> got;
  w.poll(0, got);
  EXPECT_EQ(joined(got), "Running Stopping ");
  // Same inode, but now shorter than the offset already read, which is what shows the cut.
  ASSERT_EQ(truncate((logs + "/VBox.log").c_str(), 0), 0);
  append(state("Saved"));
  got.clear();
  w.poll(0.1, got);
  EXPECT_EQ(joined(got), "Saved ");
}

TEST_F(VmLogWatch, MissingOrUnreadableLogGivesNoNews) {
  VM_LOG_WATCH w(slot + "/no_such_slot");
  std::vector<std::string> got;
  w.poll(0, got);
  EXPECT_TRUE(got.empty());
  // The search takes regular files only, so the pipe is never opened.
  ASSERT_EQ(mkfifo((logs + "/VBox.log").c_str(), 0644), 0);  // must not hang on a pipe
  VM_LOG_WATCH pipe_watch(slot);
  pipe_watch.poll(5, got);
  EXPECT_TRUE(got.empty());
}

}  // namespace
