/*
 * Tests the record readers and writers through real temporary files. For a read, a test puts XML
 * text into a Doc, whose reader has already consumed the first tag, calls parse and compares the
 * result code and the fields. For a writer, written() captures the output, a second record reads
 * it back, and writing that record again must give the same text. The last tests feed truncated,
 * oversized, deeply nested and malformed input and check that a read ends with the expected code.
 * Tests in which a mod_time is read or written install a fake clock first, because the reader
 * compares that value with the current time.
 */
#include "lib/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/fake_clock.h"
#include "lib/testing/temp_dir.h"

namespace {

// A document in a temporary file with a reader that has consumed its first
// tag, as the init data reader hands it to a record read.
struct Doc {
  FILE* file;
  TEXT_STREAM stream;
  // Members are constructed in declaration order, so the stream already exists when the reader
  // receives its address.
  XML_READER reader{&stream};

  // The file must be attached before next_tag, which reads from it. The result of next_tag is
  // ignored, so a text without any tag is accepted here and shows up as a failing parse instead.
  explicit Doc(const std::string& text) : file(tmpfile_holding(text)) {
    stream.attach_file(file);
    reader.next_tag();
  }
  // The Doc owns the file. The destructor body runs before the members are destroyed, so the file
  // is closed while the stream and the reader still exist.
  ~Doc() { fclose(file); }
  // A copy would close the same file a second time, and its reader would still point at the stream
  // of the original.
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
};

// What a writer printed.
template <class W>
std::string written(W write) {
  // Hands the writer a stream on a temporary file and reads that file back. The text has to be
  // taken before fclose, because closing a tmpfile deletes it.
  FILE* f = tmpfile();
  TEXT_STREAM out;
  out.attach_file(f);
  write(out);
  std::string text = whole_stream(f);
  fclose(f);
  return text;
}

// Supplies only the enclosing element; the record is passed on as the caller left it, so tests can
// plant old values and see what parse does with them. The default venue is the empty string, which
// differs from "home" and "work" but would match a venue whose name attribute is empty.
int parse_prefs(const std::string& body, GLOBAL_PREFS& p, const char* venue = "") {
  Doc d("<global_preferences>" + body + "</global_preferences>");
  return p.parse(d.reader, venue);
}

// For tests that look at what the read reports as dropped; the caller owns the sink and can
// inspect it after the Doc is gone.
int parse_host(const std::string& body, HOST_INFO& h, READER_SINK& sink) {
  Doc d("<host_info>" + body + "</host_info>");
  return h.parse(d.reader, sink);
}

// For tests that do not look at the reports: they go into a local sink that ends with the call.
int parse_host(const std::string& body, HOST_INFO& h) {
  READER_MESSAGES dropped;
  return parse_host(body, h, dropped);
}

// --- GLOBAL_PREFS ------------------------------------------------------------

TEST(GlobalPrefs, ResetGivesTheDefaults) {
  GLOBAL_PREFS p;
  // The constructor has already reset the record, so a plain value and a weekday window are
  // changed first; otherwise the checks would pass even if reset did nothing.
  p.cpu_usage_limit = 3;
  p.cpu_times.week[2] = DAY_WINDOW{true, 1, 2};
  p.reset();
  EXPECT_EQ(p.battery_charge_min_pct, 90);
  EXPECT_EQ(p.battery_max_temperature, 40);
  EXPECT_TRUE(p.run_if_user_active);
  EXPECT_TRUE(p.confirm_before_connecting);
  EXPECT_FALSE(p.network_wifi_only);
  EXPECT_EQ(p.idle_time_to_run, 3);
  EXPECT_EQ(p.suspend_if_no_recent_input, 60);
  EXPECT_EQ(p.suspend_cpu_usage, 25);
  EXPECT_EQ(p.niu_suspend_cpu_usage, 50);
  EXPECT_EQ(p.work_buf_min_days, 0.1);
  EXPECT_EQ(p.work_buf_additional_days, 0.5);
  EXPECT_EQ(p.max_ncpus_pct, 0);
  EXPECT_EQ(p.niu_max_ncpus_pct, 100);
  EXPECT_EQ(p.disk_interval, 60);
  EXPECT_EQ(p.cpu_scheduling_period_minutes, 60);
  EXPECT_EQ(p.disk_max_used_pct, 90);
  EXPECT_EQ(p.disk_min_free_gb, 0.1);
  EXPECT_EQ(p.vm_max_used_pct, 0.75);
  EXPECT_EQ(p.ram_max_used_busy_pct, 0.5);
  EXPECT_EQ(p.ram_max_used_idle_pct, 0.9);
  EXPECT_EQ(p.cpu_usage_limit, 100);
  EXPECT_EQ(p.niu_cpu_usage_limit, 100);
  EXPECT_EQ(p.max_bytes_sec_up, 0);
  EXPECT_EQ(p.max_bytes_sec_down, 0);
  EXPECT_EQ(p.daily_xfer_limit_mb, 0);
  EXPECT_FALSE(p.cpu_times.week[2].present);
}

TEST(GlobalPrefs, AnEmptyElementReadsTheFlagsAsFalseButWifiOnly) {
  GLOBAL_PREFS p;
  // Left-over source values that the read has to clear, although the element contains nothing that
  // would overwrite them.
  strcpy(p.source_project, "old");
  p.host_specific = true;
  ASSERT_EQ(parse_prefs("", p), 0);
  EXPECT_FALSE(p.run_if_user_active);
  EXPECT_FALSE(p.confirm_before_connecting);
  EXPECT_FALSE(p.run_on_batteries);
  EXPECT_FALSE(p.leave_apps_in_memory);
  EXPECT_FALSE(p.dont_verify_images);
  EXPECT_FALSE(p.hangup_if_dialed);
  EXPECT_TRUE(p.network_wifi_only);
  EXPECT_STREQ(p.source_project, "");
  EXPECT_FALSE(p.host_specific);
  EXPECT_EQ(p.cpu_usage_limit, 100);
  EXPECT_EQ(p.niu_cpu_usage_limit, 100);
  // After reset this field is 100. A read that finds no element for it copies max_ncpus_pct, whose
  // default is 0.
  EXPECT_EQ(p.niu_max_ncpus_pct, 0);  // takes max_ncpus_pct when absent
  // The same dependency: reset gives 50, but without its own element the field follows
  // suspend_cpu_usage, which defaults to 25.
  EXPECT_EQ(p.niu_suspend_cpu_usage, 25);
}

// One element to read and one field to look at. The field need not belong to the tag, which lets a
// row check a value that is derived from another element.
struct PrefsCase {
  const char* tag;
  const char* content;
  // Returns double for every row, so the int fields are converted by their accessors and one
  // comparison serves the whole table.
  std::function<double(const GLOBAL_PREFS&)> field;
  double expected;
};

TEST(GlobalPrefs, EachRuleOfTheTable) {
  auto cpu = [](const GLOBAL_PREFS& p) { return p.cpu_usage_limit; };
  auto niu_cpu = [](const GLOBAL_PREFS& p) { return p.niu_cpu_usage_limit; };
  auto up = [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_up; };
  auto down = [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_down; };
  auto xfer = [](const GLOBAL_PREFS& p) { return p.daily_xfer_limit_mb; };
  auto xfer_days = [](const GLOBAL_PREFS& p) { return double(p.daily_xfer_period_days); };
  auto ncpus = [](const GLOBAL_PREFS& p) { return p.max_ncpus_pct; };
  auto niu_ncpus = [](const GLOBAL_PREFS& p) { return p.niu_max_ncpus_pct; };
  // The usage limits accept values above 0 and up to 100; 0, 150 and -3 all give 100, while 0.5
  // stays. Text that is no number, and 1e999, which overflows a double, leave the default.
  // Negative rates, transfer limits and buffer days become 0, and a scheduling period of 0 becomes
  // 60. The memory percentages are divided by 100, so 50 gives 0.5, but a busy limit of 0 gives 1.
  // A niu_ value without its own element follows its counterpart, as in the row that reads
  // cpu_usage_limit 50 and expects niu_cpu 50.
  const PrefsCase cases[] = {
      {"cpu_usage_limit", "50", cpu, 50},
      {"cpu_usage_limit", "50", niu_cpu, 50},
      {"cpu_usage_limit", "100", cpu, 100},
      {"cpu_usage_limit", "0", cpu, 100},
      {"cpu_usage_limit", "150", cpu, 100},
      {"cpu_usage_limit", "-3", cpu, 100},
      {"cpu_usage_limit", "0.5", cpu, 0.5},
      {"cpu_usage_limit", "abc", cpu, 100},
      {"cpu_usage_limit", "1e999", cpu, 100},
      {"niu_cpu_usage_limit", "0", niu_cpu, 100},
      {"niu_cpu_usage_limit", "101", niu_cpu, 100},
      {"niu_cpu_usage_limit", "40", niu_cpu, 40},
      {"max_bytes_sec_up", "-5", up, 0},
      {"max_bytes_sec_up", "125000", up, 125000},
      {"max_bytes_sec_down", "-1", down, 0},
      {"max_bytes_sec_down", "2048.5", down, 2048.5},
      {"daily_xfer_limit_mb", "-1", xfer, 0},
      {"daily_xfer_limit_mb", "0", xfer, 0},
      {"daily_xfer_limit_mb", "500", xfer, 500},
      {"daily_xfer_period_days", "-2", xfer_days, 0},
      {"daily_xfer_period_days", "7", xfer_days, 7},
      {"max_ncpus_pct", "150", ncpus, 100},
      {"max_ncpus_pct", "-5", ncpus, 0},
      {"max_ncpus_pct", "60", niu_ncpus, 60},
      {"niu_max_ncpus_pct", "0", niu_ncpus, 100},
      {"niu_max_ncpus_pct", "120", niu_ncpus, 100},
      {"niu_max_ncpus_pct", "30", niu_ncpus, 30},
      {"work_buf_min_days", "-1", [](const GLOBAL_PREFS& p) { return p.work_buf_min_days; }, 0},
      {"work_buf_additional_days", "-1",
       [](const GLOBAL_PREFS& p) { return p.work_buf_additional_days; }, 0},
      {"max_cpus", "-2", [](const GLOBAL_PREFS& p) { return double(p.max_cpus); }, 0},
      {"max_cpus", "6", [](const GLOBAL_PREFS& p) { return double(p.max_cpus); }, 6},
      {"disk_interval", "-1", [](const GLOBAL_PREFS& p) { return p.disk_interval; }, 0},
      {"cpu_scheduling_period_minutes", "0",
       [](const GLOBAL_PREFS& p) { return p.cpu_scheduling_period_minutes; }, 60},
      {"cpu_scheduling_period_minutes", "30",
       [](const GLOBAL_PREFS& p) { return p.cpu_scheduling_period_minutes; }, 30},
      {"vm_max_used_pct", "50", [](const GLOBAL_PREFS& p) { return p.vm_max_used_pct; }, 0.5},
      {"ram_max_used_busy_pct", "0",
       [](const GLOBAL_PREFS& p) { return p.ram_max_used_busy_pct; }, 1},
      {"ram_max_used_idle_pct", "80",
       [](const GLOBAL_PREFS& p) { return p.ram_max_used_idle_pct; }, 0.8},
      {"suspend_cpu_usage", "30",
       [](const GLOBAL_PREFS& p) { return p.niu_suspend_cpu_usage; }, 30},
      {"idle_time_to_run", "7", [](const GLOBAL_PREFS& p) { return p.idle_time_to_run; }, 7},
      {"start_hour", "8", [](const GLOBAL_PREFS& p) { return p.cpu_times.start_hour; }, 8},
      {"net_end_hour", "23", [](const GLOBAL_PREFS& p) { return p.net_times.end_hour; }, 23},
      {"battery_max_temperature", "45",
       [](const GLOBAL_PREFS& p) { return p.battery_max_temperature; }, 45},
  };
  for (const PrefsCase& c : cases) {
    GLOBAL_PREFS p;
    // For the row max_cpus with content 6 this builds <max_cpus>6</max_cpus>. The body is also
    // attached to both checks, since a failure message would otherwise not tell which row it came
    // from.
    std::string body = std::string("<") + c.tag + ">" + c.content + "</" + c.tag + ">";
    ASSERT_EQ(parse_prefs(body, p), 0) << body;
    // Allows a few units in the last place, because a percentage divided by 100 need not be the
    // same double as the literal in the table.
    EXPECT_DOUBLE_EQ(c.field(p), c.expected) << body;
  }
}

TEST(GlobalPrefs, ModTimeInTheFutureBecomesNow) {
  // Has to be in place before the read, which compares mod_time with the current time. With now at
  // 1700000000, the value 1800000000 lies ahead and is replaced by now, while 1600000000 lies
  // behind and is kept.
  SCOPED_FAKE_CLOCK clock(1700000000.0);
  GLOBAL_PREFS p;
  ASSERT_EQ(parse_prefs("<mod_time>1800000000</mod_time>", p), 0);
  EXPECT_EQ(p.mod_time, 1700000000.0);
  ASSERT_EQ(parse_prefs("<mod_time>1600000000</mod_time>", p), 0);
  EXPECT_EQ(p.mod_time, 1600000000.0);
}

TEST(GlobalPrefs, FlagsReadFromContentAndEmptyElements) {
  GLOBAL_PREFS p;
  // Covers the spellings of a flag: an empty element means true, and the contents 1 and 0 mean
  // true and false. The 0 for network_wifi_only matters because that flag starts a read as true.
  ASSERT_EQ(parse_prefs("<run_on_batteries/><run_if_user_active>1</run_if_user_active>"
                        "<network_wifi_only>0</network_wifi_only><host_specific/>",
                        p),
            0);
  EXPECT_TRUE(p.run_on_batteries);
  EXPECT_TRUE(p.run_if_user_active);
  EXPECT_FALSE(p.network_wifi_only);
  EXPECT_TRUE(p.host_specific);
}

TEST(GlobalPrefs, AnEmptyFlagIsRejectedWithoutLosingTheRest) {
  // The rejected read has consumed the flag's end tag; skipping the flag as an
  // unknown element would run to the end of the input.
  GLOBAL_PREFS p;
  // The first flag has no content at all, the second holds an element where a value belongs. Both
  // are rejected and stay false.
  ASSERT_EQ(parse_prefs("<run_on_batteries></run_on_batteries><confirm_before_connecting>"
                        "<x/></confirm_before_connecting><cpu_usage_limit>50</cpu_usage_limit>",
                        p),
            0);
  EXPECT_FALSE(p.run_on_batteries);
  EXPECT_FALSE(p.confirm_before_connecting);
  // Shows that the reader stood at the right place after both rejections; had it run past an end
  // tag, this would still be 100.
  EXPECT_EQ(p.cpu_usage_limit, 50);
}

TEST(GlobalPrefs, UnknownElementsAreSkippedWholeWithTheirContents) {
  GLOBAL_PREFS p;
  // The inner mystery has the same name as the outer one, so the skip must count nesting and end
  // at the second end tag. The limit of 10 inside belongs to the skipped element and must not
  // reach the record.
  ASSERT_EQ(parse_prefs("<mystery><cpu_usage_limit>10</cpu_usage_limit><mystery>x</mystery>"
                        "</mystery>stray text<max_bytes_sec_up>7</max_bytes_sec_up>",
                        p),
            0);
  EXPECT_EQ(p.cpu_usage_limit, 100);
  EXPECT_EQ(p.max_bytes_sec_up, 7);
}

TEST(GlobalPrefs, AMatchingVenueReplacesTheGeneralValues) {
  // General values stand before and after the two venues, so the test can tell which of them
  // survive when a venue matches and when none does.
  const std::string body =
      "<cpu_usage_limit>60</cpu_usage_limit><max_bytes_sec_up>1000</max_bytes_sec_up>"
      "<venue name=\"work\"><cpu_usage_limit>20</cpu_usage_limit></venue>"
      "<venue name=\"home\"><cpu_usage_limit>40</cpu_usage_limit></venue>"
      "<max_bytes_sec_down>99</max_bytes_sec_down>";
  GLOBAL_PREFS home;
  // The read stores 60 and 1000, passes over "work", then starts again from the defaults inside
  // "home", stores 40 and returns at the end of that venue. The 99 after it is never reached.
  ASSERT_EQ(parse_prefs(body, home, "home"), 0);
  EXPECT_EQ(home.cpu_usage_limit, 40);
  EXPECT_EQ(home.max_bytes_sec_up, 0);    // the general value is discarded
  EXPECT_EQ(home.max_bytes_sec_down, 0);  // the read ends with the venue

  GLOBAL_PREFS none;
  // The empty host venue equals neither name, so both venues are skipped whole and the values on
  // either side of them are kept.
  ASSERT_EQ(parse_prefs(body, none, ""), 0);
  EXPECT_EQ(none.cpu_usage_limit, 60);
  EXPECT_EQ(none.max_bytes_sec_up, 1000);
  EXPECT_EQ(none.max_bytes_sec_down, 99);
}

TEST(GlobalPrefs, AnEmptyVenueElementOpensNothing) {
  GLOBAL_PREFS p;
  // The venue does not match the empty host venue and is to be skipped. As an empty element it has
  // no end tag; a skip that searched for one would swallow the cpu_usage_limit behind it.
  ASSERT_EQ(parse_prefs("<venue name=\"home\"/><cpu_usage_limit>30</cpu_usage_limit>", p), 0);
  EXPECT_EQ(p.cpu_usage_limit, 30);
}

TEST(GlobalPrefs, DayPrefsRecordWeekdayWindows) {
  GLOBAL_PREFS p;
  // The unknown tag inside day_prefs is reported on stderr, so the output is captured around the
  // read and compared further down.
  testing::internal::CaptureStderr();
  // Weekday 1 carries a window of each kind; its network window starts at 22 and ends at 6 and is
  // stored just so. Weekday 7 is out of range, weekday 3 has equal start and end, and weekday 4
  // gives only an end.
  int r = parse_prefs(
      "<day_prefs><day_of_week>1</day_of_week><start_hour>8</start_hour><end_hour>17</end_hour>"
      "<net_start_hour>22</net_start_hour><net_end_hour>6</net_end_hour><odd>1</odd></day_prefs>"
      "<day_prefs><day_of_week>7</day_of_week><start_hour>1</start_hour><end_hour>2</end_hour>"
      "</day_prefs>"
      "<day_prefs><day_of_week>3</day_of_week><start_hour>5</start_hour><end_hour>5</end_hour>"
      "</day_prefs>"
      "<day_prefs><day_of_week>4</day_of_week><end_hour>9</end_hour></day_prefs>"
      "<cpu_usage_limit>75</cpu_usage_limit>",
      p);
  // Taken before the first ASSERT, which leaves the test when it fails and would leave stderr
  // captured for the tests that follow.
  std::string err = testing::internal::GetCapturedStderr();
  // The bad weekday makes parse_day return -112, but the enclosing read drops that one entry and
  // still succeeds.
  ASSERT_EQ(r, 0);
  EXPECT_TRUE(p.cpu_times.week[1].present);
  EXPECT_EQ(p.cpu_times.week[1].start_hour, 8);
  EXPECT_EQ(p.cpu_times.week[1].end_hour, 17);
  EXPECT_TRUE(p.net_times.week[1].present);
  EXPECT_EQ(p.net_times.week[1].start_hour, 22);
  EXPECT_EQ(p.net_times.week[1].end_hour, 6);
  // Weekday 3 is in the list because equal hours record no window; the others were not given at
  // all. Weekday 7 must not have landed on one of them either.
  for (int d : {0, 2, 3, 5, 6}) EXPECT_FALSE(p.cpu_times.week[d].present) << d;
  EXPECT_TRUE(p.cpu_times.week[4].present);  // end alone, start 0
  EXPECT_EQ(p.cpu_times.week[4].end_hour, 9);
  // Each kind of window is recorded on its own: weekday 4 had no network hours, so only its
  // computing window is present.
  EXPECT_FALSE(p.net_times.week[4].present);
  EXPECT_EQ(p.cpu_usage_limit, 75);  // read on after weekday 7
  EXPECT_NE(err.find("Unrecognized XML tag '<odd>' in GLOBAL_PREFS::parse_day; skipping"),
            std::string::npos)
      << err;
}

TEST(GlobalPrefs, ParseDayRejectsAWeekdayOutOfRange) {
  for (const char* day : {"-1", "7", "x"}) {
    GLOBAL_PREFS p;
    // The Doc consumes the day_prefs start tag, which is where parse_day expects to begin. The
    // hours 1 and 2 would make a valid window, so a window that is absent afterwards is due to the
    // weekday.
    Doc d(std::string("<day_prefs><day_of_week>") + day +
          "</day_of_week><start_hour>1</start_hour><end_hour>2</end_hour></day_prefs>");
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.parse_day(d.reader), -112) << day;
    // The text is not needed, but the call ends the capture; gtest treats a second CaptureStderr
    // during an open one as a fatal error, and the next round starts one.
    testing::internal::GetCapturedStderr();
    for (const DAY_WINDOW& w : p.cpu_times.week) EXPECT_FALSE(w.present);
  }
}

TEST(GlobalPrefs, InputEndingInsideFails) {
  // The input stops in the general part, inside a day_prefs, and inside a venue whose empty name
  // matches the empty host venue. Each level has to pass the failure up instead of treating the
  // end of input as its end tag.
  for (const char* text : {"<global_preferences><cpu_usage_limit>50</cpu_usage_limit>",
                           "<global_preferences><day_prefs><day_of_week>1",
                           "<global_preferences><venue name=\"\"><max_cpus>2</max_cpus>"}) {
    GLOBAL_PREFS p;
    Doc d(text);
    EXPECT_EQ(p.parse(d.reader, ""), -112) << text;
  }
}

// --- HOST_INFO, COPROCS, OPENCL_DEVICE_PROP ----------------------------------

TEST(HostInfo, FieldsAndRules) {
  HOST_INFO h;
  // Negative speeds are stored without their sign, so -3e9 becomes 3e9, and the feature list is
  // turned to lower case. The timezone is a signed offset and keeps its minus.
  ASSERT_EQ(parse_host("<p_fpops>-3e9</p_fpops><p_iops>-2</p_iops><p_membw>5</p_membw>"
                       "<p_features>FPU SSE2 AVX</p_features><p_ncpus>8</p_ncpus>"
                       "<p_vm_extensions_disabled>1</p_vm_extensions_disabled>"
                       "<host_cpid>abc</host_cpid><timezone>-3600</timezone>"
                       "<m_nbytes>16e9</m_nbytes><os_name>Linux</os_name>"
                       "<virtualbox_version>7.0.14</virtualbox_version>",
                       h),
            0);
  EXPECT_EQ(h.p_fpops, 3e9);
  EXPECT_EQ(h.p_iops, 2);
  EXPECT_EQ(h.p_membw, 5);
  EXPECT_STREQ(h.p_features, "fpu sse2 avx");
  EXPECT_EQ(h.p_ncpus, 8);
  EXPECT_TRUE(h.p_vm_extensions_disabled);
  EXPECT_STREQ(h.host_cpid, "abc");
  EXPECT_EQ(h.timezone, -3600);
  EXPECT_EQ(h.m_nbytes, 16e9);
  EXPECT_STREQ(h.os_name, "Linux");
  EXPECT_STREQ(h.virtualbox_version, "7.0.14");
}

TEST(HostInfo, ReadingResetsAndUnknownWrappersPassTheirContentsThrough) {
  HOST_INFO h;
  // Old values that show the reset: p_ncpus is overwritten by the input, while p_model is not
  // mentioned there and must come out empty.
  h.p_ncpus = 99;
  strcpy(h.p_model, "old");
  // Unlike the preferences, which skip an unknown element with its contents, the host read ignores
  // only the wrapper's tags and so finds the p_ncpus inside it.
  ASSERT_EQ(parse_host("<wrapper><p_ncpus>4</p_ncpus></wrapper>", h), 0);
  EXPECT_EQ(h.p_ncpus, 4);
  EXPECT_STREQ(h.p_model, "");
}

TEST(HostInfo, ATooLongTextIsNotStoredAndTheRestIsRead) {
  HOST_INFO h;
  // p_vendor holds 255 characters and the NUL, so 300 do not fit. The text is left out entirely,
  // not cut, and the field keeps the empty value from the reset.
  std::string vendor(300, 'v');
  ASSERT_EQ(parse_host("<p_vendor>" + vendor + "</p_vendor><p_ncpus>2</p_ncpus>", h), 0);
  EXPECT_STREQ(h.p_vendor, "");
  EXPECT_EQ(h.p_ncpus, 2);
}

// The number goes into the vendor, the device name and the compute units, so a test can tell which
// platform ended up in which slot.
std::string cpu_prop(int i) {
  return "<opencl_cpu_prop><platform_vendor>vendor" + std::to_string(i) +
         "</platform_vendor><opencl_cpu_info><name>cpu" + std::to_string(i) +
         "</name><max_compute_units>" + std::to_string(i) +
         "</max_compute_units></opencl_cpu_info></opencl_cpu_prop>";
}

TEST(HostInfo, AtMostFourOpenclCpuPlatforms) {
  HOST_INFO h;
  std::string body;
  // One more than opencl_cpu_prop can hold. The fifth is dropped and the first four keep their
  // order, so slot i holds number i + 1.
  for (int i = 1; i <= 5; i++) body += cpu_prop(i);
  ASSERT_EQ(parse_host(body, h), 0);
  ASSERT_EQ(h.num_opencl_cpu_platforms, 4);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(h.opencl_cpu_prop[i].platform_vendor, "vendor" + std::to_string(i + 1));
    EXPECT_EQ(h.opencl_cpu_prop[i].opencl_prop.max_compute_units, i + 1);
  }
}

TEST(OpenclDeviceProp, DerivedVersionAndDriverRevision) {
  // "OpenCL 1.2" gives 1 * 100 + 2 = 102, and (938.2) gives 93820. With two parenthesised numbers
  // the last counts: 27.255 times 100, rounded, is 2726. An unclosed parenthesis gives no
  // revision. The version is taken only when the text begins with "OpenCL" and two numbers that
  // fit follow.
  struct Case {
    const char* device_version;
    int version;
    int revision;
  } cases[] = {
      {"OpenCL 1.2 AMD-APP (938.2)", 102, 93820},
      {"OpenCL 3.0 CUDA", 300, 0},
      {"OpenCL 2.1 (1.5) build (27.255)", 201, 2726},
      {"OpenCL 1.1 (broken", 101, 0},
      {"Vendor OpenCL 1.2", -7, 0},
      {"OpenCL x.y", -7, 0},
      {"OpenCL 99999999999.5", -7, 0},
      {"", -7, 0},
  };
  for (const Case& c : cases) {
    OPENCL_DEVICE_PROP p;
    // The record has no constructor, so its fields are indeterminate until reset. Its parse does
    // not clear the version either, which the marker set next relies on.
    p.reset();
    // A value no version can produce. Where the table expects -7, the read must have left the
    // field alone, which a 0 could not show.
    p.opencl_device_version_int = -7;
    Doc d(std::string("<coproc_opencl><opencl_device_version>") + c.device_version +
          "</opencl_device_version></coproc_opencl>");
    ASSERT_EQ(p.parse(d.reader, "coproc_opencl"), 0) << c.device_version;
    EXPECT_EQ(p.opencl_device_version_int, c.version) << c.device_version;
    EXPECT_EQ(p.opencl_driver_revision, c.revision) << c.device_version;
  }
}

TEST(Coprocs, VendorAndGenericEntriesAfterTheCpu) {
  HOST_INFO h;
  READER_MESSAGES messages;
  // Five entries follow the implicit CPU. The first generic one has no type, fails with -112 and
  // is dropped without ending the read, so the fpga entry moves up to index 4 and n_rsc is 5.
  int r = parse_host(
      "<coprocs>"
      "<coproc_cuda><count>2</count><name>GeForce</name><totalGlobalMem>4e9</totalGlobalMem>"
      "<pci_info><bus_id>3</bus_id><device_id>1</device_id></pci_info>"
      "<coproc_opencl><name>cl0</name><global_mem_size>0x100000000</global_mem_size>"
      "</coproc_opencl></coproc_cuda>"
      "<coproc_ati><count>1</count><CALVersion>2.4</CALVersion><atirt_detected/></coproc_ati>"
      "<coproc_intel_gpu><version>27</version><have_opencl>1</have_opencl></coproc_intel_gpu>"
      "<coproc><count>3</count><peak_flops>1e12</peak_flops></coproc>"
      "<coproc><type>fpga</type><count>3</count><device_nums>0 1 2</device_nums>"
      "<non_gpu/></coproc>"
      "</coprocs>",
      h, messages);
  ASSERT_EQ(r, 0);
  const COPROCS& c = h.coprocs;
  ASSERT_EQ(c.n_rsc, 5);
  EXPECT_EQ(c.coprocs[0].kind, COPROC::CPU);
  EXPECT_STREQ(c.coprocs[0].type, "CPU");
  EXPECT_EQ(c.coprocs[1].kind, COPROC::CUDA);
  EXPECT_EQ(c.coprocs[1].count, 2);
  // The nested coproc_opencl also contains a name element; that one belongs to opencl_prop and
  // must not replace the name of the card.
  EXPECT_STREQ(c.coprocs[1].name, "GeForce");
  EXPECT_EQ(c.coprocs[1].totalGlobalMem, 4e9);
  EXPECT_EQ(c.coprocs[1].pci_bus_id, 3);
  EXPECT_EQ(c.coprocs[1].pci_device_id, 1);
  EXPECT_STREQ(c.coprocs[1].opencl_prop.name, "cl0");
  // Written in hexadecimal in the input and one more than the largest 32-bit number, so it shows
  // both the base prefix and the full 64-bit range.
  EXPECT_EQ(c.coprocs[1].opencl_prop.global_mem_size, 0x100000000ULL);
  EXPECT_EQ(c.coprocs[2].kind, COPROC::ATI);
  EXPECT_STREQ(c.coprocs[2].CALVersion, "2.4");
  EXPECT_TRUE(c.coprocs[2].atirt_detected);
  EXPECT_EQ(c.coprocs[3].kind, COPROC::INTEL_GPU);
  EXPECT_STREQ(c.coprocs[3].version, "27");
  EXPECT_TRUE(c.coprocs[3].have_opencl);
  EXPECT_EQ(c.coprocs[4].kind, COPROC::GENERIC);
  EXPECT_STREQ(c.coprocs[4].type, "fpga");
  EXPECT_STREQ(c.coprocs[4].device_nums, "0 1 2");
  EXPECT_TRUE(c.coprocs[4].non_gpu);
  // The one without a type.
  EXPECT_EQ(messages.texts, std::vector<std::string>{"failed to parse <coproc>: -112"});
}

TEST(Coprocs, EntriesBeyondTheEighthAreDropped) {
  std::string body = "<coprocs>";
  // The CPU takes slot 0, so t0 to t6 fill slots 1 to 7 and t7 to t11 are dropped. The dropped
  // entries are still read to their ends, which is why the p_ncpus behind the list is found.
  for (int i = 0; i < 12; i++) {
    body += "<coproc><type>t" + std::to_string(i) + "</type></coproc>";
  }
  body += "</coprocs><p_ncpus>3</p_ncpus>";
  HOST_INFO h;
  ASSERT_EQ(parse_host(body, h), 0);
  ASSERT_EQ(h.coprocs.n_rsc, MAX_COPROCS);
  EXPECT_STREQ(h.coprocs.coprocs[7].type, "t6");
  EXPECT_EQ(h.p_ncpus, 3);
}

TEST(Coprocs, AnEntryCutOffByTheEndIsNotAppended) {
  HOST_INFO h;
  Doc d("<host_info><coprocs><coproc_cuda><count>1</count>");
  READER_MESSAGES messages;
  EXPECT_EQ(h.parse(d.reader, messages), -112);
  // Only the CPU is counted: an entry joins the list once its own read has succeeded, so a
  // half-read one never becomes visible through n_rsc.
  EXPECT_EQ(h.coprocs.n_rsc, 1);
}

// One element inside host_info, then p_ncpus 1 to show the read went on.
struct TypedCase {
  std::string element;
  // A predicate rather than an expected value, because the rows look at fields of different types.
  std::function<bool(const HOST_INFO&)> holds;
};

const OPENCL_DEVICE_PROP& cpu_opencl(const HOST_INFO& h) { return h.opencl_cpu_prop[0].opencl_prop; }

// Wraps the element in a single platform, which lands in slot 0, where cpu_opencl looks.
std::string in_cpu_info(const std::string& inner) {
  return "<opencl_cpu_prop><opencl_cpu_info>" + inner + "</opencl_cpu_info></opencl_cpu_prop>";
}

TEST(HostInfo, TypedReadsAcceptOrRejectEachKindOfContent) {
  // Numbers may be hexadecimal, so 0x10 is 16, but trailing characters reject the whole value:
  // 12abc leaves 0. Text loses its surrounding blanks and has its entities decoded. A text needs
  // room for the NUL: 63 characters fill host_cpid, while 256 are too many for os_version. A
  // 23-digit number exceeds 64 bits and is rejected, not cut.
  const TypedCase cases[] = {
      {"<timezone>-7200</timezone>", [](const HOST_INFO& h) { return h.timezone == -7200; }},
      {"<timezone>0x10</timezone>", [](const HOST_INFO& h) { return h.timezone == 16; }},
      {"<timezone>12abc</timezone>", [](const HOST_INFO& h) { return h.timezone == 0; }},
      {"<timezone></timezone>", [](const HOST_INFO& h) { return h.timezone == 0; }},
      {"<m_swap>2.5e9</m_swap>", [](const HOST_INFO& h) { return h.m_swap == 2.5e9; }},
      {"<m_swap>1x</m_swap>", [](const HOST_INFO& h) { return h.m_swap == 0; }},
      {"<p_vm_extensions_disabled/>", [](const HOST_INFO& h) { return h.p_vm_extensions_disabled; }},
      {"<p_vm_extensions_disabled></p_vm_extensions_disabled>",
       [](const HOST_INFO& h) { return !h.p_vm_extensions_disabled; }},
      {"<os_version> 6.1 &amp; up </os_version>",
       [](const HOST_INFO& h) { return std::string(h.os_version) == "6.1 & up"; }},
      {"<os_version>" + std::string(256, 'v') + "</os_version>",
       [](const HOST_INFO& h) { return h.os_version[0] == 0; }},
      {"<host_cpid>" + std::string(63, 'c') + "</host_cpid>",
       [](const HOST_INFO& h) { return strlen(h.host_cpid) == 63; }},
      {in_cpu_info("<global_mem_size>0x200000000</global_mem_size>"),
       [](const HOST_INFO& h) { return cpu_opencl(h).global_mem_size == 0x200000000ULL; }},
      {in_cpu_info("<global_mem_size>99999999999999999999999</global_mem_size>"),
       [](const HOST_INFO& h) { return cpu_opencl(h).global_mem_size == 0; }},
      {in_cpu_info("<warn_bad_cuda>1</warn_bad_cuda><opencl_driver_version>" +
                   std::string(31, 'd') + "</opencl_driver_version>"),
       [](const HOST_INFO& h) {
         // Together with the NUL, 31 characters fill the 32-byte buffer exactly; the next row, one
         // character longer, must leave it empty.
         return cpu_opencl(h).warn_bad_cuda && strlen(cpu_opencl(h).opencl_driver_version) == 31;
       }},
      {in_cpu_info("<opencl_driver_version>" + std::string(32, 'd') + "</opencl_driver_version>"),
       [](const HOST_INFO& h) { return cpu_opencl(h).opencl_driver_version[0] == 0; }},
  };
  for (const TypedCase& c : cases) {
    HOST_INFO h;
    ASSERT_EQ(parse_host(c.element + "<p_ncpus>1</p_ncpus>", h), 0) << c.element;
    EXPECT_TRUE(c.holds(h)) << c.element;
    EXPECT_EQ(h.p_ncpus, 1) << c.element;
  }
}

// --- PROXY_INFO --------------------------------------------------------------

TEST(ProxyInfo, PortsDefaultTo80AndFieldsRead) {
  PROXY_INFO p;
  // Neither port is given, so both must still be 80 after the read. The unknown element at the end
  // must not make it fail.
  Doc d("<proxy_info><use_http_proxy/><http_server_name>proxy.example</http_server_name>"
        "<http_user_name>u</http_user_name><no_proxy>localhost</no_proxy>"
        "<socks5_remote_dns>1</socks5_remote_dns><unknown>x</unknown></proxy_info>");
  ASSERT_EQ(p.parse(d.reader), 0);
  EXPECT_TRUE(p.use_http_proxy);
  EXPECT_FALSE(p.use_socks_proxy);
  EXPECT_STREQ(p.http_server_name, "proxy.example");
  EXPECT_STREQ(p.http_user_name, "u");
  EXPECT_STREQ(p.no_proxy, "localhost");
  EXPECT_TRUE(p.socks5_remote_dns);
  EXPECT_EQ(p.http_server_port, 80);
  EXPECT_EQ(p.socks_server_port, 80);

  Doc e("<proxy_info><http_server_port>3128</http_server_port>");
  // Fields are stored as they are read, so the port is already in the record when the input ends.
  // A caller must go by the result, since a failed read can leave the record partly filled.
  EXPECT_EQ(p.parse(e.reader), -112);
  EXPECT_EQ(p.http_server_port, 3128);
}

// --- Writers -----------------------------------------------------------------

// Every field away from its default, texts with characters that need escaping.
GLOBAL_PREFS full_prefs() {
  // Each value has to lie in the range the reader accepts, because a limit of 150, for example,
  // would come back as 100 and the texts would differ. network_wifi_only is false for a similar
  // reason: a read starts it as true, so a missing element would be noticed.
  GLOBAL_PREFS p;
  // Must not lie after the time of the fake clock in the tests that use this record, or the read
  // would replace it by the current time.
  p.mod_time = 1600000000;
  strcpy(p.source_project, "http://project.example/?a=1&b=<2>");
  strcpy(p.source_scheduler, "sched \"quoted\" 'x'");
  p.battery_charge_min_pct = 80;
  p.battery_max_temperature = 45;
  p.run_on_batteries = true;
  p.run_if_user_active = false;
  p.run_gpu_if_user_active = true;
  p.idle_time_to_run = 5;
  p.suspend_if_no_recent_input = 30;
  p.suspend_cpu_usage = 40;
  p.niu_suspend_cpu_usage = 45;
  p.cpu_times.start_hour = 8;
  p.cpu_times.end_hour = 18;
  p.net_times.start_hour = 1;
  p.net_times.end_hour = 5.5;
  p.cpu_times.week[0] = DAY_WINDOW{true, 9, 12};
  p.net_times.week[0] = DAY_WINDOW{true, 2, 4};
  // Present for the network only, to show that a weekday with one kind of window does not gain the
  // other on the way through the file.
  p.net_times.week[6] = DAY_WINDOW{true, 20, 23};
  p.leave_apps_in_memory = true;
  p.confirm_before_connecting = false;
  p.hangup_if_dialed = true;
  p.dont_verify_images = true;
  p.work_buf_min_days = 1.5;
  p.work_buf_additional_days = 2.25;
  p.max_ncpus_pct = 75;
  p.niu_max_ncpus_pct = 80;
  p.max_cpus = 6;
  p.disk_interval = 120;
  p.cpu_scheduling_period_minutes = 90;
  p.disk_max_used_gb = 50;
  p.disk_max_used_pct = 70;
  p.disk_min_free_gb = 2;
  p.vm_max_used_pct = 0.6;
  p.ram_max_used_busy_pct = 0.4;
  p.ram_max_used_idle_pct = 0.85;
  p.max_bytes_sec_up = 1000;
  p.max_bytes_sec_down = 5000;
  p.cpu_usage_limit = 60;
  p.niu_cpu_usage_limit = 70;
  p.daily_xfer_limit_mb = 200;
  p.daily_xfer_period_days = 3;
  p.network_wifi_only = false;
  p.host_specific = true;
  return p;
}

TEST(Writers, PrefsReadBackUnchanged) {
  // Makes the mod_time comparison independent of the machine's own time.
  SCOPED_FAKE_CLOCK clock;
  GLOBAL_PREFS p = full_prefs();
  std::string text = written([&](TEXT_STREAM& out) { p.write(out); });
  GLOBAL_PREFS q;
  {
    Doc d(text);
    ASSERT_EQ(q.parse(d.reader, ""), 0) << text;
  }
  // Equal texts cover every field the writer prints, but they would also match if the writer left
  // one out. The checks below therefore compare some fields with the original values as well.
  EXPECT_EQ(written([&](TEXT_STREAM& out) { q.write(out); }), text);
  EXPECT_STREQ(q.source_project, p.source_project);
  EXPECT_STREQ(q.source_scheduler, p.source_scheduler);
  // The fraction goes through the file as a percentage and is divided again, so the last bits may
  // differ.
  EXPECT_DOUBLE_EQ(q.vm_max_used_pct, 0.6);
  EXPECT_DOUBLE_EQ(q.ram_max_used_busy_pct, 0.4);
  EXPECT_EQ(q.cpu_usage_limit, 60);
  EXPECT_EQ(q.niu_cpu_usage_limit, 70);
  EXPECT_TRUE(q.net_times.week[6].present);
  EXPECT_EQ(q.net_times.week[6].end_hour, 23);
  EXPECT_FALSE(q.cpu_times.week[6].present);
  EXPECT_FALSE(q.network_wifi_only);
  EXPECT_TRUE(q.host_specific);
}

HOST_INFO full_host() {
  HOST_INFO h;
  h.p_fpops = 3.5e9;
  h.p_iops = 7e9;
  h.p_membw = 1e9;
  h.p_calculated = 1600000000;
  h.p_vm_extensions_disabled = true;
  strcpy(h.host_cpid, "0123456789abcdef");
  h.timezone = 3600;
  strcpy(h.domain_name, "host.example");
  strcpy(h.ip_addr, "192.0.2.7");
  h.p_ncpus = 16;
  strcpy(h.p_vendor, "GenuineIntel");
  // Contains characters that must be escaped in the file and restored by the read.
  strcpy(h.p_model, "Core i9 <ES> & co");
  strcpy(h.p_features, "fpu vme sse2");
  h.m_nbytes = 34359738368.0;
  h.m_cache = 1048576;
  h.m_swap = 2147483648.0;
  h.d_total = 1e12;
  h.d_free = 5e11;
  strcpy(h.os_name, "Linux Debian");
  strcpy(h.os_version, "6.1.0");
  strcpy(h.product_name, "Box");
  strcpy(h.virtualbox_version, "7.0.14");
  COPROCS& c = h.coprocs;
  // The constructor sets up only the CPU entry, so each further one is reset with its kind. That
  // comes before the values, which a later reset would clear, and the kind decides which fields
  // are written.
  c.coprocs[1].reset(COPROC::CUDA);
  c.coprocs[1].count = 2;
  c.coprocs[1].peak_flops = 1e13;
  c.coprocs[1].have_cuda = true;
  c.coprocs[1].cudaVersion = 12020;
  strcpy(c.coprocs[1].name, "GeForce RTX");
  c.coprocs[1].totalGlobalMem = 8e9;
  strcpy(c.coprocs[1].maxThreadsDim, "1024 1024 64");
  c.coprocs[1].pci_bus_id = 1;
  c.coprocs[1].pci_domain_id = 2;
  strcpy(c.coprocs[1].opencl_prop.name, "RTX cl");
  strcpy(c.coprocs[1].opencl_prop.opencl_device_version, "OpenCL 3.0 CUDA (12.5)");
  // Set by hand to what the read derives from the text above: 3 * 100 + 0 = 300 and 12.5 * 100 =
  // 1250. Other numbers would not survive the round trip.
  c.coprocs[1].opencl_prop.opencl_device_version_int = 300;
  c.coprocs[1].opencl_prop.opencl_driver_revision = 1250;
  c.coprocs[1].opencl_prop.global_mem_size = 8589934592ULL;
  c.coprocs[1].opencl_prop.warn_bad_cuda = true;
  c.coprocs[2].reset(COPROC::ATI);
  c.coprocs[2].count = 1;
  strcpy(c.coprocs[2].CALVersion, "2.4.1");
  c.coprocs[2].atirt_detected = true;
  c.coprocs[2].maxResource2DHeight = 8192;
  c.coprocs[3].reset(COPROC::INTEL_GPU);
  strcpy(c.coprocs[3].version, "31.0");
  c.coprocs[3].have_opencl = true;
  c.coprocs[4].reset(COPROC::GENERIC);
  strcpy(c.coprocs[4].type, "fpga");
  c.coprocs[4].count = 2;
  strcpy(c.coprocs[4].device_nums, "0 1");
  c.coprocs[4].non_gpu = true;
  // The CPU and the four entries filled above. Entries from this index on are not in use, so it
  // must be raised whenever another one is added.
  c.n_rsc = 5;
  h.num_opencl_cpu_platforms = 2;
  for (int i = 0; i < 2; i++) {
    OPENCL_CPU_PROP& p = h.opencl_cpu_prop[i];
    // Makes all texts empty and all numbers 0, so the two platforms differ only in the three
    // fields set below.
    memset(static_cast<void*>(&p), 0, sizeof(p));
    snprintf(p.platform_vendor, sizeof(p.platform_vendor), "vendor %d", i);
    snprintf(p.opencl_prop.extensions, sizeof(p.opencl_prop.extensions), "cl_khr_%d", i);
    p.opencl_prop.max_compute_units = 8 + i;
  }
  return h;
}

TEST(Writers, HostReadsBackUnchanged) {
  HOST_INFO h = full_host();
  std::string text = written([&](TEXT_STREAM& out) { h.write(out, true, true); });
  HOST_INFO g;
  {
    Doc d(text);
    READER_MESSAGES messages;
    ASSERT_EQ(g.parse(d.reader, messages), 0) << text;
    // A coprocessor entry that fails to read is dropped with a message while the result stays 0,
    // so an empty sink shows that none was lost.
    EXPECT_TRUE(messages.texts.empty());
  }
  EXPECT_EQ(written([&](TEXT_STREAM& out) { g.write(out, true, true); }), text);
  EXPECT_STREQ(g.p_model, "Core i9 <ES> & co");
  EXPECT_EQ(g.coprocs.n_rsc, 5);
  EXPECT_EQ(g.coprocs.coprocs[1].opencl_prop.opencl_driver_revision, 1250);
  EXPECT_EQ(g.coprocs.coprocs[1].pci_domain_id, 2);
  EXPECT_EQ(g.num_opencl_cpu_platforms, 2);
  EXPECT_STREQ(g.opencl_cpu_prop[1].opencl_prop.extensions, "cl_khr_1");
}

TEST(Writers, HostFlagsLeaveOutNetworkIdentityAndCoprocessors) {
  HOST_INFO h = full_host();
  std::string text = written([&](TEXT_STREAM& out) { h.write(out, false, false); });
  // The search is for start tags, so it also finds an element that was written without a value.
  for (const char* tag : {"<host_cpid>", "<domain_name>", "<ip_addr>", "<coprocs>",
                          "<opencl_cpu_prop>"}) {
    EXPECT_EQ(text.find(tag), std::string::npos) << tag;
  }
  // Guards against an empty text, which would pass the checks above: the rest of the host must
  // still be written.
  EXPECT_NE(text.find("<p_ncpus>16</p_ncpus>"), std::string::npos);
}

TEST(Writers, ProxyReadsBackUnchanged) {
  PROXY_INFO p;
  p.use_http_proxy = true;
  p.use_http_auth = true;
  strcpy(p.http_server_name, "proxy.example");
  p.http_server_port = 3128;
  p.socks_server_port = 1080;
  strcpy(p.socks_server_name, "socks.example");
  strcpy(p.http_user_name, "user&name");
  strcpy(p.no_proxy, "localhost,127.0.0.1");
  p.no_autodetect = true;
  std::string text = written([&](TEXT_STREAM& out) { p.write(out); });
  // The round trip alone would accept a flag written with content, so the empty-element form is
  // checked separately.
  EXPECT_NE(text.find("<use_http_proxy/>\n"), std::string::npos);
  PROXY_INFO q;
  {
    Doc d(text);
    ASSERT_EQ(q.parse(d.reader), 0) << text;
  }
  EXPECT_EQ(written([&](TEXT_STREAM& out) { q.write(out); }), text);
  EXPECT_STREQ(q.http_user_name, "user&name");
  EXPECT_EQ(q.socks_server_port, 1080);
}

TEST(Writers, EscapeIntoABuffer) {
  char out[64];
  EXPECT_TRUE(escape_xml("a<b>&\"'", out, sizeof(out)));
  EXPECT_STREQ(out, "a&lt;b&gt;&amp;&quot;&apos;");
  char small[8];
  // "a&amp;b" has seven characters and fills the buffer with its NUL. The second ampersand no
  // longer fits, so the result is false and the text ends before it, still terminated.
  EXPECT_FALSE(escape_xml("a&b&c", small, sizeof(small)));
  EXPECT_STREQ(small, "a&amp;b");
}

// --- Hostile input -----------------------------------------------------------

TEST(HostileInput, EveryTruncationOfEveryRecordEndsCleanly) {
  SCOPED_FAKE_CLOCK clock;
  GLOBAL_PREFS p = full_prefs();
  HOST_INFO h = full_host();
  PROXY_INFO x;
  strcpy(x.http_server_name, "proxy");
  const std::string docs[] = {
      written([&](TEXT_STREAM& out) { p.write(out); }),
      written([&](TEXT_STREAM& out) { h.write(out, true, true); }),
      written([&](TEXT_STREAM& out) { x.write(out); }),
  };
  READER_MESSAGES dropped;
  testing::internal::CaptureStderr();
  for (int which = 0; which < 3; which++) {
    const std::string& doc = docs[which];
    // One past the final '>', the point from which the element is whole. A cut that loses only the
    // newline behind it must still read as 0, and any shorter one as -112.
    const size_t complete = doc.rfind('>') + 1;
    // Starts with the empty text, for which even the first tag is missing when parse is called.
    for (size_t n = 0; n < doc.size(); n++) {
      Doc d(doc.substr(0, n));
      // A fresh record for each cut, so nothing read from a longer or shorter prefix can influence
      // the result.
      int r = which == 0 ? GLOBAL_PREFS().parse(d.reader, "")
              : which == 1 ? HOST_INFO().parse(d.reader, dropped)
                           : PROXY_INFO().parse(d.reader);
      ASSERT_EQ(r, n >= complete ? 0 : -112) << which << " cut at " << n;
    }
  }
  testing::internal::GetCapturedStderr();
}

TEST(HostileInput, HugeValuesDeepNestingOverflowAndNul) {
  SCOPED_FAKE_CLOCK clock;
  std::string deep;
  // Opens 20000 elements and only then closes them, so all of them are open at once. A skip that
  // recursed for each level would need stack in proportion.
  for (int i = 0; i < 20000; i++) deep += "<n>";
  for (int i = 0; i < 20000; i++) deep += "</n>";
  // The texts are a megabyte for a 256-byte field, a limit with 401 digits, which exceeds a
  // double, and a max_cpus too large for an int; each is rejected and the read goes on. A NUL
  // inside a value ends the read with -112. It is appended as a separate char, since inside the
  // literal it would end the string there.
  struct Case {
    std::string body;
    int result;
    double cpu_usage_limit;
  } cases[] = {
      {"<source_project>" + std::string(1 << 20, 'x') + "</source_project>"
       "<cpu_usage_limit>10</cpu_usage_limit>", 0, 10},
      {deep + "<cpu_usage_limit>20</cpu_usage_limit>", 0, 20},
      {"<cpu_usage_limit>1" + std::string(400, '0') + "</cpu_usage_limit>", 0, 100},
      {"<max_cpus>99999999999999999999</max_cpus><cpu_usage_limit>30</cpu_usage_limit>", 0, 30},
      {std::string("<cpu_usage_limit>4") + '\0' + "0</cpu_usage_limit>", -112, 100},
      {"<cpu_usage_limit>nan</cpu_usage_limit>", 0, 100},
  };
  for (const Case& c : cases) {
    GLOBAL_PREFS p;
    // Only the start of the body is printed on failure, because some bodies are very long.
    EXPECT_EQ(parse_prefs(c.body, p), c.result) << c.body.substr(0, 80);
    // Also holds after the failed read: the record was reset before the broken value, so the limit
    // is the default 100.
    EXPECT_EQ(p.cpu_usage_limit, c.cpu_usage_limit) << c.body.substr(0, 80);
  }
  HOST_INFO h;
  // The host read takes unknown elements tag by tag instead of skipping them whole, so the same
  // nesting exercises a different path here, and p_ncpus shows that it came out at the right
  // place.
  EXPECT_EQ(parse_host(deep + "<p_ncpus>5</p_ncpus>", h), 0);
  EXPECT_EQ(h.p_ncpus, 5);
}

}  // namespace
