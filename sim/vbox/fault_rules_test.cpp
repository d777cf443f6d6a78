/*
 * Checks glob matching against a table of cases, and checks that fault counts kept in a temporary
 * home carry over from one fire_fault call to the next.
 */
#include "sim/vbox/fault_rules.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "sim/vbox/host_settings.h"

namespace vboxsim {
namespace {

TEST(Glob, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*", "", true},
      {"*", "anything at all", true},
      {"/Devices/*/TransmitBytes", "/Devices/e1000#0/TransmitBytes", true},
      {"/Devices/*/TransmitBytes", "/Devices/e1000#0/ReceiveBytes", false},
      {"quirn_????", "quirn_abcd", true},
      {"quirn_????", "quirn_abc", false},
      {"*a*b*", "xxaxxbxx", true},
      {"*a*b", "xxaxxbxxc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(FaultCounting, OccurrencesAreCountedAcrossInvocations) {
  // mkdtemp fills in the X characters in place, so this has to be a writable array.
  char dir[] = "/tmp/vboxsim-faults-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  Settings s;
  std::string error;
  ASSERT_TRUE(parse_settings("fault controlvm \"* pause\" 2,3 silent\n"
                             "fault snapshot \"*take*\" from 2 code 0x80bb0007\n",
                             s, error));
  std::vector<std::string> pause = {"controlvm", "vm", "pause"}, take = {"snapshot", "vm", "take", "x"},
                           other = {"controlvm", "vm", "resume"};
  // The calls share one home, so round i is match number i + 1 for both rules: pause fires in
  // rounds two and three, take from round two on.
  std::vector<bool> pause_fired, take_fired;
  for (int i = 0; i < 4; ++i) {
    pause_fired.push_back(fire_fault(dir, s.faults, pause) != nullptr);
    take_fired.push_back(fire_fault(dir, s.faults, take) != nullptr);
    // Shares its subcommand with the pause rule but fails its pattern, so it must neither fire nor
    // raise that count.
    EXPECT_EQ(fire_fault(dir, s.faults, other), nullptr);
  }
  EXPECT_EQ(pause_fired, (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(take_fired, (std::vector<bool>{false, true, true, true}));
  std::string cmd = std::string("rm -rf ") + dir;
  ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace vboxsim
