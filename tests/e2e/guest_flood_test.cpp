// A runaway guest: floods of "Guest Log:" lines and guest files far beyond
// what they are for. Each run must keep vmcarrier's memory and the slot's
// diagnostics bounded and still end the job as it would without the flood.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/cost.h"
#include "tests/e2e/scenario.h"

namespace {

const long long kPeakRssLimitKb = 6000000 / 1024;  // 6 MB
// A sanitizer's shadow memory says nothing of the program's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kMemoryIsMeasured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const bool kMemoryIsMeasured = false;
#else
const bool kMemoryIsMeasured = true;
#endif
#else
const bool kMemoryIsMeasured = true;
#endif
const size_t kStderrLimit = 5000000;                // stderr.txt with stderr.old

const std::string kJob = "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>128</memory_size_mb>\n"
                         "<enable_shared_directory/>\n<trickle_trigger_file>report</trickle_trigger_file>\n"
                         "<completion_trigger_file>done</completion_trigger_file>\n"
                         "<fraction_done_filename>progress</fraction_done_filename>\n</vbox_job>\n";

struct FLOOD_CASE {
  const char* name;
  SCENARIO_SETUP setup;
  const char* finish;             // quirn_finish_called
  const char* last;               // a line of the job's end, in stderr.txt
  std::vector<std::string> log;   // each appears in the log (stderr.txt and stderr.old)
  std::vector<std::string> not_log;
  bool rotated;                   // stderr.old must exist
  bool trickle_sent;
  std::function<void(const SCENARIO_RESULT&)> more{};
  int cost = 0;  // seconds on two cores, when it is one of the longest (cost.h)
};

void PrintTo(const FLOOD_CASE& c, std::ostream* os) { *os << c.name; }

class GuestFlood : public ::testing::TestWithParam<FLOOD_CASE> {};

TEST_P(GuestFlood, StaysBounded) {
  const FLOOD_CASE& c = GetParam();
  SCENARIO_RESULT r = run_scenario(c.setup);
  std::string old = r.file("stderr.old");
  std::string all = old + r.log;
  SCOPED_TRACE("slot " + r.slot + "\n--- log tail:\n" + r.log.substr(r.log.size() > 4000 ? r.log.size() - 4000 : 0) +
               "\n--- client:\n" + r.client_output);
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.exit_status, atoi(c.finish));
  EXPECT_TRUE(r.has_finish);
  EXPECT_EQ(r.finish, c.finish);
  EXPECT_GT(r.peak_rss_kb, 0);
  if (kMemoryIsMeasured) {
    EXPECT_LT(r.peak_rss_kb, kPeakRssLimitKb);
  }
  EXPECT_LT(r.log.size() + old.size(), kStderrLimit) << "stderr.txt " << r.log.size() << ", stderr.old " << old.size();
  EXPECT_EQ(r.exists("stderr.old"), c.rotated);
  // The end of the job is in the current file, whole.
  EXPECT_NE(r.log.find(c.last), std::string::npos) << c.last;
  for (const std::string& line : c.log) EXPECT_NE(all.find(line), std::string::npos) << "log: " << line;
  for (const std::string& line : c.not_log) EXPECT_EQ(all.find(line), std::string::npos) << "log: " << line;
  EXPECT_EQ(r.record.find("have_new_trickle_up") != std::string::npos, c.trickle_sent);
  if (!c.trickle_sent) {
    EXPECT_FALSE(r.exists("trickle_up.xml"));
  }
  if (c.more) c.more(r);
  EXPECT_TRUE(r.leftover_pids.empty());
  printf("%s: peak RSS %lld kB, stderr.txt %zu + stderr.old %zu bytes\n", c.name, r.peak_rss_kb, r.log.size(),
         old.size());
  if (!HasFailure()) remove_scenario(r);
}

std::vector<FLOOD_CASE> cases() {
  std::vector<FLOOD_CASE> v;
  // 60,000 guest lines in a burst, two alternating so that none repeats the
  // one before: the rotation alone must hold stderr.txt near 2 MiB. The
  // burst comes once the VM is seen online, as in a job that runs a while.
  v.push_back({"GuestLogFlood",
               {.job = kJob,
                .guest = guest_script("sleep 3\nguestlog job started\nrepeat 30000\n"
                               "guestlog worker 1 of 2: event processed, queue length unchanged, nothing to report\n"
                               "guestlog worker 2 of 2: event processed, queue length unchanged, nothing to report\n"
                               "end\nsleep 5\nguestlog job ended\nsleep 1\npoweroff 0\n")},
               "0\n", "Virtual machine exited.\n",
               {"Guest Log: job ended"},
               {},
               true,
               false});
  v.back().cost = 18;
  // The same line 60,000 times is summarised.
  v.push_back({"GuestLogRepeats",
               {.job = kJob,
                .guest = guest_script("sleep 3\nrepeat 60000\nguestlog the same line again and again\nend\n"
                               "sleep 5\nguestlog job ended\nsleep 1\npoweroff 0\n")},
               "0\n", "Virtual machine exited.\n",
               {"Guest Log: the same line again and again\n", "Guest Log: ... repeated ", "Guest Log: job ended"},
               {},
               false,
               false});
  v.back().cost = 18;
  // A trickle of 40 MB (sparse, made before the start as a guest would leave
  // it) is not sent: the file is dropped as unreadable.
  v.push_back({"TrickleFarBeyondItsLimit",
               {.job = kJob,
                .guest = guest_script("sleep 25\npoweroff 0\n"),
                .files = {{"shared/report", "<result>"}},
                .sized_files = {{"shared/report", 40LL << 20}}},
               "0\n", "Virtual machine exited.\n",
               {"Reporting a trickle. (report)", "'shared/report' is 41943040 bytes",
                "ERROR: can't read trickle trigger file report"},
               {},
               false,
               false});
  v.back().cost = 34;
  // A trickle of normal size still goes through.
  v.push_back({"TrickleOfNormalSize",
               {.job = kJob, .guest = guest_script("write shared/report <result>42</result>\nsleep 15\npoweroff 0\n")},
               "0\n", "Virtual machine exited.\n",
               {"Reporting a trickle. (report)"},
               {"can't read trickle trigger file"},
               false,
               true});
  v.back().cost = 24;
  // A progress file that grew to 40 MB still gives its last line.
  v.push_back({"LongProgressFile",
               {.job = kJob,
                .guest = guest_script("sleep 3\nappend shared/progress \\n0.625\\n\nsleep 3\npoweroff 0\n"),
                .files = {{"shared/progress", "0.1\n"}},
                .sized_files = {{"shared/progress", 40LL << 20}}},
               "0\n", "Virtual machine exited.\n",
               {},
               {"more than its limit"},
               false,
               false,
               [](const SCENARIO_RESULT& r) {
                 EXPECT_NE(r.record.find("<fraction_done>6.250000e-01"), std::string::npos) << r.record;
               }});
  // A completion file with a 2 MiB message ends the job with the guest's
  // status; the message goes neither to the client nor into the log.
  std::string message;
  while (message.size() < (2 << 20)) message += "All results written, and a long story about them.\n";
  v.push_back({"CompletionMessageFarBeyondItsLimit",
               {.job = kJob, .guest = guest_script("sleep 600\n"), .files = {{"shared/done", "3\n1\n" + message}}},
               "3\n\nnotice\n", "VM Completion File Detected.\n",
               {"'shared/done' is " + std::to_string(4 + message.size()) + " bytes"},
               {"VM Completion Message"},
               false,
               false});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Runs, GuestFlood, ::testing::ValuesIn(cases()),
                         e2e_case_name<FLOOD_CASE>);

}  // namespace
