// What a scientist reads in stderr.txt after a fault: a failed upload and a
// trickle that could not be sent are named, with what was kept and why; a
// restarted job tells the client its progress from its first report and
// relays no guest line twice; a start failure's trace dump is short.
#include <sys/statvfs.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/cost.h"
#include "tests/e2e/scenario.h"

namespace {

// The record's JSON messages of a channel from time t on, as their texts.
std::vector<std::string> messages_from(const std::string& record, const std::string& channel, double t) {
  std::vector<std::string> out;
  const std::string key = "{\"time\": ";
  for (size_t at = record.find(key); at != std::string::npos; at = record.find(key, at + 1)) {
    double when = atof(record.c_str() + at + key.size());
    size_t line_end = record.find('\n', at);
    std::string line = record.substr(at, line_end - at);
    if (when < t || line.find("\"channel\": \"" + channel + "\"") == std::string::npos) continue;
    out.push_back(line);
  }
  return out;
}

// The start of run n (0-based) in the record.
double run_start(const std::string& record, int n) {
  size_t at = record.find("\"runs\": [");
  for (int i = 0; i <= n && at != std::string::npos; i++) at = record.find("{\"start\": ", at + 1);
  return at == std::string::npos ? -1 : atof(record.c_str() + at + 10);
}

E2E_COST(LogReadings, AFailedUploadIsLoggedWithItsStatus, 41);
TEST(LogReadings, AFailedUploadIsLoggedWithItsStatus) {
  SCENARIO_RUN run({.job = shared_job("<intermediate_upload_file>partial.dat</intermediate_upload_file>\n"),
                    .guest = guest_script("write shared/partial.dat data\nsleep 32\npoweroff 0\n"),
                    .client_args = words("--upload-status -161")});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.finish, "0\n");
  EXPECT_EQ(r.log_count("Reporting an intermediate file. (partial.dat)"), 1);
  // Once, though the entry is asked again every ten seconds.
  EXPECT_EQ(r.log_count("WARNING: The client could not upload an intermediate file. (partial.dat, status -161)"), 1);
  EXPECT_EQ(r.log.find("Intermediate file uploaded."), std::string::npos);
  EXPECT_TRUE(r.leftover_pids.empty());
}

// Leaves about room bytes free on the slot's filesystem, once the guest's
// trickle file is there; takes the filler away, for good, once the log says
// the trickle was kept.
struct FILL_AROUND_TRICKLE {
  long long room;
  std::shared_ptr<bool> freed = std::make_shared<bool>(false);
  void operator()(const std::string& slot) const {
    if (*freed) return;
    std::string filler = slot + "/filler";
    if (access(filler.c_str(), F_OK) == 0) {
      std::string log;
      int fd = open((slot + "/stderr.txt").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      char buf[65536];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) log.append(buf, size_t(n));
      close(fd);
      if (log.find("NOTE: Kept shared/big_trickle") != std::string::npos) *freed = unlink(filler.c_str()) == 0;
      return;
    }
    if (access((slot + "/shared/big_trickle").c_str(), F_OK) != 0) return;
    if (access((slot + "/vbox_checkpoint.xml").c_str(), F_OK) != 0) return;
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    static const std::string block(4096, 'x');
    for (;;) {
      struct statvfs v;
      if (fstatvfs(fd, &v) != 0 || (long long)v.f_bavail * (long long)v.f_frsize <= room) break;
      if (write(fd, block.data(), block.size()) <= 0) break;
    }
    close(fd);
  }
};

// The trickle (about 40 KB) does not fit in what is left of the slot, while
// the log's lines still do. The guest's file stays for the next try, which
// sends it once there is room again.
E2E_COST(LogReadings, ATrickleThatCannotBeWrittenIsKeptAndSentLater, 45);
TEST(LogReadings, ATrickleThatCannotBeWrittenIsKeptAndSentLater) {
  std::string why = slot_tmpfs_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  std::string payload(40000, 't');
  SCENARIO_RUN run({.job = shared_job("<trickle_trigger_file>big_trickle</trickle_trigger_file>\n"),
                    .guest = guest_script("write shared/big_trickle " + payload + "\nsleep 36\npoweroff 0\n"),
                    .deadline = 120,
                    .slot_tmpfs_kib = 4096,
                    .during = FILL_AROUND_TRICKLE{24 << 10}});
  SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  ASSERT_TRUE(r.slot_mounted);
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.finish, "0\n");
  EXPECT_NE(r.log.find("quirn_send_trickle_up() failed: write() failed (-103): the slot's disk is full"),
            std::string::npos);
  EXPECT_EQ(r.log_count("NOTE: Kept shared/big_trickle to send it again at the next try."), 1);
  EXPECT_EQ(r.log_count("Reporting a trickle. (big_trickle)"), 2);
  EXPECT_FALSE(r.exists("shared/big_trickle")) << "sent, it is deleted";
  // Compared whole but not printed: the payload is long.
  EXPECT_TRUE(r.file("trickle_up_1.xml") == "<variety>big_trickle</variety>\n" + payload)
      << "trickle_up_1.xml holds " << r.file("trickle_up_1.xml").size() << " bytes";
  EXPECT_TRUE(r.leftover_pids.empty());
  if (HasFailure()) unmount_slot(r);
}

// The guest's progress stands at a half when the client quits the job; the
// restarted job's first report says so instead of 0.
E2E_COST(LogReadings, TheFirstReportAfterARestartCarriesTheProgress, 28);
TEST(LogReadings, TheFirstReportAfterARestartCarriesTheProgress) {
  SCENARIO_RUN run({.job = shared_job("<fraction_done_filename>progress</fraction_done_filename>\n"
                                      "<enable_vm_savestate_usage/>\n"),
                    .guest = guest_script("write shared/progress 0.5\\n\nsleep 16\npoweroff 0\n"),
                    .client_args = words("--at 5 quit --restart 1 --max-delay 1"),
                    .deadline = 150});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.finish, "0\n");
  double second = run_start(r.record, 1);
  ASSERT_GT(second, 0) << r.record;
  std::vector<std::string> reports = messages_from(r.record, "app_status", second);
  ASSERT_FALSE(reports.empty()) << r.record;
  EXPECT_NE(reports.front().find("<fraction_done>5.000000e-01</fraction_done>"), std::string::npos)
      << reports.front();
  EXPECT_TRUE(r.leftover_pids.empty());
}

// A guest line of the first run is relayed once: the restarted job reads the
// VM log the first run left only for the VM's state.
E2E_COST(LogReadings, ARestartRelaysOnlyItsOwnGuestLines, 23);
TEST(LogReadings, ARestartRelaysOnlyItsOwnGuestLines) {
  SCENARIO_RUN run({.job = shared_job("<enable_vm_savestate_usage/>\n"),
                    .guest = guest_script("guestlog step one\nsleep 8\nguestlog step two\nsleep 2\npoweroff 0\n"),
                    .client_args = words("--at 5 quit --restart 1 --max-delay 1"),
                    .deadline = 150});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.finish, "0\n");
  EXPECT_EQ(r.log_count("Guest Log: step one"), 1);
  EXPECT_EQ(r.log_count("Guest Log: step two"), 1);
  EXPECT_TRUE(r.leftover_pids.empty());
}

// The lines of the log's section that begins with header, up to the blank
// line that ends it.
std::vector<std::string> section_lines(const std::string& log, const std::string& header) {
  std::vector<std::string> out;
  size_t at = log.find(header);
  if (at == std::string::npos) return out;
  at = log.find('\n', at);
  while (at != std::string::npos && at + 1 < log.size()) {
    size_t end = log.find('\n', at + 1);
    std::string line = log.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    if (line.empty() && !out.empty()) break;  // the section's end
    if (!line.empty()) out.push_back(line);
    at = end;
  }
  return out;
}

// A start failure copies VirtualBox's logs into the log; of the trace only
// the commands that failed and the last few, one line each.
TEST(LogReadings, AStartFailureDumpsAShortTrace) {
  SCENARIO_RUN run({.job = shared_job(""),
                    .guest = guest_script("sleep 5\npoweroff 0\n"),
                    .host_settings = "vmfault \"*\" powerup_failure VERR_PDM_DEVICE_NOT_FOUND\n"
                                     "fault startvm \"*\" 1 slow 3\n"});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.finish, "-2147467259\n");
  // The section's header as ever; inside it, what it holds, then a line for
  // each command with its start and how long it took.
  ASSERT_NE(r.log.find("\n    VM Trace Log:\n\nThe commands that failed and the last ones, each with its start and "
                       "duration (of an earlier run, the time it ended); vbox_trace.txt holds every command.\n"),
            std::string::npos);
  std::vector<std::string> trace = section_lines(r.log, "    VM Trace Log:\n\n");
  ASSERT_GE(trace.size(), 2u);
  trace.erase(trace.begin());
  EXPECT_LE(trace.size(), 25u);
  bool startvm = false;
  const std::regex timed("started \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(\\d+\\), \\d+\\.\\d s: exit -?\\d+: "
                         "VBoxManage -q .*");
  for (const std::string& line : trace) {
    EXPECT_TRUE(std::regex_match(line, timed)) << line;
    if (line.find(": exit -2147467259: VBoxManage -q startvm") == std::string::npos) continue;
    startvm = true;
    // The start that took its 3 s is told by its duration.
    std::smatch took;
    ASSERT_TRUE(std::regex_search(line, took, std::regex(", (\\d+\\.\\d) s: ")));
    EXPECT_GE(std::stod(took[1]), 3.0) << line;
  }
  EXPECT_TRUE(startvm);
  EXPECT_NE(r.file("vbox_trace.txt").find("Command: VBoxManage -q startvm"), std::string::npos);
  EXPECT_EQ(r.log.find("Could not start \n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(r.log, std::regex("\\n\\d\\d:\\d\\d:\\d\\d \\(\\d+\\): "
                                                  "called quirn_finish\\(-2147467259\\)\n")));
  EXPECT_TRUE(r.leftover_pids.empty());
}

// A creation that VirtualBox refuses ends the job; the mark that would make
// a next start redo the creation has no next start to serve.
TEST(LogReadings, AFinalEndLeavesNoUnfinishedVmMark) {
  SCENARIO_RUN run({.job = shared_job(""),
                    .guest = guest_script("sleep 5\npoweroff 0\n"),
                    .host_settings = "fault modifyvm \"*--memory*\" always code 0x80bb0004\n"});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_TRUE(r.has_finish);
  // The VM was created: the failure is in setting it up.
  EXPECT_EQ(r.log.find("Could not create VM"), std::string::npos);
  EXPECT_EQ(r.log_count("Could not finish setting up the VM, which VirtualBox created and registered.\n"), 1);
  EXPECT_FALSE(r.exists("vbox_unfinished_vm"));
  EXPECT_TRUE(r.leftover_pids.empty());
}

// The client's picture of a run whose checkpoint failed marks the failure:
// vmcarrier's temporary exit names the failed snapshot.
TEST(LogReadings, TheTimelineMarksAFailedCheckpoint) {
  SCENARIO_SETUP setup{.job = shared_job("<disable_automatic_checkpoints/>\n"),
                       .guest = guest_script("sleep 600\n"),
                       .files = {{"vbox_checkpoint.xml/keep", ""}},  // a directory: the file can't be written
                       .client_args = words("--set checkpoint_period=2 --at 20 quit")};
  char dir[] = "/tmp/vmc_timeline_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string svg_path = std::string(dir) + "/run.svg";
  setup.client_args.insert(setup.client_args.end(), {"--timeline", svg_path});
  SCENARIO_RUN run(setup);
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.temporary_exit, "300\nVM snapshot failed. Will exit and restart in 300 sec.\n");
  std::string svg;
  if (FILE* f = fopen(svg_path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) svg.append(buf, n);
    fclose(f);
  }
  EXPECT_NE(svg.find("data-kind=\"checkpoint_failed\""), std::string::npos) << svg.substr(0, 2000);
  EXPECT_TRUE(r.leftover_pids.empty());
  unlink(svg_path.c_str());
  rmdir(dir);
}

}  // namespace

// A tool that fails without a result code is told with how it ended.
TEST(LogReadings, ACodelessFailureSaysHowTheToolEnded) {
  SCENARIO_RUN run({.job = shared_job("<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n"),
                    .guest = guest_script("sleep 60\npoweroff 0\n"),
                    .host_settings = "fault snapshot \"* take *\" always silent\n",
                    .client_args = words("--checkpoint-period 2 --max-checkpoint-offset 0.9")});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.temporary_exit.substr(0, 4), "300\n");
  EXPECT_EQ(r.log_count("Error in create new snapshot for VM: -158 (VBoxManage exited with status 1 and printed no "
                        "result code)\n"),
            1);
  EXPECT_TRUE(r.leftover_pids.empty());
}
