/*
 * Feeds lists of lines through a relay and compares what reaches stderr with the expected lines.
 * The helper relayed captures stderr around one relay's whole life, and bodies strips the header
 * from the captured lines.
 */
#include "vm/guest_log_relay.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// The log lines without their time and process header.
std::vector<std::string> bodies(const std::string& log) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    // The header ends at the first "): ", three characters long; a line without it is kept whole.
    size_t body = line.find("): ");
    out.push_back(body == std::string::npos ? line : line.substr(body + 3));
    at = end + 1;
  }
  return out;
}

std::vector<std::string> relayed(const std::vector<std::string>& lines) {
  testing::internal::CaptureStderr();
  {
    // The inner block ends the relay before the capture is read, so the count written by its
    // destructor is captured too.
    GUEST_LOG_RELAY relay;
    for (const std::string& l : lines) relay.line(l.data(), l.size());
  }
  return bodies(testing::internal::GetCapturedStderr());
}

TEST(GuestLogRelay, RunsOfIdenticalLinesAreSummarised) {
  const std::string a = "Guest Log: a", b = "Guest Log: b";
  struct Case {
    const char* name;
    std::vector<std::string> in, out;
  } cases[] = {
      {"nothing", {}, {}},
      {"different lines", {a, b, a}, {a, b, a}},
      {"a run", {a, a, a, b}, {a, "Guest Log: ... repeated 2 times", b}},
      {"a run at the end", {b, a, a}, {b, a, "Guest Log: ... repeated 1 times"}},
      {"two runs", {a, a, b, b, b}, {a, "Guest Log: ... repeated 1 times", b, "Guest Log: ... repeated 2 times"}},
      {"alternating lines are all written", {a, b, a, b}, {a, b, a, b}},
      {"a percent sign stays one", {"Guest Log: 50% done"}, {"Guest Log: 50% done"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relayed(c.in), c.out);
  }
}

TEST(GuestLogRelay, LongLinesAreCut) {
  // "Guest Log: " has 11 characters, so head is exactly as long as the limit and is kept whole.
  std::string head = "Guest Log: " + std::string(guest_log_line_limit - 11, 'x');
  std::string longer = head + std::string(5000, 'y');
  // Its first 4096 bytes equal those of longer, but the sizes are 4106 and 9096, so it is not
  // counted as a copy.
  std::string other = head + std::string(10, 'y');  // same start, another line
  EXPECT_EQ(relayed({longer, longer, other}),
            (std::vector<std::string>{head + " [5000 more bytes]", "Guest Log: ... repeated 1 times",
                                      head + " [10 more bytes]"}));
}

}  // namespace
