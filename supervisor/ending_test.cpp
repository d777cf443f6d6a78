#include "supervisor/ending.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "lib/fake_clock.h"
#include "supervisor/testing/slot_dir.h"

namespace {

// Each end leaves the process; the child of a death test carries it out.
TEST(CarryOut, EachEndExitsWithItsStatus) {
  SLOT_DIR slot;
  EXPECT_EXIT(
      {
        SCOPED_FAKE_CLOCK clock;
        carry_out(ENDING::exit_status(197));
      },
      ::testing::ExitedWithCode(197), "");
  EXPECT_FALSE(SLOT_DIR::exists("quirn_finish_called"));
  EXPECT_EXIT(
      {
        SCOPED_FAKE_CLOCK clock;
        carry_out(ENDING::finished(3));
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(
      {
        SCOPED_FAKE_CLOCK clock;
        carry_out(ENDING::temporary(300, "VM suspend failed. Will exit and restart in 300 sec.", false));
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(SLOT_DIR::get("quirn_temporary_exit"), "300\nVM suspend failed. Will exit and restart in 300 sec.\n");
  EXPECT_EXIT(
      {
        SCOPED_FAKE_CLOCK clock;
        carry_out(ENDING::temporary_without_message(86400));
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(SLOT_DIR::get("quirn_temporary_exit"), "86400\n");
}

// No failure becomes a finish: neither a temporary exit whose file cannot be
// written (a directory holds its name) nor a decision that is no end.
TEST(CarryOut, NothingButAFinishWritesTheFinishFile) {
  SLOT_DIR slot;
  ASSERT_EQ(mkdir("quirn_temporary_exit", 0755), 0);
  SLOT_DIR::put("quirn_temporary_exit/keep", "");
  EXPECT_EXIT(
      {
        SCOPED_FAKE_CLOCK clock;
        carry_out(ENDING::temporary(86400, "VM environment needs to be cleaned up.", false));
      },
      ::testing::ExitedWithCode(0), "ERROR: Can't write quirn_temporary_exit \\(-[0-9]+\\); exiting without it.");
  EXPECT_FALSE(SLOT_DIR::exists("quirn_finish_called"));
  EXPECT_TRUE(SLOT_DIR::exists("quirn_temporary_exit/keep"));
  ASSERT_EQ(system("rm -r quirn_temporary_exit"), 0);

  EXPECT_EXIT(
      {
        SCOPED_FAKE_CLOCK clock;
        carry_out(ENDING());
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(SLOT_DIR::exists("quirn_finish_called"));
  EXPECT_EQ(SLOT_DIR::get("quirn_temporary_exit"), "86400\n");
}

}  // namespace
