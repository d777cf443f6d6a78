// vmcarrier-check against vmcarrier: where the checker foresees how a job
// ends, running the job under the client and the VirtualBox stand-in ends it
// that way.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/e2e/scenario.h"

namespace {

TEST(CheckVerdicts, TheJobEndsAsTheCheckerSays) {
  const std::string head = "<vbox_job><memory_size_mb>64</memory_size_mb>";
  const struct {
    const char* what;
    std::string job;
    std::vector<std::string> client_args;
  } cases[] = {
      {"64-bit guest on a host without VT-x", head + "<os_name>Ubuntu_64</os_name></vbox_job>",
       {"--set", "host_info.p_features=fpu sse2"}},
      {"ISO image missing", head + "<os_name>Linux26</os_name><enable_isocontextualization/></vbox_job>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SCENARIO_SETUP setup;
    setup.job = c.job;
    setup.guest = "#!vboxsim-guest\npoweroff 0\n";
    setup.client_args = c.client_args;
    setup.deadline = 120;
    SCENARIO_RESULT r = run_scenario(setup);
    ASSERT_TRUE(r.finished_in_time) << r.log;
    ASSERT_TRUE(r.has_finish) << r.log;
    // The slot as the run left it, with the client's init data.
    const std::string report = check_report(r.slot, r.root + "/check.txt");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, std::regex("(^|\n)error: [^\n]*vmcarrier ends the job with status (-?[0-9]+)")))
        << report;
    EXPECT_EQ(r.finish.substr(0, r.finish.find('\n')), m[2].str()) << report << r.log;
    remove_scenario(r);
  }
}

}  // namespace
