// A job's guest OS type against VirtualBox's list: the checker and a real run
// under the client and the VirtualBox stand-in agree on how the job ends.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/e2e/cost.h"
#include "tests/e2e/scenario.h"

namespace {

E2E_COST(GuestType, TheCheckerAndARunAgree, 23);
TEST(GuestType, TheCheckerAndARunAgree) {
  const struct {
    const char* os_name;
    const char* finish;   // first line of the finish file
    const char* verdict;  // in the checker's report
  } cases[] = {
      // VBOX_E_OBJECT_NOT_FOUND (0x80BB0001) as the job's status.
      {"Linux2.6", "-2135228415",
       "error: <os_name>: \"Linux2.6\" is not a guest OS type VirtualBox knows: it refuses to create the VM, "
       "and vmcarrier ends the job with status -2135228415 (0x80BB0001); did you mean \"Linux26\""},
      // VirtualBox matches the type letter case aside.
      {"LINUX26", "0", "warning: <os_name>: VirtualBox lists this guest OS type as \"Linux26\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os_name);
    SCENARIO_SETUP setup;
    setup.job = std::string("<vbox_job><memory_size_mb>64</memory_size_mb><os_name>") + c.os_name +
                "</os_name></vbox_job>";
    setup.guest = "#!vboxsim-guest\nsleep 2\npoweroff 0\n";
    setup.deadline = 120;
    SCENARIO_RESULT r = run_scenario(setup);
    ASSERT_TRUE(r.finished_in_time) << r.log;
    ASSERT_TRUE(r.has_finish) << r.log;
    EXPECT_EQ(r.finish.substr(0, r.finish.find('\n')), c.finish) << r.log;
    const std::string report = check_report(r.slot, r.root + "/check.txt");
    EXPECT_NE(report.find(c.verdict), std::string::npos) << report;
    // The run removed the disk of a job that ended normally; only the
    // checker's word on the guest type counts here.
    std::smatch m;
    bool ends = std::regex_search(
        report, m, std::regex("(^|\n)error: <os_name>: [^\n]*vmcarrier ends the job with status (-?[0-9]+)"));
    EXPECT_EQ(ends ? m[2].str() : "0", c.finish) << report;
    remove_scenario(r);
  }
}

}  // namespace
