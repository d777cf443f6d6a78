/*
 * Records ends and reads them back, then gives the reader cut and malformed files, which it must
 * refuse.
 */
#include "supervisor/decided_end.h"

#include <string>

#include "gtest/gtest.h"
#include "supervisor/testing/slot_dir.h"

namespace {

// The cases cover a negative status, a message that itself ends like the trailer, and an empty
// message, which must not come back as none.
TEST(DecidedEnd, ReadsBackWhatWasRecorded) {
  SLOT_DIR slot;
  const ENDING cases[] = {
      ENDING::finished(0),
      ENDING::finished(-2135228412),
      ENDING::finished_with_message(3, "All good\nsecond line\nend\n", true),
      ENDING::finished_with_message(1, "", false),
  };
  for (const ENDING& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_EQ(record_decided_end(c), 0);
    EXPECT_FALSE(SLOT_DIR::exists("vbox_decided_end.partial"));
    ENDING e;
    ASSERT_TRUE(read_decided_end(e));
    EXPECT_EQ(e.kind, ENDING::finish);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.has_message, c.has_message);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.notice, c.has_message && c.notice);
  }
  forget_decided_end();
  ENDING e;
  EXPECT_FALSE(read_decided_end(e));
}

// A file that is not whole is no decided end: the job runs again, as it
// would have without one.
TEST(DecidedEnd, APartOfTheFileIsNone) {
  SLOT_DIR slot;
  ASSERT_EQ(record_decided_end(ENDING::finished_with_message(3, "done\n", true)), 0);
  std::string whole = SLOT_DIR::get("vbox_decided_end");
  // The cuts run from an empty file to one that lacks only its last newline.
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    SLOT_DIR::put("vbox_decided_end", whole.substr(0, n));
    ENDING e;
    EXPECT_FALSE(read_decided_end(e));
  }
  // Complete in shape, but strtol finds no digits in "x", so the status is refused rather than
  // read as 0, a success.
  SLOT_DIR::put("vbox_decided_end", "vbox_decided_end 1\nx\n0\n-1\n\nend\n");
  ENDING e;
  EXPECT_FALSE(read_decided_end(e));
}

}  // namespace
