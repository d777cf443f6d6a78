#include "lib/reader_sink.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "lib/fake_clock.h"

namespace {

// The standard-error sink prints each message as the program's log has
// always held it: the log line's header, the local time and ": ", or the
// text alone.
TEST(ReaderSink, StandardErrorStampsEachMessageAsTheLogDoes) {
  SCOPED_FAKE_CLOCK clock;
  const std::string pid = std::to_string(getpid());
  const struct {
    READER_STAMP stamp;
    const char* text;
    std::string printed;  // a pattern
  } cases[] = {
      {STAMP_LOG_LINE, "VBOX_JOB::parse(): unexpected text a%d",
       "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(" + pid + "\\): VBOX_JOB::parse\\(\\): unexpected text a%d\n"},
      {STAMP_LOCAL_TIME, "no start tag in app init data",
       "\\d\\d-[A-Z][a-z]{2}-\\d{4} \\d\\d:\\d\\d:\\d\\d: no start tag in app init data\n"},
      {STAMP_NONE, "failed to parse <coproc>: -112", "failed to parse <coproc>: -112\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    stderr_reader_sink().message(c.stamp, c.text);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(printed, std::regex(c.printed))) << printed;
  }
}

TEST(ReaderSink, KeptMessagesAreTheTextsInOrderAndNothingIsPrinted) {
  READER_MESSAGES kept;
  testing::internal::CaptureStderr();
  kept.message(STAMP_LOG_LINE, "first");
  kept.message(STAMP_NONE, "second");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(kept.texts, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
