// vmcarrier asked about itself, in a slot where a job could run: it answers
// and leaves the directory and the VirtualBox home as they were.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tests/e2e/scenario.h"
#include "vmcarrier_version.h"

extern char** environ;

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
      {"--version", "vmcarrier " VMC_VERSION "\n"},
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

struct OUTPUTS {
  int status = -1;
  std::string out, err;
};

// Runs program with one argument in an empty folder, standard output and
// error each into a file of its own there.
OUTPUTS run_program(const std::string& program, const char* arg) {
  char tmpl[] = "/tmp/vmc_program_info_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(arg), nullptr};
  OUTPUTS o;
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  o.out = text_of_file(dir + "/out");
  o.err = text_of_file(dir + "/err");
  unlink((dir + "/out").c_str());
  unlink((dir + "/err").c_str());
  rmdir(dir.c_str());
  return o;
}

// Each of the project's programs prints its version, the project's, and its
// help to standard output, and exits with 0 for both.
TEST(ProgramInformation, EveryProgramAnswersHelpAndVersion) {
  const std::string sim = VMC_SIM_BIN_DIR;
  const struct {
    std::string path;
    const char* name;
    const char* usage;  // the help's first words
  } programs[] = {
      {VMC_CARRIER, "vmcarrier", "usage: vmcarrier "},
      {VMC_CHECK, "vmcarrier-check", "usage: vmcarrier-check "},
      {sim + "/slotrun", "slotrun", "usage: slotrun "},
      {sim + "/vmcarrier-sim-clean", "vmcarrier-sim-clean", "usage: vmcarrier-sim-clean "},
  };
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    OUTPUTS version = run_program(p.path, "--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(p.name) + " " VMC_VERSION "\n");
    EXPECT_EQ(version.err, "");
    OUTPUTS help = run_program(p.path, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(p.usage, 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
  }
}

}  // namespace
