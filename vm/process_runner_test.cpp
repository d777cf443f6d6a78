#include "vm/process_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "lib/fake_clock.h"
#include "vm/vbox/vm_test_support.h"

using testing::HasSubstr;

namespace {

// A temporary directory with a fake VBoxManage on PATH that prints each of its
// arguments on a line of its own, a line on standard error, and exits 3.
struct FakeTool : testing::Test {
  TEMP_SLOT slot;
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";

  void SetUp() override {
    std::filesystem::create_directory("bin");
    slot.write("bin/VBoxManage",
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
               "echo 'to stderr' >&2\n"
               "exit 3\n");
    // Without the execute bit execve fails with EACCES and the search goes on to the old PATH.
    // Tests that rewrite the script do not chmod again, so they count on this mode staying.
    chmod("bin/VBoxManage", 0755);
    setenv("PATH", (slot.dir + "/bin:" + old_path).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path.c_str(), 1); }
};

TEST_F(FakeTool, ArgumentsArriveVerbatimAndStderrIsMerged) {
  PROCESS_RUNNER runner;
  std::string out;
  int status = -1;
  // Each marker tries another way into a shell: a closed quote with a semicolon, $( ) and
  // backticks. The empty argument in the call must survive too, as a blank line.
  std::string hostile = "x\"; touch marker1; $(touch marker2) `touch marker3` 'q' \\ *";
  ASSERT_EQ(runner.run({"VBoxManage", "-q", hostile, "", "two words"}, out, status), 0);
  EXPECT_EQ(out, "-q\n" + hostile + "\n\ntwo words\nto stderr\n");
  EXPECT_EQ(status, 3);
  for (const char* marker : {"marker1", "marker2", "marker3"}) {
    EXPECT_FALSE(std::filesystem::exists(marker)) << marker;
  }
}

TEST_F(FakeTool, HostileDescriptionThroughVbmPopenReachesTheToolUnchanged) {
  SCOPED_FAKE_CLOCK clock;
  std::string hostile = "res\"; touch marker; echo \"$(touch marker)";
  VBOX_COMMAND c("modifyvm \"");
  c.val("quirn_1").lit("\" --description \"").val(hostile).lit("\" ");
  std::string out;
  VBOX_TOOL tool;
  // The fake tool exits 3 without a code: a failure of its own kind.
  EXPECT_EQ(tool.run(c, out, "modifydescription", false, false, true), vbox_failed_silently);
  EXPECT_EQ(out, "-q\nmodifyvm\nquirn_1\n--description\n" + hostile + "\nto stderr\n");
  EXPECT_FALSE(std::filesystem::exists("marker"));
  // The shown line, given to a shell, means the same command.
  std::string replay = TEMP_SLOT::read("vbox_replay.txt");
  ASSERT_FALSE(replay.empty());
  std::string shell_out;
  int status = 0;
  PROCESS_RUNNER runner;
  // Here a shell does parse the line, so equal output shows that its quoting gives back the same
  // arguments.
  ASSERT_EQ(runner.run({"/bin/sh", "-c", replay.substr(0, replay.size() - 1)}, shell_out, status), 0);
  EXPECT_EQ(shell_out, out);
  EXPECT_FALSE(std::filesystem::exists("marker"));
}

TEST_F(FakeTool, LargeOutputIsReadToTheEnd) {
  // More than a Linux pipe holds by default (64 KiB), so the tool would block for ever if the
  // runner waited for its end before reading; still below process_output_limit, so nothing is
  // dropped.
  slot.write("bin/VBoxManage", "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' 'a'\n");
  PROCESS_RUNNER runner;
  std::string out;
  int status = -1;
  ASSERT_EQ(runner.run({"VBoxManage"}, out, status), 0);
  EXPECT_EQ(out.size(), 300000u);
  EXPECT_EQ(status, 0);
}

TEST_F(FakeTool, ToolStartsWithDefaultSignalsWhateverThisProgramSetUp) {
  // Blocked and ignored signals survive an exec, so grep, started by the script, shows what the
  // tool itself was given.
  slot.write("bin/VBoxManage", "#!/bin/sh\ngrep -E '^(SigBlk|SigIgn)' /proc/self/status\n");
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe{};
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  PROCESS_RUNNER runner;
  std::string out;
  int status = 0;
  int r = runner.run({"VBoxManage"}, out, status);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  // Asserted only after the mask and SIGPIPE are restored, because a failed ASSERT leaves the test
  // at once.
  ASSERT_EQ(r, 0);
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(sscanf(out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << out;
  // Signal n is bit n - 1 of the mask: SIGALRM, 14 on Linux, is 0x2000.
  EXPECT_EQ(blocked & (1ull << (SIGALRM - 1)), 0u);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

// A deadline in real seconds from now.
struct REAL_LIMIT : RUN_LIMIT {
  double at;
  explicit REAL_LIMIT(double seconds) : at(monotonic_seconds() + seconds) {}
  double deadline() override { return at; }
};

// The helper is the tool's child, not this process's, so waitpid cannot wait for it; its pid is
// polled instead.
bool gone_within(int pid, double seconds) {
  double deadline = real_now_seconds() + seconds;
  while (process_exists(pid) && real_now_seconds() < deadline) real_sleep_seconds(0.01);
  return !process_exists(pid);
}

TEST_F(FakeTool, HungToolIsKilledAtItsDeadlineWithEverythingItStarted) {
  slot.write("bin/VBoxManage",
             "#!/bin/sh\n"
             "echo started\n"
             "sleep 1000 &\n"
             "echo $! > helper.pid\n"
             "exec sleep 1000\n");
  PROCESS_RUNNER runner;
  std::string out;
  int status = -1;
  // Due once the tool has started its helper, however slow the host.
  struct : RUN_LIMIT {
    double at = 0;
    double deadline() override {
      // Until helper.pid has text the deadline stays a second ahead and never comes due. Text
      // first seen at 10.0 fixes it at 10.2 for all later calls.
      if (at == 0 && !TEMP_SLOT::read("helper.pid").empty()) at = monotonic_seconds() + 0.2;
      return at == 0 ? monotonic_seconds() + 1 : at;
    }
  } limit;
  double start = real_now_seconds();
  EXPECT_EQ(runner.run_limited({"VBoxManage"}, out, status, limit), run_timed_out);
  EXPECT_LT(real_now_seconds() - start, 60);
  EXPECT_EQ(out, "started\n");
  EXPECT_EQ(running_process_group(), 0);
  int helper = atoi(TEMP_SLOT::read("helper.pid").c_str());
  // atoi gives 0 for an empty file, which is no helper's pid.
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(gone_within(helper, 30)) << "the tool's own child outlived it";
}

TEST_F(FakeTool, OutputBeyondTheBoundIsDroppedAndSaidSo) {
  struct {
    const char* name;
    const char* script;
    int result;
  } cases[] = {
      {"a tool that prints 1 MiB and ends", "#!/bin/sh\nhead -c 1048576 /dev/zero | tr '\\0' 'a'\n", 0},
      {"a tool that prints for ever", "#!/bin/sh\nexec yes\n", run_timed_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    slot.write("bin/VBoxManage", c.script);
    PROCESS_RUNNER runner;
    std::string out;
    int status = -1;
    // The endless tool gets one second; the one that ends gets ten minutes, so that a slow host
    // does not turn its result into a timeout.
    REAL_LIMIT limit(c.result ? 1 : 600);
    testing::internal::CaptureStderr();
    EXPECT_EQ(runner.run_limited({"VBoxManage"}, out, status, limit), c.result);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.size(), process_output_limit);
    EXPECT_THAT(log, HasSubstr("WARNING: 'VBoxManage' printed "));
    EXPECT_THAT(log, HasSubstr("bytes more than the 524288 kept; they were dropped."));
  }
}

TEST(ProcessRunner, MissingProgramSaysNotFoundLikeAShell) {
  PROCESS_RUNNER runner;
  std::string out;
  int status = 0;
  // The run itself counts as done: the child's ENOENT becomes a shell's message and status 127.
  ASSERT_EQ(runner.run({"vmc-no-such-program-here"}, out, status), 0);
  EXPECT_EQ(out, "vmc-no-such-program-here: not found\n");
  EXPECT_EQ(status, 127);
}

// An exit status comes as it is; a death by a signal as minus its number, so
// that exit 137 and a SIGKILL stay apart.
TEST(ProcessRunner, ExitStatusOrTheSignalThatEndedIt) {
  const struct {
    const char* script;
    int status;
  } cases[] = {{"exit 0", 0}, {"exit 137", 137}, {"kill -9 $$", -9}, {"kill -TERM $$", -15}};
  for (const auto& c : cases) {
    PROCESS_RUNNER runner;
    std::string out;
    int status = 99;
    ASSERT_EQ(runner.run({"sh", "-c", c.script}, out, status), 0);
    EXPECT_EQ(status, c.status) << c.script;
  }
}

// The tool dies with the program that ran it, even by kill -9: a program
// (a child of this test) runs a tool that would sleep for ever and is killed
// while it waits for it.
TEST_F(FakeTool, ToolEndsWithTheProgramThatRanIt) {
  slot.write("bin/VBoxManage", "#!/bin/sh\necho $$ > tool.pid\nexec sleep 1000\n");
  pid_t program = fork();
  if (program == 0) {
    PROCESS_RUNNER runner;
    std::string out;
    int status = 0;
    runner.run({"VBoxManage"}, out, status);
    _exit(0);
  }
  ASSERT_GT(program, 0);
  double deadline = real_now_seconds() + 30;
  while (TEMP_SLOT::read("tool.pid").empty() && real_now_seconds() < deadline) real_sleep_seconds(0.01);
  int tool = atoi(TEMP_SLOT::read("tool.pid").c_str());
  ASSERT_GT(tool, 0);
  kill(program, SIGKILL);
  waitpid(program, nullptr, 0);
  EXPECT_TRUE(gone_within(tool, 30)) << "the tool outlived the program that ran it";
}

// A tool that an earlier run left running is killed and waited for before
// the first run of this one; a record that names another process (the pid
// now has another start time) or nothing is left alone.
TEST_F(FakeTool, ToolLeftByAnEarlierRunIsStoppedFirst) {
  pid_t left = fork();
  if (left == 0) {
    setpgid(0, 0);
    execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(left, 0);
  // Its start time is known once it runs.
  long long started = -1;
  double deadline = real_now_seconds() + 30;
  while ((started = process_start_time(left)) < 0 && real_now_seconds() < deadline) real_sleep_seconds(0.01);
  slot.write("record", std::to_string(left) + " " + std::to_string(started) + "\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(take_over_tool_record("record"), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("NOTE: A VBoxManage of an earlier run still runs (PID = '" + std::to_string(left)));
  int status = 0;
  ASSERT_EQ(waitpid(left, &status, 0), left);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(std::filesystem::exists("record"));

  // The record is kept while a tool runs, and gone after it.
  slot.write("bin/VBoxManage", "#!/bin/sh\ncat record\n");
  PROCESS_RUNNER runner;
  std::string out;
  ASSERT_EQ(runner.run({"VBoxManage"}, out, status), 0);
  int pid = 0;
  long long start = -1;
  ASSERT_EQ(sscanf(out.c_str(), "%d %lld", &pid, &start), 2) << out;
  EXPECT_GT(pid, 0);
  EXPECT_GE(start, 0);
  EXPECT_FALSE(std::filesystem::exists("record"));

  std::vector<std::string> others = {
      std::to_string(getpid()) + " " + std::to_string(process_start_time(getpid()) + 1), "", "junk", "0 0", "-1 5"};
  for (const std::string& text : others) {
    slot.write("record", text);
    EXPECT_EQ(take_over_tool_record("record"), 0) << text;  // this test still runs
    EXPECT_FALSE(std::filesystem::exists("record")) << text;
  }
  take_over_tool_record("");
}

}  // namespace
