// The vmcarrier-check program: its argument, its output and its exit status.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Runs the built checker as a child process on small slot directories under /tmp and judges it by
// exit status and output. A test lays out the job file, disk image and leftovers it needs, calls
// run_check() and searches the captured text for a telling fragment. The status is 0 for a clean
// slot, 1 for warnings, and 2 for errors, a slot that can't be entered or wrong usage. The child
// gets this program's environment unchanged.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The status stays -1 when the program couldn't be started or was ended by a signal, so it can't
// be mistaken for an exit status.
struct RUN {
  int status = -1;
  std::string out;
};

// Runs the program with args, standard output and error into one file.
RUN run_check(const std::vector<std::string>& args, const std::string& work) {
  RUN r;
  std::string out_file = work + "/out.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the child in the order they were added, so descriptor 1 is already the file
  // when 2 is made a copy of it. Both share one file position and don't overwrite each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> all = {VMC_CHECK_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of "all", which must not change or go away before the
  // spawn; hence the loop by reference.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    // The output file is read only after the child has ended, when it is complete.
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream in(out_file);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  return r;
}

TEST(CheckProgram, ExitStatusTellsTheWorstFinding) {
  // mkdtemp writes the chosen name into this array, so it can't be a constant literal.
  char tmpl[] = "/tmp/vmc_check_prog_XXXXXX";
  const std::string work = mkdtemp(tmpl);
  // Left open on purpose: each row that uses it adds its own elements and the closing tag.
  const std::string job_head = "<vbox_job><os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb>";
  struct {
    const char* what;
    std::string job;  // none when empty
    bool disk;
    std::vector<std::string> args;  // "SLOT" stands for the slot directory
    int status;
    const char* part;
  } table[] = {
      {"clean", job_head + "</vbox_job>", true, {"SLOT"}, 0, "0 errors, 0 warnings\n"},
      {"warning", job_head + "<enable_netwrok/></vbox_job>", true, {"SLOT"}, 1, "did you mean <enable_network>?"},
      {"error", job_head + "</vbox_job>", false, {"SLOT"}, 2, "error: vm_image.vdi:"},
      // The dry run's command refused for the missing disk shows once, with its retries.
      {"retried command", job_head + "</vbox_job>", false, {"SLOT"}, 2,
       "/vm_image.vdi\"\n    (refused, and tried 6 times in all: vmcarrier retries it)\ncreation stops there"},
      {"no job file", "", true, {"SLOT"}, 2, "vbox_job.xml: can't be opened"},
      {"unknown guest type", "<vbox_job><os_name>Linux2.6</os_name><memory_size_mb>256</memory_size_mb></vbox_job>",
       true, {"SLOT"}, 2, "did you mean \"Linux26\""},
      {"no such slot", "", false, {"SLOT/absent"}, 2, "can't enter"},
      {"two slots", "", false, {"SLOT", "SLOT"}, 2, "usage: vmcarrier-check [SLOT_DIR]"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    const std::string slot = work + "/slot";
    // Each row starts from an empty slot, or the job file or image of the row before would change
    // its result.
    fs::remove_all(slot);
    fs::create_directories(slot);
    if (!c.job.empty()) std::ofstream(slot + "/vbox_job.xml") << c.job;
    if (c.disk) std::ofstream(slot + "/vm_image.vdi") << "";
    std::vector<std::string> args;
    // Works on a copy and replaces just the first four characters, so "SLOT/absent" becomes a path
    // below the slot that doesn't exist.
    for (std::string a : c.args) args.push_back(a.replace(0, 4, slot));
    RUN r = run_check(args, work);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.part), std::string::npos) << r.out;
  }
  fs::remove_all(work);
}

// The same leftovers as slotrun warns of, as warnings; the missing disk
// image keeps its one error.
TEST(CheckProgram, ReportsWhatAnEarlierRunLeft) {
  char tmpl[] = "/tmp/vmc_check_prog_XXXXXX";
  const std::string work = mkdtemp(tmpl);
  const std::string slot = work + "/slot";
  fs::create_directories(slot + "/shared");
  std::ofstream(slot + "/vbox_job.xml") << "<vbox_job><os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb>"
                                           "<enable_shared_directory/><completion_trigger_file>job_done"
                                           "</completion_trigger_file></vbox_job>";
  std::ofstream(slot + "/quirn_finish_called") << "0\n";
  // The name has to match the job's completion_trigger_file and lie in the shared directory to
  // count as a trigger that is already there.
  std::ofstream(slot + "/shared/job_done") << "0\n";
  RUN r = run_check({slot}, work);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("quirn_finish_called: left by an earlier run: an earlier run finished with status 0"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("shared/job_done: left by an earlier run: the run finishes at once"), std::string::npos)
      << r.out;
  // The image was never made, so it may be reported as missing but not as something left behind.
  EXPECT_EQ(r.out.find("vm_image.vdi: left by"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("vm_image.vdi"), std::string::npos) << r.out;
  fs::remove_all(work);
}

}  // namespace
