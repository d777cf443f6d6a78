#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/testing/temp_dir.h"

namespace {

struct RUN {
  int status = -1;
  std::string stderr_txt;
};

// Runs the crash program with a fresh temporary working directory.
RUN run_crash_program(const std::vector<std::string>& args) {
  RUN run;
  SCOPED_TEMP_DIR dir("vmc_crash_test_");
  if (!dir.ok()) return run;
  std::vector<char*> argv;
  std::string prog = VMC_CRASH_PROG;
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  if (pid > 0) {
    while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
  }
  run.stderr_txt = read_file(dir.file("stderr.txt")).value_or("");
  return run;
}

TEST(CrashProgram, SegmentationFaultLeavesAReportAndTheCrashExitCode) {
  // A stack overflow is reported from the alternate signal stack; its trace
  // holds the innermost frames, the recursing function's.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* frame;
  } cases[] = {
      {{"raise"}, 193, "(main+"},
      {{"fault"}, 193, "(main+"},
      {{"raise", "42"}, 42, "(main+"},
      {{"fault", "1"}, 1, "(main+"},
      {{"overflow"}, 193, "(_Z14overflow_stacki+"},
      {{"overflow-thread", "7"}, 7, "(_Z14overflow_stacki+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    RUN run = run_crash_program(c.args);
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), c.exit_code);
    const std::string& e = run.stderr_txt;
    EXPECT_NE(e.find("SIGSEGV: segmentation violation\n"), std::string::npos) << e;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(e, m, std::regex(R"(\nStack trace \((\d+) frames\):\n)"))) << e;
    EXPECT_GE(std::stoi(m[1]), 2);
    EXPECT_NE(e.find(c.frame), std::string::npos) << "frames without the crashing function\n" << e;
    EXPECT_NE(e.find("\nExiting...\n"), std::string::npos) << e;
    EXPECT_EQ(e.find("still running"), std::string::npos) << e;
  }
}

// The crash program with standard error a pipe whose reader is gone, waited
// for at most 60 s: the status, or -1 when it was still running (it is
// killed then).
int run_with_broken_stderr(const char* mode) {
  SCOPED_TEMP_DIR dir("vmc_crash_test_");
  int fds[2];
  if (!dir.ok() || pipe(fds) != 0) return -2;
  close(fds[0]);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0 || dup2(fds[1], STDERR_FILENO) < 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);
    execl(VMC_CRASH_PROG, VMC_CRASH_PROG, mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) return -2;
  int status = 0;
  for (int polls = 0; waitpid(pid, &status, WNOHANG) != pid; polls++) {
    if (polls == 60000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(1000);
  }
  return status;
}

TEST(CrashProgram, ABrokenStandardErrorEndsNeitherInALoopNorInSilence) {
  // Each report line into the broken pipe raises another SIGPIPE.
  struct Case {
    const char* mode;
    int exit_code;
  } cases[] = {{"pipe-write", 0}, {"pipe-fault", 193}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    int status = run_with_broken_stderr(c.mode);
    ASSERT_NE(status, -1) << "still running after 60 s";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
  }
}

}  // namespace
