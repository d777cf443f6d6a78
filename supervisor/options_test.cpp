#include "supervisor/options.h"

#include <cstdlib>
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

// Only a first "--help" or "--version" asks about the program; every other
// command line is a job's, left to parse_command_line as before.
TEST(ProgramInformation, OnlyAFirstHelpOrVersionIsAnswered) {
  const struct {
    std::vector<const char*> args;
    const char* printed;  // the start of what is printed; null: nothing
  } cases[] = {
      {{"--help"}, "usage: vmcarrier [--trickle SECONDS]"},
      {{"--version"}, "vmcarrier 1.2.3\n"},
      {{"--help", "--register_only"}, "usage: vmcarrier"},
      {{}, nullptr},
      {{"--register_only", "--help"}, nullptr},
      {{"--trickle", "--version"}, nullptr},
      {{"-h"}, nullptr},
      {{"--helpme"}, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"vmcarrier"};
    std::string shown;
    for (const char* a : c.args) {
      argv.push_back(a);
      shown += std::string(a) + " ";
    }
    SCOPED_TRACE(shown);
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    bool answered = print_program_information(static_cast<int>(argv.size()), argv.data(), "1.2.3", out);
    fclose(out);
    std::string text(buf, len);
    free(buf);
    EXPECT_EQ(answered, c.printed != nullptr);
    if (c.printed) {
      EXPECT_EQ(text.rfind(c.printed, 0), 0u) << text;
    } else {
      EXPECT_EQ(text, "");
    }
  }
}

}  // namespace
