/*
 * Runs given ids through known_os_type and, for those it doesn't know, checks the suggestion of
 * closest_os_type.
 */
#include "supervisor/check/os_types.h"

#include <gtest/gtest.h>

namespace {

TEST(OsTypes, FindsIdsLetterCaseAsideAndSuggestsTheNearest) {
  const struct {
    const char* given;
    const char* found;    // null: unknown
    const char* nearest;  // for an unknown one; "" when none is near
  } cases[] = {
      {"Linux26", "Linux26", nullptr},
      {"Ubuntu_64", "Ubuntu_64", nullptr},
      {"ubuntu_64", "Ubuntu_64", nullptr},
      {"WINDOWS10_64", "Windows10_64", nullptr},
      {"Linux2.6", nullptr, "Linux26"},
      {"Linux26-64", nullptr, "Linux26_64"},
      {"Ubunut_64", nullptr, "Ubuntu_64"},
      {"Debain_64", nullptr, "Debian_64"},
      {"Plan9", nullptr, ""},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    std::string listed, description;
    bool known = known_os_type(c.given, listed, description);
    if (c.found) {
      // Stops here when the id is unknown, before listed is compared.
      ASSERT_TRUE(known);
      EXPECT_EQ(listed, c.found);
      EXPECT_FALSE(description.empty());
    } else {
      EXPECT_FALSE(known);
      // "Linux2.6" is one removal from "Linux26"; "Plan9", five letters long, is allowed 5 / 3 = 1
      // slip and gets no suggestion.
      EXPECT_EQ(closest_os_type(c.given), c.nearest);
    }
  }
}

}  // namespace
