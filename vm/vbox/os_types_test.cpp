#include "vm/vbox/os_types.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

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
