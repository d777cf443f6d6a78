#include "vm/vbox/trace_digest.h"

#include <unistd.h>

#include <cstdio>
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
            "2026-01-02 03:04:01 (9): exit -2147467259: VBoxManage -q startvm \"v\" --type headless -- "
            "VBoxManage: error: The VM session was aborted.\n"
            "2026-01-02 03:04:07 (9): exit 0: VBoxManage -q showvminfo \"v\" --machinereadable \n"
            "2026-01-02 03:04:08 (9): exit 0: VBoxManage -q showvminfo \"v\" --machinereadable \n"
            "2026-01-02 03:04:09 (9): exit 0: VBoxManage -q showvminfo \"v\" --machinereadable \n"
            "2026-01-02 03:04:10 (9): exit -182: VBoxManage -q controlvm \"v\" poweroff\n"
            "2026-01-02 03:04:11 (9): exit 0: VBoxManage -q unregistervm \"v\" --delete \n");
}

TEST(TraceDigest, ManyFailuresKeepTheLatestAndTheFileIsReadWhole) {
  std::string trace;
  for (int i = 0; i < 50; ++i) trace += entry(i, "snapshot \"v\" list ", -1, "bad\n");
  std::string digest = trace_digest(trace);
  size_t lines = 0;
  for (char c : digest) lines += c == '\n';
  EXPECT_EQ(lines, trace_digest_failed);
  EXPECT_EQ(digest.find("03:04:29"), std::string::npos);
  EXPECT_EQ(digest.rfind("2026-01-02 03:04:30 (9): exit -1: VBoxManage -q snapshot \"v\" list  -- bad\n", 0), 0u)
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

}  // namespace
