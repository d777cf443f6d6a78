#include "supervisor/options.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

struct OptionCase {
  std::vector<const char*> args;  // after the program name
  double trickle, nthreads, memory;
  int image;
  bool register_only;
};

const OptionCase kCases[] = {
    {{}, 0, 0, 0, 0, false},
    {{"--trickle", "3600"}, 3600, 0, 0, 0, false},
    {{"--trickle", "10", "--trickle", "20"}, 20, 0, 0, 0, false},  // later wins
    {{"--trickle"}, 0, 0, 0, 0, false},                            // no value: ignored
    {{"--nthreads", "2.5", "--memory_size_mb", "2048"}, 0, 2.5, 2048, 0, false},
    {{"--vmimage", "3", "--register_only"}, 0, 0, 0, 3, true},
    {{"junk", "--register_only", "more"}, 0, 0, 0, 0, true},
    // A value is always the next argument, even an option name; it is then
    // also taken as that option when it comes later in the order.
    {{"--trickle", "--nthreads", "4"}, 0, 4, 0, 0, false},
    {{"--nthreads", "--trickle", "5"}, 0, 0, 0, 0, false},
    {{"--vmimage", "--register_only"}, 0, 0, 0, 0, true},
    {{"--memory_size_mb", "abc"}, 0, 0, 0, 0, false},
};

TEST(ParseCommandLine, OptionTable) {
  for (const OptionCase& c : kCases) {
    std::vector<const char*> argv = {"vmcarrier"};
    std::string shown;
    for (const char* a : c.args) {
      argv.push_back(a);
      shown += std::string(a) + " ";
    }
    SCOPED_TRACE(shown);
    SUPERVISOR_STATE s;
    bool reg = false;
    parse_command_line(static_cast<int>(argv.size()), argv.data(), s, reg);
    EXPECT_EQ(s.trickle_period, c.trickle);
    EXPECT_EQ(s.nthreads, c.nthreads);
    EXPECT_EQ(s.memory_size_override, c.memory);
    EXPECT_EQ(s.vm_image_number, c.image);
    EXPECT_EQ(reg, c.register_only);
  }
}

}  // namespace
