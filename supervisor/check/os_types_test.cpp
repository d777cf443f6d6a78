#include "supervisor/check/os_types.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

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
    const OS_TYPE* t = find_os_type(c.given);
    if (c.found) {
      ASSERT_NE(t, nullptr);
      EXPECT_STREQ(t->id, c.found);
    } else {
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(closest_os_type(c.given), c.nearest);
    }
  }
}

// The guest OS types real VirtualBox machines were created with, as their
// "showvminfo" shows them, are all in the list.
TEST(OsTypes, KnowsTheTypesOfRealMachines) {
  const std::filesystem::path dir = std::filesystem::path(VMC_FIXTURES_DIR) / "vbox" / "showvminfo";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no VirtualBox fixtures at " << dir;
  // Older releases left " (32-bit)" out of the descriptions.
  auto bare = [](std::string d) {
    const std::string suffix = " (32-bit)";
    if (d.size() > suffix.size() && d.compare(d.size() - suffix.size(), suffix.size(), suffix) == 0) {
      d.resize(d.size() - suffix.size());
    }
    return d;
  };
  const std::regex line("^ostype=\"([^\"]*)\"");
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::string text;
    while (std::getline(in, text)) {
      std::smatch m;
      if (!std::regex_search(text, m, line)) continue;
      ++seen;
      bool known = false;
      for (const OS_TYPE& t : virtualbox_os_types()) known = known || bare(t.description) == bare(m[1]);
      EXPECT_TRUE(known) << entry.path().filename() << ": " << m[1];
    }
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
