#include "vm/vbox/trace_digest.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "gtest/gtest.h"

namespace {

// One entry as the command runner writes it.
std::string entry(int second, const std::string& command, int code, const std::string& output) {
  char stamp[64];
  snprintf(stamp, sizeof stamp, "2026-01-02 03:04:%02d (9): ", second);
  return std::string(stamp) + "\nCommand: VBoxManage -q " + command + "\nExit Code: " + std::to_string(code) +
         "\nOutput:\n" + output + "\n";
}

TEST(TraceDigest, FailuresAndTheLastFewOneLineEach) {
  std::string trace;
  trace += entry(0, "list hostinfo ", 0, "Processor count: 4\n");
  trace += entry(1, "startvm \"v\" --type headless", -2147467259,
                 "Waiting for VM \"v\" to power on...\nVBoxManage: error: The VM session was aborted.\n"
                 "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n");
  for (int i = 2; i < 10; ++i) trace += entry(i, "showvminfo \"v\" --machinereadable ", 0, "VMState=\"running\"\n");
  trace += entry(10, "controlvm \"v\" poweroff", -182, "");
  trace += entry(11, "unregistervm \"v\" --delete ", 0, "");
  EXPECT_EQ(trace_digest(trace),
            "ended 2026-01-02 03:04:01 (9): exit -2147467259: VBoxManage -q startvm \"v\" --type headless -- "
            "VBoxManage: error: The VM session was aborted.\n"
            "ended 2026-01-02 03:04:07 (9): exit 0: VBoxManage -q showvminfo \"v\" --machinereadable \n"
            "ended 2026-01-02 03:04:08 (9): exit 0: VBoxManage -q showvminfo \"v\" --machinereadable \n"
            "ended 2026-01-02 03:04:09 (9): exit 0: VBoxManage -q showvminfo \"v\" --machinereadable \n"
            "ended 2026-01-02 03:04:10 (9): exit -182: VBoxManage -q controlvm \"v\" poweroff\n"
            "ended 2026-01-02 03:04:11 (9): exit 0: VBoxManage -q unregistervm \"v\" --delete \n");
}

TEST(TraceDigest, ManyFailuresKeepTheLatestAndTheFileIsReadWhole) {
  std::string trace;
  for (int i = 0; i < 50; ++i) trace += entry(i, "snapshot \"v\" list ", -1, "bad\n");
  std::string digest = trace_digest(trace);
  size_t lines = 0;
  for (char c : digest) lines += c == '\n';
  EXPECT_EQ(lines, trace_digest_failed);
  EXPECT_EQ(digest.find("03:04:29"), std::string::npos);
  EXPECT_EQ(digest.rfind("ended 2026-01-02 03:04:30 (9): exit -1: VBoxManage -q snapshot \"v\" list  -- bad\n", 0), 0u)
      << digest;

  char path[] = "/tmp/vmc_trace_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, trace.data(), trace.size()), static_cast<ssize_t>(trace.size()));
  close(fd);
  EXPECT_EQ(trace_digest_of_file(path), digest);
  unlink(path);
  EXPECT_EQ(trace_digest_of_file(path), "");
  EXPECT_EQ(trace_digest(""), "");
}

// Local time of a given clock time, as a trace header shows it.
std::string local_stamp(time_t t) {
  struct tm tm_buf;
  char text[64];
  localtime_r(&t, &tm_buf);
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm_buf);
  return text;
}

// The entries this process wrote show when their command started and how
// long it ran; those of an earlier run (another process id, or not known)
// only the time they were written. A command that took 40 s is the one
// whose start is 40 s before its end.
TEST(TraceDigest, ThisRunsCommandsWithTheirStartAndDuration) {
  std::string trace = entry(1, "list hostinfo ", 0, "Processor count: 4\n");
  trace += entry(50, "snapshot \"v\" take \"s\" ", 0, "0%...100%\n");
  trace += entry(52, "controlvm \"v\" poweroff", 0, "");
  time_t start = 1767323050;  // any time; shown in local time
  std::vector<TRACE_TIMING> timings = {
      {"2026-01-02 03:04:50 (9): ", "VBoxManage -q snapshot \"v\" take \"s\" ", double(start) + 0.25, 40.24},
      {"2026-01-02 03:04:52 (9): ", "VBoxManage -q controlvm \"v\" poweroff", double(start) + 41, 1.5},
  };
  EXPECT_EQ(trace_digest(trace, timings),
            "ended 2026-01-02 03:04:01 (9): exit 0: VBoxManage -q list hostinfo \n"
            "started " + local_stamp(start) + " (9), 40.2 s: exit 0: VBoxManage -q snapshot \"v\" take \"s\" \n"
            "started " + local_stamp(start + 41) + " (9), 1.5 s: exit 0: VBoxManage -q controlvm \"v\" poweroff\n");
  // A timing whose entry is no longer in the file is passed over.
  std::vector<TRACE_TIMING> stale = {{"2026-01-02 03:03:00 (9): ", "VBoxManage -q list vms ", 0, 1}};
  stale.insert(stale.end(), timings.begin(), timings.end());
  EXPECT_EQ(trace_digest(trace, stale), trace_digest(trace, timings));
}

}  // namespace
