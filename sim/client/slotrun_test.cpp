// slotrun end to end: it plays the client for the small test application
// built on the runtime, and its record shows what crossed the channels.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/fs.h"
#include "lib/proc.h"

namespace {

// VMC_SIM_BIN_DIR is a macro the build must define as a string literal. The path ends up inside
// single quotes in a shell command, so it may hold spaces but not a single quote.
const std::string kBin = VMC_SIM_BIN_DIR;

// googletest builds a new fixture for each test, so tests can reuse names such as "slot" without
// meeting each other's files. Within one test a slot persists from one run() to the next, and
// several tests depend on that.
struct Slotrun : ::testing::Test {
  std::string dir;
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vmc_slotrun_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  // This also runs after a failed test and takes the slot with it, which is why the assertions
  // print the output files into their messages.
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string path(const char* name) const { return dir + "/" + name; }
  // An unreadable file fails the test but doesn't stop it; the caller goes on with whatever text
  // was obtained.
  std::string read(const std::string& p) {
    std::string text;
    EXPECT_EQ(read_file_string(p.c_str(), text, 0, false), 0) << p;
    return text;
  }
  // Runs slotrun with args; its exit status, its output in out and err.
  int run(const std::string& args, std::string* out = nullptr, std::string* err = nullptr) {
    std::string cmd = "'" + kBin + "/slotrun' " + args + " >'" + path("out.txt") + "' 2>'" +
                      path("err.txt") + "'";
    int ws = system(cmd.c_str());
    if (out) *out = read(path("out.txt"));
    if (err) *err = read(path("err.txt"));
    // A shell that exits with 3 gives 3 here. -1 stands for a shell that was killed or couldn't be
    // started, and can't be confused with an exit status, which lies in 0 to 255.
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }
  std::string app() const { return "'" + kBin + "/slotrun_test_app'"; }
};

// ASSERT_NE returns from this function only: the calling test is marked as failed but continues.
// The directory must already exist, and an existing file is replaced.
void put(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fputs(text.c_str(), f);
  fclose(f);
}

// EXPECT rather than ASSERT, so one run of the test reports every missing piece, each with the
// full text it was sought in.
void expect_has(const std::string& text, const std::string& piece) {
  EXPECT_NE(text.find(piece), std::string::npos) << "missing: " << piece << "\nin:\n" << text;
}

TEST_F(Slotrun, ReportTrickleUploadAndFinish) {
  // The same scenario runs once with the default shared segment and once with --mmap. The option
  // carries its own trailing space because it is joined directly to "--slot".
  for (const char* segment : {"", "--mmap "}) {
    SCOPED_TRACE(segment);
    std::string slot = path(*segment ? "slot_mmap" : "slot_sysv");
    std::string record = slot + ".json";
    ASSERT_EQ(run(std::string(segment) + "--slot '" + slot + "' --record '" + record +
                  "' --upload-delay 0.3 --timeout 120 --set user_name=tester -- " + app() +
                  " report"),
              0)
        << read(path("out.txt")) << read(path("err.txt"));
    std::string rec = read(record);
    expect_has(rec, "\"exit_status\": 0,");
    // The record is searched as raw JSON text and not parsed, so a newline in the finish file
    // appears as a backslash and an n, written "\\n" here.
    expect_has(rec, "\"finish_called\": \"0\\nall done\\nnotice\\n\"");
    expect_has(rec, "\"temporary_exit\": null");
    expect_has(rec, "\"channel\": \"app_status\", \"text\": "
                    "\"<current_cpu_time>1.500000e+00</current_cpu_time>\\n"
                    "<checkpoint_cpu_time>5.000000e-01</checkpoint_cpu_time>\\n"
                    "<fraction_done>2.500000e-01</fraction_done>\\n\"");
    // This piece has no closing quote and the next has no opening one, so other elements may stand
    // between the two in a message.
    expect_has(rec, "\"channel\": \"trickle_up\", \"text\": \"<have_new_trickle_up/>\\n");
    expect_has(rec, "<have_new_upload_file/>\\n\"");
    expect_has(rec, "\"channel\": \"viewer_address\", \"text\": "
                    "\"<web_graphics_url>http://localhost:8080</web_graphics_url>\"");
    expect_has(rec, "\"event\": \"trickle_up trickle_up_1.xml\", \"text\": "
                    "\"<variety>test_variety</variety>\\n<hello>trickle</hello>\"");
    expect_has(rec, "\"event\": \"upload result.dat\", \"text\": \"<status>0</status>\\n\"");
    expect_has(rec, "\"channel\": \"trickle_down\", \"text\": \"<upload_file_status/>\"");
    // The comparison is exact: the file in the slot has no newline at its end.
    EXPECT_EQ(read(slot + "/trickle_up_1.xml"), "<variety>test_variety</variety>\n<hello>trickle</hello>");
    expect_has(read(slot + "/init_data.xml"), "<user_name>tester</user_name>");
    // With --mmap the key must be -1; otherwise only the presence of the element is checked,
    // whatever key it holds.
    expect_has(read(slot + "/init_data.xml"), *segment ? "<shm_key>-1</shm_key>" : "<shm_key>");
    EXPECT_FALSE(path_exists((slot + "/quirn_lockfile").c_str()));
    EXPECT_EQ(path_exists((slot + "/quirn_mmap_file").c_str()), *segment != 0);
  }
}

TEST_F(Slotrun, QuitThenRestartAfterTheTemporaryExit) {
  std::string out;
  // The first run sees the quit and leaves a temporary-exit file; the second finishes with status
  // 3, which slotrun returns as its own. --max-delay 0 keeps the test from waiting between the
  // two.
  ASSERT_EQ(run("--slot '" + path("slot") + "' --record '" + path("rec.json") +
                    "' --at 0.5 quit --restart 2 --max-delay 0 --timeout 120 -- " + app() + " quit",
                &out),
            3)
      << out << read(path("err.txt"));
  std::string rec = read(path("rec.json"));
  expect_has(rec, "\"channel\": \"control_request\", \"text\": \"<quit/>\"");
  expect_has(rec, "\"temporary_exit\": \"1\\nquit seen\\n\"}");
  expect_has(rec, "\"finish_called\": \"3\\n\"");
  expect_has(rec, "\"exit_status\": 3,");
  expect_has(out, "run 1 ended");
  expect_has(out, "run 2 ended");
  // --restart 2 would have allowed a third run, so its absence shows that a finish ends the
  // restarting.
  EXPECT_EQ(out.find("run 3 ended"), std::string::npos);
}

// Each request is one the application keeps seeing until it has acted, so
// the schedule's times never race the application's polling.
TEST_F(Slotrun, ScheduledControlsNetworkRereadAndTrickleDown) {
  std::string slot = path("slot");
  FILE* f = fopen(path("down.xml").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("<trickle_down/>", f);
  fclose(f);
  // The trickle file lies outside the slot, and slotrun has to deliver it there under a numbered
  // name. The application writes what it notices to observed.txt in its slot, and the final quit
  // lets it end with status 0.
  ASSERT_EQ(run("--slot '" + slot + "' --record '" + path("rec.json") +
                    "' --at 0.3 suspend-network --at 0.5 suspend --at 1 reread_app_info"
                    " --reread-set wu_name=changed --trickle-down 1.5 '" +
                    path("down.xml") + "' --at 2 quit --timeout 120 -- " + app() + " flags"),
            0)
      << read(path("out.txt")) << read(path("err.txt"));
  std::string observed = read(slot + "/observed.txt");
  for (const char* line : {"network suspended\n", "suspended\n", "reread wu_name changed\n",
                           "trickle down trickle_down_1.xml\n", "quit\n"}) {
    expect_has(observed, line);
  }
  EXPECT_EQ(read(slot + "/trickle_down_1.xml"), "<trickle_down/>");
  std::string rec = read(path("rec.json"));
  // The network suspension is looked for in the heartbeat channel, while suspend, reread and quit
  // go through control_request. The pieces are searched independently, so their order in the
  // record isn't checked.
  for (const char* piece :
       {"\"channel\": \"control_request\", \"text\": \"<suspend/>\"",
        "\"channel\": \"control_request\", \"text\": \"<reread_app_info/>\"",
        "\"channel\": \"trickle_down\", \"text\": \"<have_trickle_down/>\"",
        "\"channel\": \"heartbeat\", \"text\": \"suspend-network\"",
        "\"channel\": \"control_request\", \"text\": \"<quit/>\""}) {
    expect_has(rec, piece);
  }
}

// The search resumes one character after each match, so overlapping matches count too: "aa" in
// "aaa" is found at 0 and at 1, giving 2.
size_t count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) n++;
  return n;
}

// The picture of a quit, a temporary exit and a restart: states and marks
// in the order they happened.
TEST_F(Slotrun, TimelineOfAQuitAndARestart) {
  std::string svg_path = path("run.svg");
  ASSERT_EQ(run("--slot '" + path("slot") + "' --timeline '" + svg_path +
                "' --at 0.5 quit --restart 1 --max-delay 1 --timeout 120 -- " + app() + " quit"),
            3)
      << read(path("out.txt")) << read(path("err.txt"));
  std::string svg = read(svg_path);
  // rfind with position 0 can only match at the very beginning, so this is a starts-with test that
  // doesn't scan the whole text.
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  // "</svg>\n" is 7 characters long. The first closing tag must be the last thing in the file,
  // which shows the picture is complete and written once.
  EXPECT_EQ(svg.find("</svg>\n"), svg.size() - 7);
  std::vector<std::string> in_order = {
      "class=\"mark\" data-kind=\"start\"", "data-kind=\"quit\"", "data-kind=\"temporary_exit\"",
      "class=\"mark\" data-kind=\"start\"", "class=\"mark\" data-kind=\"end\""};
  // Each search starts just after the beginning of the previous match. The second "start"
  // therefore has to be a later mark than the temporary exit, and can't be the first run's mark
  // found again.
  size_t at = 0;
  for (const auto& piece : in_order) {
    size_t p = svg.find(piece, at);
    ASSERT_NE(p, std::string::npos) << piece << " after " << at << "\n" << svg;
    at = p + 1;
  }
  // The wait of a second between the runs.
  EXPECT_EQ(count(svg, "class=\"band\" data-state=\"ended\""), 1u) << svg;
  expect_has(svg, "class=\"band\" data-state=\"quitting\"");
  expect_has(svg, ">exit 3</text>");
  EXPECT_FALSE(path_exists((svg_path + ".tmp").c_str()));
}

TEST_F(Slotrun, UnwritableTimelineIsReportedAndTheStatusKept) {
  std::string err;
  // The parent directories don't exist, so the picture can't be written. The program's own status
  // 5 must still come through.
  EXPECT_EQ(run("--slot '" + path("slot") + "' --timeline '" + path("no/such/dir/run.svg") +
                "' -- sh -c 'exit 5'", nullptr, &err),
            5);
  expect_has(err, "slotrun: can't write " + path("no/such/dir/run.svg"));
}

// A job is checked before it runs, as vmcarrier-check checks it: its warnings
// are shown and it runs; one with an error runs only when asked to.
TEST_F(Slotrun, TheJobIsCheckedFirst) {
  // A job that passes the check. The first case appends a misspelt element to it, so the warning
  // can only come from that element.
  const std::string good = "<os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>";
  // options ends in a space when it isn't empty, since it is placed directly before "--". told is
  // text expected on stderr, and ran says whether the program was started at all.
  struct CASE {
    const char* what;
    std::string job;
    const char* options;
    int status;
    const char* told;
    bool ran;
  } cases[] = {
      {"a misspelt element", good + "<enable_networking/>", "", 0,
       "slotrun: warning: <enable_networking>: unknown element in <vbox_job>, ignored; did you mean "
       "<enable_network>?\n",
       true},
      {"an unknown guest type", "<os_name>Linux99</os_name><memory_size_mb>64</memory_size_mb>", "", 2,
       "slotrun: the job check found errors (above, as vmcarrier-check tells them); the job is not run "
       "(--run-anyway runs it all the same)\n",
       false},
      {"an unknown guest type, run anyway", "<os_name>Linux99</os_name><memory_size_mb>64</memory_size_mb>",
       "--run-anyway ", 0, "slotrun: the job check found errors; the job runs all the same (--run-anyway)\n", true},
  };
  int n = 0;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases get slot1, slot2 and slot3, so a "ran" file left by one can't count for another.
    std::string slot = dir + "/slot" + std::to_string(++n);
    ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    put(slot + "/vbox_job.xml", "<vbox_job>" + c.job + "</vbox_job>\n");
    // The content doesn't matter here, but the file has to exist: a missing disk image is an error
    // of the job check and would hide the one under test.
    put(slot + "/vm_image.vdi", "disk");
    std::string out, err;
    // The program starts with the slot as its working directory, so "touch ran" leaves its mark
    // there.
    EXPECT_EQ(run("--slot '" + slot + "' " + c.options + "-- touch ran", &out, &err), c.status);
    expect_has(err, c.told);
    if (!c.ran) expect_has(err, "slotrun: error: <os_name>: \"Linux99\" is not a guest OS type VirtualBox knows");
    EXPECT_EQ(path_exists((slot + "/ran").c_str()), c.ran);
  }
}

// The summary of a run carries the WARNING and NOTE lines it logged, and
// the start says when the first checkpoint comes and what decides it.
TEST_F(Slotrun, TheSummaryTellsTheRunsWarningsAndTheFirstCheckpoint) {
  std::string slot = path("slot");
  ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
  // The job's 600 s is deliberately above the 30 s given with --checkpoint-period; the larger of
  // the two has to set the interval, and the message has to name where it came from.
  put(slot + "/vbox_job.xml",
      "<vbox_job><os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>"
      "<minimum_checkpoint_interval>600</minimum_checkpoint_interval></vbox_job>\n");
  put(slot + "/vm_image.vdi", "disk");
  // An earlier run's lines are not this run's.
  put(slot + "/stderr.txt", "2027-01-04 09:00:00 (6): WARNING: of an earlier run\n");
  std::string line = "2027-01-04 10:00:00 (7): ";
  // The program appends with >>, so the earlier run's line stays in the file and slotrun has to
  // tell the two apart. It logs the same NOTE twice and one WARNING; the summary drops the time
  // and process prefix and folds the repeats into "(2 times)". The script sits inside single
  // quotes, so the logged texts can't contain any.
  std::string program = "sh -c 'for i in 1 2; do echo \"" + line +
                        "NOTE: Kept shared/t to send it again at the next try.\" >>stderr.txt; done; echo \"" + line +
                        "WARNING: The guest powered off without writing its completion file.\" >>stderr.txt; "
                        "echo 0 >quirn_finish_called'";
  std::string out;
  EXPECT_EQ(run("--slot '" + slot + "' --checkpoint-period 30 -- " + program, &out), 0);
  expect_has(out, "slotrun: first checkpoint about ");
  expect_has(out, "then every 600 s: the job's minimum_checkpoint_interval, which is above the init data's "
                  "checkpoint period of 30 s (--checkpoint-period)\n");
  expect_has(out, ", finished: 0\n"
                  "slotrun:   NOTE: Kept shared/t to send it again at the next try. (2 times)\n"
                  "slotrun:   WARNING: The guest powered off without writing its completion file.\n");
  EXPECT_EQ(out.find("of an earlier run"), std::string::npos) << out;
}

TEST_F(Slotrun, BadOptionsAndUnusableSlotsGiveStatus2) {
  // Besides malformed values there is an option without its argument, a command line without a
  // program, and a slot that can't be created because /etc/passwd is a file and not a directory.
  std::vector<std::string> cases = {
      "--bogus -- true",
      "--at x suspend -- true",
      "--at 1 dance -- true",
      "--set novalue -- true",
      "--slot",
      "--timeout 5",
      "--slot /etc/passwd/slot -- true",
  };
  for (const auto& args : cases) {
    std::string err;
    EXPECT_EQ(run(args, nullptr, &err), 2) << args;
    EXPECT_EQ(err.rfind("slotrun: ", 0), 0u) << args << ": " << err;
    // The first newline must be the last character. Empty output would satisfy this too, since
    // both sides wrap to the same value, so the prefix check before it is needed as well.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  }
}

TEST_F(Slotrun, HelpDocumentsEveryOption) {
  std::string out;
  ASSERT_EQ(run("--help", &out), 0);
  // This list is kept by hand, so a new option needs an entry here to be covered.
  for (const char* opt : {"--slot", "--fresh-from", "--checkpoint-period", "--max-checkpoint-offset", "--init-data", "--set", "--reread-set", "--mmap", "--no-heartbeat",
                          "--stop-heartbeat-at", "--client-pid", "--at", "--upload-status",
                          "--upload-delay", "--trickle-down", "--record", "--timeline", "--restart", "--max-delay",
                          "--timeout", "--quiet", "--raw", "--help"}) {
    expect_has(out, opt);
  }
}

// Returns the text between the first opening tag and the first closing tag. A missing element
// gives the same empty string as an empty one.
std::string element(const std::string& xml, const std::string& name) {
  size_t a = xml.find("<" + name + ">");
  size_t b = xml.find("</" + name + ">");
  if (a == std::string::npos || b == std::string::npos) return "";
  // Steps over the tag itself: for "p_features" that is 10 characters plus the two angle brackets,
  // 12 in all.
  a += name.size() + 2;
  return xml.substr(a, b - a);
}

// The VM is named after the result: two slots must never share one, and a
// second run in the same slot must find the first run's VM.
TEST_F(Slotrun, EachSlotHasAResultNameOfItsOwn) {
  // Each call is a real run in the named slot, followed by a look at the init data it wrote.
  // EXPECT is needed because the ASSERT macros return void and can't be used in a function that
  // returns a string.
  auto result_name = [&](const std::string& slot, const std::string& more) {
    EXPECT_EQ(run("--slot '" + path(slot.c_str()) + "' " + more + " -- true"), 0);
    return element(read(path(slot.c_str()) + "/init_data.xml"), "result_name");
  };
  std::string a = result_name("a", ""), b = result_name("b", "");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("slotrun_", 0), 0u) << a;
  EXPECT_EQ(result_name("a", ""), a);
  EXPECT_EQ(result_name("c", "--set result_name=given_0"), "given_0");
  // A fresh copy of the job is a new trial: a VM the last one left
  // registered is not this one's.
  std::string job = path("job");
  ASSERT_EQ(mkdir(job.c_str(), 0755), 0);
  std::string fresh1 = result_name("d", "--fresh-from '" + job + "'");
  std::string fresh2 = result_name("d", "--fresh-from '" + job + "'");
  EXPECT_NE(fresh1, fresh2);
  // A plain run after a fresh copy keeps the name that copy was given, so the name can't depend on
  // the slot's path alone.
  EXPECT_EQ(result_name("d", ""), fresh2);
}

// The default host report names a processor with VT-x (vmx), which the
// VirtualBox stand-in's host then has; a given one is passed on as it is.
TEST_F(Slotrun, TheHostReportsProcessorIsTheStandInsHost) {
  const struct {
    const char* slot;
    const char* more;
    bool vmx;
  } cases[] = {{"a", "", true}, {"b", "--set 'host_info.p_features=fpu pae sse2'", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    // The single quotes leave the variable for the program's own shell to expand, from the
    // environment slotrun gives it. printf %s adds no newline, so flags.txt can be compared
    // exactly with the element.
    ASSERT_EQ(run("--slot '" + path(c.slot) + "' " + c.more +
                  " -- /bin/sh -c 'printf %s \"$VBOXSIM_HOST_CPU_FLAGS\" >flags.txt'"),
              0)
        << read(path("err.txt"));
    std::string reported = element(read(path(c.slot) + "/init_data.xml"), "p_features");
    // The added spaces make "vmx" match as a whole word even at either end of the list, and not as
    // part of a longer flag.
    EXPECT_EQ((" " + reported + " ").find(" vmx ") != std::string::npos, c.vmx) << reported;
    EXPECT_EQ(reported.find("hypervisor"), std::string::npos) << reported;
    EXPECT_EQ(read(path(c.slot) + "/flags.txt"), reported);
  }
}

// A run on an old slot is warned of what the old run left; a run from a
// fresh copy of the job's inputs sees none of it.
TEST_F(Slotrun, LeftoversAreWarnedOfAndAFreshCopyHasNone) {
  std::string job = path("job");
  ASSERT_EQ(mkdir(job.c_str(), 0755), 0);
  put(job + "/vbox_job.xml",
      "<vbox_job><os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb><enable_shared_directory/>"
      "<completion_trigger_file>job_done</completion_trigger_file></vbox_job>\n");
  put(job + "/vm_image.vdi", "disk");
  std::string err;
  // The program itself creates the leftovers for the next step: the completion trigger file, a
  // finish file, and a removed disk image. This run started from a fresh copy, so it must not warn
  // of anything.
  ASSERT_EQ(run("--slot '" + path("slot") + "' --fresh-from '" + job + "' -- sh -c 'mkdir shared; "
                "echo 0 >shared/job_done; echo 0 >quirn_finish_called; rm vm_image.vdi'", nullptr, &err), 0);
  EXPECT_EQ(err.find("warning"), std::string::npos) << err;
  // The missing disk image is also the job check's error.
  ASSERT_EQ(run("--slot '" + path("slot") + "' --run-anyway -- true", nullptr, &err), 0);
  expect_has(err, "slotrun: warning: quirn_finish_called: an earlier run finished with status 0;");
  expect_has(err, "slotrun: warning: vm_image.vdi: missing:");
  expect_has(err, "slotrun: warning: shared/job_done: the run finishes at once");
  // test -f succeeds only if the fresh copy brought the disk image back, so status 0 proves the
  // copy, and the empty stderr proves the leftovers are gone.
  ASSERT_EQ(run("--slot '" + path("slot") + "' --fresh-from '" + job + "' -- test -f vm_image.vdi", nullptr, &err),
            0);
  EXPECT_EQ(err, "");
  EXPECT_FALSE(path_exists((path("slot") + "/shared/job_done").c_str()));
  // A directory of someone's files is never emptied.
  EXPECT_EQ(run("--slot '" + job + "/..' --fresh-from '" + job + "' -- true", nullptr, &err), 2);
  EXPECT_TRUE(path_exists((job + "/vm_image.vdi").c_str()));
}

// vmcarrier passes VirtualBox's codes on as decimal numbers.
TEST_F(Slotrun, AVirtualBoxCodeIsShownInItsOwnForm) {
  std::string out;
  // Read as an unsigned 32-bit number, -2135228412 is 4294967296 - 2135228412 = 2159738884, or
  // 0x80bb0004. The finish file's number and the program's exit status 4 are independent, and
  // run() returns the latter.
  EXPECT_EQ(run("--slot '" + path("slot") + "' -- sh -c 'echo -2135228412 >quirn_finish_called; exit 4'", &out), 4);
  expect_has(out, ", finished: -2135228412 (VirtualBox code 0x80bb0004 VBOX_E_FILE_ERROR)\n");
  // A small negative status isn't a VirtualBox code and stays a plain number.
  EXPECT_EQ(run("--slot '" + path("slot2") + "' -- sh -c 'echo -182 >quirn_finish_called'", &out), 0);
  expect_has(out, ", finished: -182\n");
}

// The offset vmcarrier draws before its first automatic checkpoint: rand()
// seeded with its process id.
double offset_of(int pid) {
  srand(static_cast<unsigned>(pid));
  return 600.0 * (rand() / 2147483647.0);
}

TEST_F(Slotrun, FirstCheckpointWithinSeconds) {
  for (int run_no = 0; run_no < 3; run_no++) {
    SCOPED_TRACE(run_no);
    std::string slot = path(("slot" + std::to_string(run_no)).c_str());
    // Inside single quotes $$ is expanded by the program's sh, so pid.txt holds that shell's
    // process id and not the one of the shell system() starts.
    ASSERT_EQ(run("--slot '" + slot + "' --checkpoint-period 5 --max-checkpoint-offset 2 -- sh -c 'echo $$ >pid.txt'"),
              0)
        << read(path("err.txt"));
    int pid = atoi(read(slot + "/pid.txt").c_str());
    // atoi gives 0 for text without a number, which is caught here before it is used as a seed.
    ASSERT_GT(pid, 0);
    // An offset of at most 2 s out of 600 suits about one process id in 300, so three runs in a
    // row would hardly pass by chance.
    EXPECT_LE(offset_of(pid), 2);
    expect_has(read(slot + "/init_data.xml"), "<checkpoint_period>5.000000</checkpoint_period>");
  }
  EXPECT_EQ(run("--checkpoint-period soon -- true"), 2);
}

TEST_F(Slotrun, ProgramExitStatusWithoutEndFiles) {
  std::string out;
  ASSERT_EQ(run("--slot '" + path("slot") + "' --record '" + path("rec.json") + "' -- sh -c 'exit 7'", &out), 7);
  std::string rec = read(path("rec.json"));
  expect_has(rec, "\"finish_called\": null");
  expect_has(rec, "\"exit_status\": 7,");
  // An exit 0 without either file is no finish: the summary says so.
  ASSERT_EQ(run("--slot '" + path("slot2") + "' -- true", &out), 0);
  expect_has(out, "slotrun: run 1 ended after ");
  expect_has(out, ": exit status 0, no finish file and no temporary-exit file\n");
  ASSERT_EQ(run("--slot '" + path("slot3") + "' -- sh -c 'echo 0 >quirn_finish_called'", &out), 0);
  EXPECT_EQ(out.find("no finish file"), std::string::npos) << out;
}

// A QEMU job's QEMU outlives the killed program in a session of its own; the
// clean-up stops it by the slot's pid file. The program here starts such a
// process on the slot's overlay, names it in qemu.pid and stops slotrun.
TEST_F(Slotrun, TheCleanUpStopsTheQemuTheKilledProgramLeft) {
  // exec -a gives a plain sh the command name of a QEMU. It blocks on a fifo opened for both
  // reading and writing, so the read neither fails nor sees an end of file. The script waits until
  // /proc shows the new name, because before the exec the pid still belongs to a bash. Field 22 of
  // /proc/<pid>/stat is the start time, which together with the pid identifies the process even if
  // the number is reused. fake.pid is a copy for the test, as the clean-up removes qemu.pid.
  put(path("program"),
      "#!/bin/bash\n"
      "slot=$(pwd -P)\n"
      "mkfifo hold\n"
      "setsid bash -c 'exec -a qemu-system-x86_64 /bin/sh -c \"read x <> hold\" -drive "
      "\"file=$1/qemu_overlay.qcow2,format=qcow2\"' - \"$slot\" </dev/null >/dev/null 2>&1 &\n"
      "pid=$!\n"
      "until [ \"$(tr '\\0' ' ' </proc/$pid/cmdline | cut -d' ' -f1)\" = qemu-system-x86_64 ]; do sleep 0.01; done\n"
      "echo \"$pid $(cut -d' ' -f22 /proc/$pid/stat)\" >qemu.pid\n"
      "cp qemu.pid fake.pid\n"
      "kill -TERM $PPID\n"
      "read x <> hold\n");
  ASSERT_EQ(chmod(path("program").c_str(), 0755), 0);
  std::string out;
  // The exit status is ignored on purpose: slotrun is ended by the program's SIGTERM, and what
  // counts is the clean-up that follows.
  run("--slot '" + path("slot") + "' --timeout 120 -- '" + path("program") + "'", &out);
  std::string fake = read(path("slot/fake.pid"));
  int pid = 0;
  long long started = -1;
  ASSERT_EQ(sscanf(fake.c_str(), "%d %lld", &pid, &started), 2) << fake;
  expect_has(out, "slotrun:   the killed program's QEMU " + std::to_string(pid) + " was stopped\n");
  PROCESS_HANDLE h;
  hold_process(h, pid, started);
  EXPECT_TRUE(process_ended(h));
  // If the clean-up failed, the process would wait on its fifo for good, so the test ends it
  // itself.
  if (!process_ended(h)) signal_process(h, SIGKILL);
  EXPECT_FALSE(path_exists(path("slot/qemu.pid").c_str()));
}

// Off a terminal one short line per event, as the live line words them; the
// channel messages as they are only with --raw.
TEST_F(Slotrun, OffATerminalEventsInWords) {
  std::string out;
  ASSERT_EQ(run("--slot '" + path("slot") + "' --upload-delay 0.3 --timeout 120 -- " + app() + " report", &out), 0)
      << read(path("err.txt"));
  for (const char* event : {"] start\n", "] trickle sent\n", "] upload asked\n",
                            "] upload done: result.dat\n", "] end: exit 0, finished\n"}) {
    expect_has(out, event);
  }
  // None of the expected event lines contains "<", so a single one anywhere means a channel
  // message got through unworded.
  EXPECT_EQ(out.find('<'), std::string::npos) << "protocol XML in the output:\n" << out;
  EXPECT_EQ(out.find("app_status"), std::string::npos) << out;

  // The same application in a slot of its own, so the only differences are the slot and --raw.
  ASSERT_EQ(run("--slot '" + path("raw") + "' --raw --upload-delay 0.3 --timeout 120 -- " + app() + " report", &out),
            0)
      << read(path("err.txt"));
  expect_has(out, "] app_status: <current_cpu_time>1.500000e+00</current_cpu_time>");
  expect_has(out, "] trickle_up: <have_new_trickle_up/>");
}

}  // namespace
