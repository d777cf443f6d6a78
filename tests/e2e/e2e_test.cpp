// The scenarios: vmcarrier run end to end, each in its own slot and
// VirtualBox home, one ctest test per scenario so that they run in parallel.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/cost.h"
#include "tests/e2e/scenario.h"
#include "vmcarrier_version.h"

namespace {

// Drives vmcarrier through a table of whole runs and checks how each one ends. cases() builds the
// rows, gtest makes one test of each, and Scenario hands the row's setup to run_scenario, then
// compares the SCENARIO_RESULT with the row: exit status and end files first, then log and
// commands, then the row's own function. The job file and the guest's script are plain text put
// together by job() and guest(), so a row shows both sides of the exchange. Rows do not depend on
// one another or on their order.
const char kGuestMagic[] = "#!vboxsim-guest\n";

// One step per line. A "\\n" in the C++ text reaches the script as a backslash and an n, so it
// belongs to the step's own text, while "\n" ends the step: "append shared/journal one\\n\n" is a
// single step that appends "one" and a newline.
std::string guest(const std::string& steps) { return kGuestMagic + steps; }

// The closing tag follows the elements directly, so callers end their last element with a newline
// to keep it on its own line.
std::string job(const std::string& elements) { return "<vbox_job>\n" + elements + "</vbox_job>\n"; }

// The base of most jobs. It sets no duration, network, heartbeat or trigger file, so a row using
// it alone ends through its guest, its client or a host setting; a row that needs more appends
// elements.
const std::string kSharedJob = "<os_name>Linux26</os_name>\n<memory_size_mb>128</memory_size_mb>\n"
                               "<enable_shared_directory/>\n";

// Rows fill this by position, from name to more, and leave the last two fields to their defaults.
// A new field therefore belongs at the end with a default. log, commands and not_log have the same
// type, so lists given in the wrong order still compile and merely check the wrong text.
struct E2E_CASE {
  const char* name;
  SCENARIO_SETUP setup;
  // The system keeps only the low eight bits of an exit code, so a negative code appears here
  // modulo 256 while the finish file holds it in full: -108 gives 148, -112 gives 144, -148 gives
  // 108 and -2147467259 gives 5.
  int exit_status;
  // Compared as a whole, unlike the log texts, so the newline after the code and any message lines
  // must be written out.
  const char* finish;     // quirn_finish_called, or null when there must be none
  const char* temporary;  // quirn_temporary_exit, or null when there must be none
  std::vector<std::string> log;       // each appears in the log
  std::vector<std::string> commands;  // each appears in the VBoxManage commands
  std::vector<std::string> not_log;   // none appears in the log
  // Runs after the table's own checks, for what the lists can't express, such as a command that
  // must not appear or the content of a file in the slot. An ASSERT in it leaves only this
  // function; the checks that follow in Scenario still run.
  std::function<void(const SCENARIO_RESULT&)> more;
  // A fault outside the supervisor that the scenario shows; skipped, with
  // this note, until it is mended (E2E_RUN_KNOWN_FAULTS=1 runs it anyway).
  const char* known_fault = nullptr;
  int cost = 0;  // seconds on two cores, when it is one of the longest (cost.h)
};

// gtest finds this by argument-dependent lookup when it prints the parameter. Without it gtest
// would dump the struct's raw bytes, which hold pointers and tell a reader nothing.
void PrintTo(const E2E_CASE& c, std::ostream* os) { *os << c.name; }

class E2E : public ::testing::TestWithParam<E2E_CASE> {};

// The checks are EXPECTs, so one run of a slow scenario reports every mismatch at once instead of
// stopping at the first.
TEST_P(E2E, Scenario) {
  const E2E_CASE& c = GetParam();
  // Any value of the variable counts, even an empty one, because only its presence is tested.
  // GTEST_SKIP returns from the test, so a skipped scenario costs no run.
  if (c.known_fault && !getenv("E2E_RUN_KNOWN_FAULTS")) GTEST_SKIP() << c.known_fault;
  SCENARIO_RESULT r = run_scenario(c.setup);
  // The trace is attached to each failure reported until the test returns, including those raised
  // inside the row's own function.
  SCOPED_TRACE("slot " + r.slot + "\n--- log:\n" + r.log + "\n--- client:\n" + r.client_output);
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.exit_status, c.exit_status);
  // Each end file is checked both ways: with the expected text it must exist and match, with null
  // it must be absent. A temporary exit that also wrote a finish file fails here, as does a final
  // end that left a temporary exit file.
  if (c.finish) {
    EXPECT_TRUE(r.has_finish);
    EXPECT_EQ(r.finish, c.finish);
  } else {
    EXPECT_FALSE(r.has_finish) << r.finish;
  }
  if (c.temporary) {
    EXPECT_TRUE(r.has_temporary_exit);
    EXPECT_EQ(r.temporary_exit, c.temporary);
  } else {
    EXPECT_FALSE(r.has_temporary_exit) << r.temporary_exit;
  }
  // These are substring searches over the whole log, so neither order nor number of occurrences is
  // checked. A row that cares about order joins neighbouring lines in one string, as the row for
  // unreadable init data does with "oops\nfailed to parse".
  for (const std::string& line : c.log) EXPECT_NE(r.log.find(line), std::string::npos) << "log: " << line;
  for (const std::string& line : c.not_log) EXPECT_EQ(r.log.find(line), std::string::npos) << "log: " << line;
  for (const std::string& cmd : c.commands)
    EXPECT_NE(r.commands.find(cmd), std::string::npos) << "command: " << cmd << "\n" << r.commands;
  // An empty {} in the row makes an empty std::function, which tests false here; calling it would
  // throw.
  if (c.more) c.more(r);
  EXPECT_TRUE(r.leftover_pids.empty()) << "processes left behind: " << r.leftover_pids.size();
  // Must stay last: HasFailure also counts the failures of the row's function and of the leftover
  // check, and a failed scenario keeps its slot for inspection.
  if (!HasFailure()) remove_scenario(r);
}

// Names become part of the gtest test names, so each must be unique and made of letters, digits
// and underscores. A duplicate makes gtest abort at registration, before a single scenario runs.
std::vector<E2E_CASE> cases() {
  std::vector<E2E_CASE> v;

  // The plain path: created, started, progress and heartbeat, normal end.
  v.push_back({"PlainCompletion",
               {.job = job(kSharedJob + "<fraction_done_filename>progress</fraction_done_filename>\n"
                                        "<heartbeat_filename>hb</heartbeat_filename>\n"
                                        "<minimum_heartbeat_interval>4</minimum_heartbeat_interval>\n"),
                // One heartbeat check (at 4 s, which needs the file only); the
                // guest is off before the second.
                .guest = guest("write shared/progress 0.5\\n\ntouch shared/hb\nsleep 1.5\n"
                               "write shared/progress 0.75\\n\nsleep 4\npoweroff 0\n")},
               0, "0\n", nullptr,
               {"Detected: vmcarrier " + std::to_string(VMC_VERSION_NUMBER) + " (" VMC_VERSION ")\n", "Detected: Heartbeat check (file: 'hb' every 4.000000 seconds)",
                "Reporting VM Process ID to QUIRN.", "Virtual machine exited."},
               {"createvm", "startvm", "sharedfolder add"},
               {"Premature Shutdown"},
               [](const SCENARIO_RESULT& r) {
                 // Matches the start of 0.75 in exponent form, 7.5...e-01. Since the guest first
                 // writes 0.5, this shows that the later value reached the client too.
                 EXPECT_NE(r.record.find("<fraction_done>7.5"), std::string::npos) << r.record;
                 EXPECT_TRUE(r.exists("vbox_checkpoint.xml"));
               }});

  // The guest would sleep for 600 s, so the early end comes from the file. Of its three lines, 3
  // becomes the exit status and the first line of the finish file, the message follows it, and the
  // 1 is not copied but goes with the closing "notice".
  v.push_back({"CompletionFileWithNotice",
               {.job = job(kSharedJob + "<completion_trigger_file>done</completion_trigger_file>\n"),
                .guest = guest("sleep 1\nwrite shared/done 3\\n1\\nAll results written\\n\nsleep 600\n")},
               3, "3\nAll results written\n\nnotice\n", nullptr,
               {"VM Completion File Detected.", "VM Completion Message: All results written"}, {}, {}, {}});

  // The same three-line form as the completion file, but 120 is now the delay and the process
  // itself exits with 0. The trigger file must be gone afterwards, or the next start in this slot
  // would meet the old request again.
  v.push_back({"TemporaryExitFile",
               {.job = job(kSharedJob + "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"),
                .guest = guest("sleep 1\nwrite shared/later 120\\n1\\nGuest asks for a break\\n\nsleep 600\n")},
               0, nullptr, "120\nGuest asks for a break\n\nnotice\n",
               {"VM Temporary Exit File Detected."}, {"snapshot", "poweroff"}, {}, 
               [](const SCENARIO_RESULT& r) { EXPECT_FALSE(r.exists("shared/later")); }});

  v.push_back({"QuitPowersOff",
               {.job = job(kSharedJob), .guest = guest("sleep 600\n"), .client_args = words("--at 4 quit")},
               0, nullptr, "86400\n", {}, {"controlvm", "poweroff"}, {}, {}});

  // A final end removes the VM with its folder and disk; a temporary exit
  // keeps both for the next start.
  v.push_back({"FinalEndRemovesTheVMAndItsDisk",
               {.job = job(kSharedJob), .guest = guest("sleep 2\npoweroff 0\n")},
               0, "0\n", nullptr, {"Create VM. (quirn_"}, {"unregistervm"}, {}, [](const SCENARIO_RESULT& r) {
                 // "Create VM. (" is 12 characters long, so at lands on the first letter of the
                 // VM's name, and the name runs up to the comma before the slot. The folder is
                 // named after the VM.
                 size_t at = r.log.find("Create VM. (") + 12;
                 std::string folder = r.log.substr(at, r.log.find(',', at) - at);
                 EXPECT_FALSE(r.exists(folder)) << folder;
                 EXPECT_FALSE(r.exists("vm_image.vdi"));
               }});
  // The counterpart of the row above: here the removal message must be missing, and the folder,
  // its .vbox file and the disk must all still be there.
  v.push_back({"TemporaryExitKeepsTheVMAndItsDisk",
               {.job = job(kSharedJob), .guest = guest("sleep 600\n"), .client_args = words("--at 4 quit")},
               0, nullptr, "86400\n", {"Create VM. (quirn_"}, {}, {"Removing VM from VirtualBox."},
               [](const SCENARIO_RESULT& r) {
                 size_t at = r.log.find("Create VM. (") + 12;
                 std::string folder = r.log.substr(at, r.log.find(',', at) - at);
                 EXPECT_TRUE(r.exists(folder + "/" + folder + ".vbox")) << folder;
                 EXPECT_TRUE(r.exists("vm_image.vdi"));
               }});

  // The same job, guest and timing as QuitPowersOff; only the request differs. Quit leaves a
  // temporary exit with the VM kept, abort a final 194 with the VM unregistered.
  v.push_back({"AbortEndsWith194",
               {.job = job(kSharedJob), .guest = guest("sleep 600\n"), .client_args = words("--at 4 abort")},
               194, "194\n", nullptr, {}, {"unregistervm"}, {}, {}});

  v.push_back({"LostClientIsATemporaryExit",
               {.job = job(kSharedJob), .guest = guest("sleep 600\n"),
                .client_args = words("--stop-heartbeat-at 1"), .deadline = 90, .clock_scale = 4},
               0, nullptr, "86400\n", {}, {"poweroff"}, {}, {}});

  v.push_back({"HeartbeatNeverWritten",
               {.job = job(kSharedJob + "<heartbeat_filename>hb</heartbeat_filename>\n"
                                        "<minimum_heartbeat_interval>3</minimum_heartbeat_interval>\n"),
                .guest = guest("sleep 600\n")},
               194, "194\n", nullptr, {"VM Heartbeat file specified, but missing."}, {}, {}, {}});

  // The file is touched once, so it is found but never gets newer. The two heartbeat messages
  // differ only at their end: "but missing." with its full stop does not match "but missing
  // heartbeat.", so the not_log entry tells this case from HeartbeatNeverWritten.
  v.push_back({"HeartbeatStopsAdvancing",
               {.job = job(kSharedJob + "<heartbeat_filename>hb</heartbeat_filename>\n"
                                        "<minimum_heartbeat_interval>3</minimum_heartbeat_interval>\n"),
                .guest = guest("touch shared/hb\nsleep 600\n")},
               194, "194\n", nullptr, {"VM Heartbeat file specified, but missing heartbeat."}, {"unregistervm"},
               {"but missing."}, {}});

  // The link points out of the shared directory to a file that exists. Following it would find a
  // heartbeat file, so the run must end as if there were none, and the target must keep its
  // content.
  v.push_back({"HeartbeatThroughALinkIsRefused",
               {.job = job(kSharedJob + "<heartbeat_filename>hb</heartbeat_filename>\n"
                                        "<minimum_heartbeat_interval>3</minimum_heartbeat_interval>\n"),
                .guest = guest("sleep 600\n"),
                .files = {{"elsewhere", "volunteer file"}},
                .links = {{"shared/hb", "../elsewhere"}}},
               194, "194\n", nullptr, {"Ignoring 'hb' in the shared directory: symbolic link."}, {}, {},
               [](const SCENARIO_RESULT& r) { EXPECT_EQ(r.file("elsewhere"), "volunteer file"); }});

  // The VM process is not a child of vmcarrier, so its exit code is never
  // collected: a premature end is 194.
  v.push_back({"PrematureShutdown",
               {.job = job(kSharedJob + "<job_duration>3600</job_duration>\n"),
                .guest = guest("sleep 2\npoweroff 7\n")},
               194, "194\n", nullptr, {"VM Premature Shutdown Detected."}, {}, {}, {}});

  // The guest sleeps far beyond the 4 s, so only the duration can end the run, and reaching it is
  // a success with 0. PrematureShutdown is the reverse: the guest stops long before its 3600 s and
  // the run fails.
  v.push_back({"JobDurationReached",
               {.job = job(kSharedJob + "<job_duration>4</job_duration>\n<enable_vela_dataformat/>\n"),
                .guest = guest("sleep 600\n")},
               0, "0\n", nullptr, {}, {"unregistervm"}, {"Premature"},
               [](const SCENARIO_RESULT& r) { EXPECT_EQ(r.file("output"), "Work Unit completed!\n"); }});

  // Unlike a guest that powers itself off, a crashed one leaves a VM to be stopped, hence the
  // poweroff command expected besides the premature end.
  v.push_back({"GuestCrashIsPremature",
               {.job = job(kSharedJob), .guest = guest("sleep 2\nguru\n")},
               194, "194\n", nullptr, {"VM Premature Shutdown Detected.", "Powering off VM."}, {"poweroff"},
               {}, {}});

  v.push_back({"HostOutOfMemory",
               {.job = job(kSharedJob),
                .guest = guest("log VMSetError: VERR_NO_MEMORY while allocating guest RAM\nsleep 1\npoweroff 0\n")},
               0, nullptr, "86400\nVM Hypervisor was unable to allocate enough memory.\n",
               // Whether the VM process has ended when the note is read, or is
               // still tearing down and is stopped, depends on the host's speed;
               // a VM with nothing left to stop is not stopped (unit tests).
               {"NOTE: VirtualBox has failed to allocate enough memory to continue."}, {}, {},
               {}});

  // Memory missing inside the guest is final with 205, whereas memory missing on the host, in the
  // row above, is a temporary exit that can be tried again.
  v.push_back({"GuestOutOfMemory",
               {.job = job(kSharedJob), .guest = guest("sleep 1\nlog EXIT_OUT_OF_MEMORY\nsleep 600\n")},
               205, "205\n", nullptr, {"ERROR: VM reports there is not enough memory to finish the task."},
               {"poweroff"}, {}, {}});

  // VirtualBox keeps refusing the pause or resume (the session is locked):
  // after the runner's retries, a temporary exit of 300 s.
  v.push_back({"PauseLocked",
               {.job = job(kSharedJob), .guest = guest("sleep 600\n"),
                .host_settings = "fault controlvm \"* pause\" always code 0x80bb0007\n",
                .client_args = words("--at 12 suspend"), .clock_scale = 4},
               0, nullptr, "300\nVM suspend failed. Will exit and restart in 300 sec.\n",
               {"ERROR: VM task failed to pause, rescheduling task for a later time."}, {}, {}, {}});

  // Only resume is made to fail, so the pause at 12 s goes through and the failure can come only
  // from the request at 24 s.
  v.push_back({"ResumeLocked",
               {.job = job(kSharedJob), .guest = guest("sleep 600\n"),
                .host_settings = "fault controlvm \"* resume\" always code 0x80bb0007\n",
                .client_args = words("--at 12 suspend --at 24 resume"), .clock_scale = 4},
               0, nullptr, "300\nVM resume failed. Will exit and restart in 300 sec.\n",
               {"ERROR: VM task failed to resume, rescheduling task for a later time."}, {}, {}, {}});

  // The first table of start-up.
  v.push_back({"InitializeFails",
               {.job = job(kSharedJob), .guest = guest("sleep 600\n"),
                .host_settings = "fault --version \"*\" always code 0x80004005\n"},
               5, "-2147467259\n", nullptr, {"ERROR: VM initialization failed with return code: -2147467259"}, {},
               {}, [](const SCENARIO_RESULT& r) { EXPECT_EQ(r.commands.find("createvm"), std::string::npos); }});

  v.push_back({"JobFileMissing",
               {.job = "", .guest = guest("sleep 600\n"), .files = {}},
               148, "-108\n", nullptr, {"ERROR: Cannot parse job file: -108"}, {}, {}, {}});

  // Here the file opens and its content is refused, which gives -112; -108, in the row above, is a
  // failed fopen().
  v.push_back({"JobFileWrongRoot",
               {.job = "<other/>\n", .guest = guest("sleep 600\n")},
               144, "-112\n", nullptr, {"ERROR: Cannot parse job file: -112"}, {}, {}, {}});

  // A misspelt flag is logged and skipped, and the job runs with it off.
  v.push_back({"MisspeltFlagIsSkipped",
               {.job = job(kSharedJob + "<enable_netwrok/>\n"), .guest = guest("sleep 2\npoweroff 0\n")},
               0, "0\n", nullptr, {"VBOX_JOB::parse(): unexpected text enable_netwrok/\n"},
               {"--cableconnected1 off"}, {}, [](const SCENARIO_RESULT& r) {
                 // The commands list only proves that "off" was given at some point; this rules
                 // out that the cable was also switched on.
                 EXPECT_EQ(r.commands.find("--cableconnected1 on"), std::string::npos) << r.commands;
               }});

  v.push_back({"IncompatibleVersion",
               {.job = job(kSharedJob), .guest = guest("sleep 600\n"), .host_settings = "version 4.3.0r91033\n"},
               0, nullptr, "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n",
               {"Incompatible version of VirtualBox detected. Please upgrade to a later version."}, {}, {},
               {}});

  v.push_back({"SandboxWithWindow",
               {.job = job(kSharedJob), .guest = guest("sleep 600\n"),
                .client_args = words("--set using_sandbox=1 --set vbox_window=1")},
               0, nullptr, "86400\nIncompatible configuration detected.\n", {"Invalid configuration detected."},
               {}, {}, {}});

  v.push_back({"HostinfoFails",
               {.job = job(kSharedJob), .guest = guest("sleep 600\n"),
                .host_settings = "hostinfo empty\n"},
               1, "1\n", nullptr, {"ERROR: VBoxManage list hostinfo failed"}, {}, {}, {}});

  // The checkpoint already holds 4000 s against a limit of 3600 s, so the run ends before a VM is
  // created. It is told by the exit status 197 alone, with neither end file.
  v.push_back({"DurationAlreadyUsedUp",
               {.job = job(kSharedJob + "<job_duration>3600</job_duration>\n"), .guest = guest("sleep 600\n"),
                .files = {{"vbox_checkpoint.xml",
                           "<vbox_checkpoint>\n<elapsed_time>4000</elapsed_time>\n</vbox_checkpoint>\n"}}},
               197, nullptr, nullptr, {}, {}, {}, [](const SCENARIO_RESULT& r) {
                 EXPECT_EQ(r.commands.find("createvm"), std::string::npos);
                 EXPECT_EQ(r.commands.find("startvm"), std::string::npos);
               }});

  // The start failure table.
  v.push_back({"StartLockedIsATemporaryExit",
               {.job = job(kSharedJob), .guest = guest("sleep 600\n"),
                .host_settings = "fault startvm * from 1 code 80bb0007\n", .deadline = 150,
                .clock_scale = 10},
               0, nullptr, "86400\nVM environment needs to be cleaned up.\n", {"ERROR: VM failed to start"}, {},
               {}, {}});

  // A 64-bit guest on a host whose processor shows no vmx or svm: the -178
  // row, a final -148 without cleanup; the same job runs where the host has
  // the extensions.
  v.push_back({"NoHardwareAccelerationForA64BitGuest",
               {.job = job("<os_name>Linux26_64</os_name>\n<memory_size_mb>128</memory_size_mb>\n"),
                .guest = guest("sleep 2\npoweroff 0\n"),
                .client_args = {"--set", "host_info.p_features=fpu pae sse2"}},
               108, "-148\n", nullptr,
               {"Hardware acceleration CPU extensions not detected.", "ERROR: VM failed to start",
                "This is a setting of this computer, not a fault of the job:", "ERR_CPU_VM_EXTENSIONS_DISABLED"},
               {"createvm"}, {"Please report this issue to the project"}, [](const SCENARIO_RESULT& r) {
                 EXPECT_EQ(r.commands.find("startvm"), std::string::npos);
               }});
  // The setup differs from the row above only by vmx among the processor features, so that flag
  // alone decides between starting and the final -148.
  v.push_back({"HardwareAccelerationFor64BitGuest",
               {.job = job("<os_name>Linux26_64</os_name>\n<memory_size_mb>128</memory_size_mb>\n"),
                .guest = guest("sleep 2\npoweroff 0\n"),
                .client_args = {"--set", "host_info.p_features=fpu pae vmx sse2"}},
               0, "0\n", nullptr, {"Virtual machine exited."}, {"startvm"}, {"not detected"}, {}});

  // The VM is created but never started, and the run then ends through the start failure path with
  // -108.
  v.push_back({"RegisterOnly",
               {.job = job(kSharedJob), .guest = guest("sleep 600\n"), .program_args = {"--register_only"}},
               148, "-108\n", nullptr, {"ERROR: VM failed to start"}, {"createvm"}, {}, [](const SCENARIO_RESULT& r) {
                 EXPECT_EQ(r.commands.find("startvm"), std::string::npos);
               }});

  // startvm itself fails: the last row of the start failure table.
  v.push_back({"PowerUpFailureIsFinal",
               {.job = job(kSharedJob), .guest = guest("sleep 600\n"),
                .host_settings = "vmfault * powerup_failure VERR_PDM_DEVICE_NOT_FOUND\n"},
               5, "-2147467259\n", nullptr, {"ERROR: VM failed to start"}, {"unregistervm"}, {}, {}});
  // ... unless its words name acceleration disabled in the BIOS: that is the
  // host's, told as when the VM's log shows it later.
  v.push_back({"PowerUpRefusedForAccelerationDisabled",
               {.job = job(kSharedJob), .guest = guest("sleep 600\n"),
                .host_settings = "vmfault * powerup_failure VERR_VMX_MSR_VMX_DISABLED\n"},
               108, "-148\n", nullptr, {"ERROR: VM failed to start", "disabled in the computer's BIOS."},
               {"unregistervm"}, {}, {}});

  // The late failure table (a VM not online after 300 s) is covered by the
  // supervisor's unit tests through the clock seam; its last row, a VM held
  // in 'starting', also end to end in vm_state_test.cpp.

  // Client requests while running.
  // Suspended from 3 s to 10 s: the VM is paused and resumed, and no status
  // goes to the client while it is suspended (the window leaves a margin for
  // an iteration under way when the request came).
  v.push_back({"SuspendAndResume",
               {.job = job(kSharedJob), .guest = guest("sleep 12\npoweroff 0\n"),
                .client_args = words("--at 3 suspend --at 10 resume")},
               0, "0\n", nullptr, {}, {"pause", "resume"}, {}, [](const SCENARIO_RESULT& r) {
                 std::vector<double> times = message_times(r.record, "app_status");
                 // times.back() below is undefined on an empty vector, so this has to stop the
                 // function rather than only report.
                 ASSERT_FALSE(times.empty());
                 for (double t : times) EXPECT_FALSE(t > 6 && t < 10) << "status at " << t;
                 // Without this, a client that got no status at all after the suspension would
                 // pass the loop above.
                 EXPECT_GT(times.back(), 10);
               }});
  // back() is the row just pushed, so the cost has to be set before the next push_back.
  v.back().cost = 28;

  // The limit of 5000 bytes per second is cut to whole kilobytes: 5000 / 1024 is 4.88, hence 4KB
  // in the log and 4K in the command. The processor cap starts at 100 and changes to 50 only once
  // the client sends its new preferences at 3 s.
  v.push_back({"PreferenceChangeThrottles",
               {.job = job(kSharedJob + "<enable_network/>\n"), .guest = guest("sleep 10\npoweroff 0\n"),
                .client_args = words("--set global_preferences.max_bytes_sec_down=5000 --set checkpoint_period=900 "
                                     "--at 3 reread_app_info --reread-set global_preferences.cpu_usage_limit=50")},
               0, "0\n", nullptr, {"Preference change detected", "Setting CPU throttle for VM. (100%)",
                                  "Setting CPU throttle for VM. (50%)", "Setting network throttle for VM. (4KB)",
                                  "Setting checkpoint interval to 900 seconds."},
               {"cpuexecutioncap 100", "cpuexecutioncap 50", "--limit 4K"}, {}, {}});
  v.back().cost = 19;

  v.push_back({"NetworkSuspension",
               {.job = job(kSharedJob + "<enable_network/>\n"), .guest = guest("sleep 14\npoweroff 0\n"),
                .client_args = words("--at 2 suspend-network --at 5 resume-network")},
               0, "0\n", nullptr, {"Disabling network access for VM.", "Enabling network access for VM."}, {}, {},
               {}});
  v.back().cost = 23;

  // Without automatic checkpoints every checkpoint the client asks for
  // writes the checkpoint file, and the VM is never snapshotted.
  v.push_back({"CheckpointsWithoutSnapshots",
               {.job = job(kSharedJob + "<disable_automatic_checkpoints/>\n"),
                .guest = guest("sleep 10\npoweroff 0\n"), .client_args = words("--set checkpoint_period=2")},
               0, "0\n", nullptr, {}, {}, {"Feature: Checkpoint interval offset"}, [](const SCENARIO_RESULT& r) {
                 EXPECT_EQ(r.commands.find("\" take"), std::string::npos) << r.commands;
                 std::string cp = r.file("vbox_checkpoint.xml");
                 // A file still showing zero was written before the VM had run for any time; the
                 // checkpoints asked for every 2 s must have replaced it.
                 EXPECT_EQ(cp.find("<elapsed_time>0.000000</elapsed_time>"), std::string::npos) << cp;
               }});
  v.back().cost = 19;

  // Guest exchange.
  v.push_back({"TrickleAndUpload",
               {.job = job(kSharedJob + "<trickle_trigger_file>msg</trickle_trigger_file>\n"
                                        "<intermediate_upload_file>part.dat</intermediate_upload_file>\n"),
                .guest = guest("write shared/msg <result>42</result>\nwrite shared/part.dat data\nsleep 40\n"
                               "poweroff 0\n"),
                .clock_scale = 4},
               0, "0\n", nullptr,
               {"Reporting a trickle. (msg)", "Reporting an intermediate file. (part.dat)",
                "Intermediate file uploaded. (part.dat)"},
               {}, {}, [](const SCENARIO_RESULT& r) {
                 // The trigger file must be used up, while the record shows that the client was
                 // told of both the trickle and the upload.
                 EXPECT_FALSE(r.exists("shared/msg"));
                 EXPECT_NE(r.record.find("have_new_trickle_up"), std::string::npos);
                 EXPECT_NE(r.record.find("have_new_upload_file"), std::string::npos);
               }});

  v.push_back({"FloppyInitDataFile",
               {.job = job(kSharedJob + "<enable_floppyio/>\n"),
                .guest = guest("sleep 5\nfloppy_read shared/got\nsleep 1\npoweroff 0\n")},
               0, "0\n", nullptr, {}, {}, {}, [](const SCENARIO_RESULT& r) {
                 EXPECT_NE(r.file("shared/got").find("<app_init_data>"), std::string::npos) << r.file("shared/got");
               }});

  v.push_back({"FloppyEnvironmentLines",
               {.job = job(kSharedJob + "<enable_floppyio/>\n<enable_vela_dataformat/>\n"),
                .guest = guest("sleep 5\nfloppy_read shared/got\nsleep 1\npoweroff 0\n"),
                .client_args = words("--set user_name=alice --set userid=12")},
               0, "0\n", nullptr, {}, {}, {}, [](const SCENARIO_RESULT& r) {
                 std::string got = r.file("shared/got");
                 // rfind with position 0 matches only at the start, so the user name and then the
                 // authenticator must be the first two lines; the user id may stand anywhere after
                 // them.
                 EXPECT_EQ(got.rfind("QUIRN_USERNAME=alice\nQUIRN_AUTHENTICATOR=", 0), 0u) << got;
                 EXPECT_NE(got.find("QUIRN_USERID=12\n"), std::string::npos) << got;
               }});

  v.push_back({"WebApplicationAndRemoteDesktop",
               {.job = job(kSharedJob + "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n<enable_remotedesktop/>\n"),
                .guest = guest("sleep 6\npoweroff 0\n"), .host_settings = "version 6.1.50r161033\nextpack oracle\n"},
               0, "0\n", nullptr,
               {"Detected: Web Application Enabled (http://localhost:", "Detected: Remote Desktop Enabled (localhost:"},
               {}, {}, [](const SCENARIO_RESULT& r) {
                 EXPECT_NE(r.record.find("<web_graphics_url>http://localhost:"), std::string::npos);
                 EXPECT_NE(r.record.find("<remote_desktop_addr>localhost:"), std::string::npos);
                 EXPECT_NE(r.file("vbox_webapi.xml").find("<host_port>"), std::string::npos);
                 EXPECT_NE(r.file("vbox_remote_desktop.xml").find("<host_port>"), std::string::npos);
                 // The check for <host_port> above would also pass with port 0, which no browser
                 // could open, so that value is excluded here.
                 EXPECT_EQ(r.file("vbox_webapi.xml").find("<host_port>0<"), std::string::npos);
               }});

  // The default image's guest sleeps for 600 s and the second image's for 8 s, so a normal end
  // shows that --vmimage 2 took effect. That image is written as given, without guest(), so it
  // needs the magic line itself. The 200 MB must win over the job's 128.
  v.push_back({"CommandLineOptions",
               {.job = job(kSharedJob), .guest = guest("sleep 600\n"),
                .files = {{"vm_image_2.vdi", std::string(kGuestMagic) + "sleep 8\npoweroff 0\n"}},
                .program_args = words("--nthreads 2 --memory_size_mb 200 --vmimage 2 --trickle 2")},
               0, "0\n", nullptr, {"Feature: Enabling trickle-ups (Interval: 2.000000)", "Status Report: Trickle-Up Event."},
               {"--cpus 2", "--memory 200", "vm_image_2.vdi"}, {}, {}});

  v.push_back({"Standalone",
               {.job = job(kSharedJob), .guest = guest("sleep 2\npoweroff 0\n"), .with_client = false},
               0, "0\n", nullptr, {"Detected: Headless Mode Disabled"}, {"quirn_standalone"}, {}, {}});

  // Init data that can't be read: each of the reader's messages in its own
  // form (the local time, or none), then the run without a client.
  v.push_back({"UnreadableInitDataIsToldAndRunsStandalone",
               {.job = job(kSharedJob), .guest = guest("sleep 2\npoweroff 0\n"),
                .files = {{"init_data.xml",
                           "<app_init_data>oops<slot>4</slot><host_info><coprocs><coproc></coproc></coprocs>"
                           "</host_info>"}},
                .with_client = false},
               0, "0\n", nullptr,
               {": unexpected text in init_data.xml: oops\nfailed to parse <coproc>: -112\n",
                ": parse_init_data_file: no end tag\n", " Can't parse init data file - running in standalone mode\n",
                "Create VM. (quirn_standalone, slot#4)"},
               {}, {}, {}});

  // A checkpoint taken at quit and restored by the next run: the guest
  // continues where it was, so every step happens exactly once.
  v.push_back({"RestartFromCheckpoint",
               {.job = job(kSharedJob + "<enable_vm_savestate_usage/>\n"),
                .guest = guest("append shared/journal one\\n\nsleep 3\nappend shared/journal two\\n\nsleep 6\n"
                               "append shared/journal three\\n\nsleep 1\npoweroff 0\n"),
                .client_args = words("--at 6 quit --restart 1 --max-delay 1"), .deadline = 150},
               0, "0\n", nullptr, {}, {"snapshot", "savestate"}, {}, [](const SCENARIO_RESULT& r) {
                 // The quit at 6 s falls into the guest's second sleep, after "two" and before
                 // "three". A guest that started afresh would write "one" and "two" again, and one
                 // whose state was lost would never reach "three" in this form.
                 EXPECT_EQ(r.file("shared/journal"), "one\ntwo\nthree\n");
                 // The slot ends with the second run's finish file, so the first run's temporary
                 // exit can only be seen in the client's record, where its newline is escaped.
                 EXPECT_NE(r.record.find("\"temporary_exit\": \"86400\\n\""), std::string::npos) << r.record;
                 EXPECT_NE(r.file("vbox_checkpoint.xml").find("<cpu_time>"), std::string::npos);
               }});
  v.back().cost = 22;
  return v;
}

// e2e_case_name gives each test its row's name instead of an index, so adding a row does not
// rename the others, and it records the row's cost on the way.
INSTANTIATE_TEST_SUITE_P(Table, E2E, ::testing::ValuesIn(cases()),
                         e2e_case_name<E2E_CASE>);

}  // namespace
