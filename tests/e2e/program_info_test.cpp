// vmcarrier asked about itself, in a slot where a job could run: it answers
// and leaves the directory and the VirtualBox home as they were.
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/e2e/scenario.h"

namespace {

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

TEST(ProgramInformation, HelpAndVersionStartNoJob) {
  const struct {
    const char* option;
    const char* printed;
  } cases[] = {
      {"--help", "usage: vmcarrier [--trickle SECONDS]"},
      {"--version", "vmcarrier 26205\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    SCENARIO_SETUP setup;
    setup.job = "<vbox_job><os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb></vbox_job>\n";
    setup.guest = "#!vboxsim-guest\npoweroff 0\n";
    setup.with_client = false;
    setup.program_args = {c.option};
    setup.deadline = 60;
    SCENARIO_RESULT r = run_scenario(setup);
    ASSERT_TRUE(r.finished_in_time);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.client_output.rfind(c.printed, 0), 0u) << r.client_output;
    // No lock file, no log redirection, no VM: only what the slot held.
    EXPECT_EQ(names_in(r.slot), (std::set<std::string>{"vbox_job.xml", "vm_image.vdi"}));
    EXPECT_TRUE(names_in(r.home).empty());
    remove_scenario(r);
  }
}

}  // namespace
