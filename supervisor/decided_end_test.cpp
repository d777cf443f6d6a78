#include "supervisor/decided_end.h"

#include <sys/stat.h>

#include <string>

#include "gtest/gtest.h"
#include "supervisor/testing/slot_dir.h"

namespace {

const char kJob[] = "result_7_0";
const char kFolder[] = "quirn_0123456789abcdef";

DECIDED read(ENDING& e, const std::string& job = kJob) {
  std::string other;
  return read_decided_end(e, job, kFolder, other);
}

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
    ASSERT_EQ(record_decided_end(c, kJob), 0);
    EXPECT_FALSE(SLOT_DIR::exists("vbox_decided_end.partial"));
    ENDING e;
    ASSERT_EQ(read(e), DECIDED::this_job);
    EXPECT_EQ(e.kind, ENDING::finish);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.has_message, c.has_message);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.notice, c.has_message && c.notice);
  }
  forget_decided_end();
  ENDING e;
  EXPECT_EQ(read(e), DECIDED::none);
}

// A file left by another job (the slot reused) is not this job's end: the
// name it gives is told, and the end is not taken.
TEST(DecidedEnd, AnotherJobsFileIsNotThisJobs) {
  SLOT_DIR slot;
  ASSERT_EQ(record_decided_end(ENDING::finished(194), "the_other_job"), 0);
  ENDING e = ENDING::finished(0);
  std::string other;
  EXPECT_EQ(read_decided_end(e, kJob, kFolder, other), DECIDED::another_job);
  EXPECT_EQ(other, "the_other_job");
  EXPECT_EQ(e.status, 0);
  // A job without a name (standalone) has its own, empty one.
  ASSERT_EQ(record_decided_end(ENDING::finished(5), ""), 0);
  EXPECT_EQ(read(e), DECIDED::another_job);
  EXPECT_EQ(read(e, ""), DECIDED::this_job);
  EXPECT_EQ(e.status, 5);
}

// The first form names no job: it is this job's while the slot still has
// this job's VM folder, beside which it was written, else another's.
TEST(DecidedEnd, TheFirstFormIsThisJobsWhileItsVmFolderIsThere) {
  SLOT_DIR slot;
  SLOT_DIR::put("vbox_decided_end", "vbox_decided_end 1\n3\n1\n5\ndone\n\nend\n");
  ENDING e;
  EXPECT_EQ(read(e), DECIDED::another_job);
  ASSERT_EQ(mkdir(kFolder, 0755), 0);
  ASSERT_EQ(read(e), DECIDED::this_job);
  EXPECT_EQ(e.status, 3);
  EXPECT_EQ(e.message, "done\n");
  EXPECT_TRUE(e.notice);
}

// A file that is not whole is no decided end: the job runs again, as it
// would have without one.
TEST(DecidedEnd, APartOfTheFileIsNone) {
  SLOT_DIR slot;
  ASSERT_EQ(mkdir(kFolder, 0755), 0);
  ASSERT_EQ(record_decided_end(ENDING::finished_with_message(3, "done\n", true), kJob), 0);
  std::string whole = SLOT_DIR::get("vbox_decided_end");
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    SLOT_DIR::put("vbox_decided_end", whole.substr(0, n));
    ENDING e;
    EXPECT_EQ(read(e), DECIDED::none);
  }
  for (const char* broken : {"vbox_decided_end 1\nx\n0\n-1\n\nend\n", "vbox_decided_end 2\n10\nresult_7_0\nx\n0\n-1\n\nend\n",
                             "vbox_decided_end 2\n-1\n\n0\n0\n-1\n\nend\n", "vbox_decided_end 1\n0\n0\n-1\n\nend\nmore"}) {
    SCOPED_TRACE(broken);
    SLOT_DIR::put("vbox_decided_end", broken);
    ENDING e;
    EXPECT_EQ(read(e), DECIDED::none);
  }
}

}  // namespace
