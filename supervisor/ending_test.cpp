#include "supervisor/ending.h"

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

}  // namespace
