/*
 * Captures stderr under a clock set to 0 and rebuilds the expected header through localtime_r and
 * strftime, so the comparison holds in any time zone.
 */
#include "lib/log_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "lib/fake_clock.h"

namespace {

TEST(LogLine, HeaderTimeAndPidThenMessage) {
  SCOPED_FAKE_CLOCK clock(0);
  testing::internal::CaptureStderr();
  log_line("Setting CPU throttle for VM. (%d%%)", 50);
  log_line(nullptr);
  // A percent sign inside an argument is printed as it stands.
  log_line("%s", "50% done");
  std::string err = testing::internal::GetCapturedStderr();
  time_t t = 0;
  struct tm tm_buf;
  localtime_r(&t, &tm_buf);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_buf);
  std::string h = std::string(stamp) + " (" + std::to_string(getpid()) + "): ";
  EXPECT_EQ(err, h + "Setting CPU throttle for VM. (50%)\n" + h + "50% done\n");
  EXPECT_EQ(escape_percent("a%b%%"), "a%%b%%%%");
}

}  // namespace
