/*
 * Checks reading, writing, copying and resetting of init data records, the process-wide record and
 * soft-link names, with a fresh temporary directory as the working directory. Many tests pass a
 * text through parse_text or parse_body, which parse it from a temporary stream and leave the
 * messages in log_, then look at single fields. fill and written serve the round trip: a full
 * record is written, parsed and written again, and the two texts must agree. The process-wide
 * record outlives a test, so tests that use it either read it afresh or compare it with its
 * earlier value.
 */
#include "runtime/init_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/fake_clock.h"
#include "lib/testing/temp_dir.h"
#include "runtime/runtime_state.h"

namespace {

// Runs each test in a fresh directory, as the program runs in its slot.
class InitDataTest : public testing::Test {
 protected:
  // dir_ has already entered the directory when the fixture is built; if that failed, the
  // assertion ends the test before it writes files elsewhere.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  // Parses text as an init data file; standard error goes to log_.
  int parse_text(const std::string& text, APP_INIT_DATA& aid) {
    FILE* f = tmpfile_holding(text);
    // Capturing wraps the parser alone, and log_ is overwritten each time, so it holds the
    // messages of the last call only.
    testing::internal::CaptureStderr();
    int r = parse_init_data_file(f, aid, stderr_reader_sink());
    log_ = testing::internal::GetCapturedStderr();
    fclose(f);
    return r;
  }
  int parse_body(const std::string& body, APP_INIT_DATA& aid) {
    return parse_text("<app_init_data>\n" + body + "</app_init_data>\n", aid);
  }
  int read_process_record() {
    testing::internal::CaptureStderr();
    int r = quirn_read_init_data_file();
    log_ = testing::internal::GetCapturedStderr();
    return r;
  }
  static std::string written(const APP_INIT_DATA& aid) {
    FILE* f = tmpfile();
    // EXPECT, not ASSERT, as the fatal form returns without a value and can't be used in a
    // function that returns a string.
    EXPECT_EQ(write_init_data_file(f, aid), 0);
    std::string text = whole_stream(f);
    fclose(f);
    return text;
  }

  SCOPED_FAKE_CLOCK clock_;
  SCOPED_TEMP_DIR dir_{"initdata.", SCOPED_TEMP_DIR::ENTER};
  std::string log_;
};

TEST_F(InitDataTest, ResetValues) {
  APP_INIT_DATA aid;
  EXPECT_EQ(aid.major_version, 0);
  EXPECT_STREQ(aid.app_name, "");
  EXPECT_EQ(aid.project_preferences, nullptr);
  EXPECT_EQ(aid.gpu_device_num, -1);
  EXPECT_EQ(aid.gpu_opencl_dev_index, -1);
  EXPECT_EQ(aid.process_priority, -1);
  EXPECT_EQ(aid.process_priority_special, -1);
  // 0 after a reset; it is the parser that sets the full range of 1.
  EXPECT_EQ(aid.fraction_done_end, 0);
  EXPECT_EQ(aid.checkpoint_period, 0);
  EXPECT_EQ(aid.proxy_info.http_server_port, 80);
  EXPECT_EQ(aid.global_preferences.cpu_usage_limit, 100);
  EXPECT_EQ(aid.host_info.coprocs.n_rsc, 1);
  aid.app_files.push_back("kept");
  aid.slot = 4;
  // reset_init_data leaves app_files alone, while slot goes back from 4 to 0.
  reset_init_data(aid);
  EXPECT_EQ(aid.slot, 0);
  EXPECT_EQ(aid.app_files.size(), 1u);
}

TEST_F(InitDataTest, OnlyTheRootGivesResetValuesWithTheFullRange) {
  APP_INIT_DATA aid;
  // A value left from before must go, since parsing resets the record once it has the start tag.
  aid.slot = 9;
  ASSERT_EQ(parse_text("<app_init_data></app_init_data>", aid), 0);
  EXPECT_EQ(aid.slot, 0);
  EXPECT_EQ(aid.fraction_done_start, 0);
  EXPECT_EQ(aid.fraction_done_end, 1);
  EXPECT_EQ(aid.checkpoint_period, 0);
  EXPECT_EQ(log_, "");
}

struct ScalarCase {
  const char* element;
  std::function<bool(const APP_INIT_DATA&)> holds;
};

TEST_F(InitDataTest, ScalarElementsReadIntoTheirFields) {
  // The less obvious ones: 0x10 is read as hexadecimal, 4294967297 is 2 to the power 32 plus 1 and
  // leaves 1 in an int, and a number too big for 64 bits ends as 0. Text that is no number gives
  // 0, a self-closed flag is true, blanks around a text are trimmed, and CDATA contents are not
  // decoded.
  const ScalarCase cases[] = {
      {"<major_version>8</major_version>", [](const APP_INIT_DATA& a) { return a.major_version == 8; }},
      {"<userid>0x10</userid>", [](const APP_INIT_DATA& a) { return a.userid == 16; }},
      {"<hostid>4294967297</hostid>", [](const APP_INIT_DATA& a) { return a.hostid == 1; }},
      {"<slot>99999999999999999999</slot>", [](const APP_INIT_DATA& a) { return a.slot == 0; }},
      {"<shm_key>-1</shm_key>", [](const APP_INIT_DATA& a) { return a.shm_key == -1; }},
      {"<client_pid>1234</client_pid>", [](const APP_INIT_DATA& a) { return a.client_pid == 1234; }},
      {"<checkpoint_period>600.5</checkpoint_period>",
       [](const APP_INIT_DATA& a) { return a.checkpoint_period == 600.5; }},
      {"<fraction_done_end>0.5</fraction_done_end>",
       [](const APP_INIT_DATA& a) { return a.fraction_done_end == 0.5; }},
      {"<ncpus>abc</ncpus>", [](const APP_INIT_DATA& a) { return a.ncpus == 0; }},
      {"<rsc_memory_bound>2e9</rsc_memory_bound>",
       [](const APP_INIT_DATA& a) { return a.rsc_memory_bound == 2e9; }},
      {"<vm_extensions_disabled/>", [](const APP_INIT_DATA& a) { return a.vm_extensions_disabled; }},
      {"<vbox_window>1</vbox_window>", [](const APP_INIT_DATA& a) { return a.vbox_window; }},
      {"<using_sandbox>0</using_sandbox>", [](const APP_INIT_DATA& a) { return !a.using_sandbox; }},
      {"<gpu_device_num>2</gpu_device_num>", [](const APP_INIT_DATA& a) { return a.gpu_device_num == 2; }},
      {"<gpu_type>NVIDIA</gpu_type>", [](const APP_INIT_DATA& a) { return !strcmp(a.gpu_type, "NVIDIA"); }},
      {"<result_name> r_1_0 </result_name>",
       [](const APP_INIT_DATA& a) { return !strcmp(a.result_name, "r_1_0"); }},
      {"<project_dir><![CDATA[/p/a&amp;b]]></project_dir>",
       [](const APP_INIT_DATA& a) { return !strcmp(a.project_dir, "/p/a&amp;b"); }},
      {"<wu_cpu_time>12.5</wu_cpu_time>", [](const APP_INIT_DATA& a) { return a.wu_cpu_time == 12.5; }},
      {"<starting_elapsed_time>7</starting_elapsed_time>",
       [](const APP_INIT_DATA& a) { return a.starting_elapsed_time == 7; }},
  };
  for (const ScalarCase& c : cases) {
    APP_INIT_DATA aid;
    ASSERT_EQ(parse_body(c.element, aid), 0) << c.element;
    EXPECT_TRUE(c.holds(aid)) << c.element;
  }
}

TEST_F(InitDataTest, AnEmptyFlagIsRejectedWithoutLosingTheRest) {
  APP_INIT_DATA aid;
  // The flag is false after a reset as well, so the slot behind it is what shows that parsing goes
  // on.
  ASSERT_EQ(parse_body("<using_sandbox></using_sandbox><slot>3</slot>", aid), 0);
  EXPECT_FALSE(aid.using_sandbox);
  EXPECT_EQ(aid.slot, 3);
}

TEST_F(InitDataTest, UserAndTeamNamesAreDecodedTwice) {
  APP_INIT_DATA aid;
  // The first decoding leaves Tom &amp; Jerry in both user_name and app_name; the second, done for
  // user and team names only, makes it Tom & Jerry. For the team, A&amp;lt;B becomes A&lt;B and
  // then A<B.
  ASSERT_EQ(parse_body("<user_name>Tom &amp;amp; Jerry</user_name>"
                       "<team_name>A&amp;lt;B</team_name>"
                       "<app_name>Tom &amp;amp; Jerry</app_name>",
                       aid),
            0);
  EXPECT_STREQ(aid.user_name, "Tom & Jerry");
  EXPECT_STREQ(aid.team_name, "A<B");
  EXPECT_STREQ(aid.app_name, "Tom &amp; Jerry");
}

TEST_F(InitDataTest, ATooLongTextIsNotStoredAndSkippedSilently) {
  APP_INIT_DATA aid;
  // 300 characters are too many for app_name with its 256 bytes but fit the 4096 of quirn_dir, so
  // the same text is dropped in one and kept in the other.
  std::string long_text(300, 'q');
  ASSERT_EQ(parse_body("<app_name>" + long_text + "</app_name><quirn_dir>" + long_text +
                           "</quirn_dir><slot>3</slot>",
                       aid),
            0);
  EXPECT_STREQ(aid.app_name, "");
  EXPECT_EQ(std::string(aid.quirn_dir), long_text);
  EXPECT_EQ(aid.slot, 3);
  EXPECT_EQ(log_, "");
}

TEST_F(InitDataTest, AppFileAndUnknownElementsAreSkipped) {
  APP_INIT_DATA aid;
  // Filled beforehand to show that parsing neither adds the file's app_file nor clears the list.
  aid.app_files = {"before"};
  ASSERT_EQ(parse_body("<app_file>x</app_file><novel><slot>5</slot></novel><teamid>2</teamid>", aid),
            0);
  EXPECT_EQ(aid.app_files, (std::vector<std::string>{"before"}));
  EXPECT_EQ(aid.slot, 0);  // inside the skipped element
  EXPECT_EQ(aid.teamid, 2);
  EXPECT_EQ(log_, "");
}

TEST_F(InitDataTest, StrayTextIsReported) {
  APP_INIT_DATA aid;
  ASSERT_EQ(parse_body("oops<slot>1</slot>", aid), 0);
  // The search starts at the colon because a time stamp comes before it.
  EXPECT_NE(log_.find(": unexpected text in init_data.xml: oops\n"), std::string::npos) << log_;
  EXPECT_EQ(aid.slot, 1);
}

TEST_F(InitDataTest, NestedRecords) {
  APP_INIT_DATA aid;
  // Each nested element has to stop at its own end tag; if one read on, the slot after them would
  // not reach the record's field.
  ASSERT_EQ(parse_body("<global_preferences><cpu_usage_limit>50</cpu_usage_limit>"
                       "<venue name=\"\"><cpu_usage_limit>25</cpu_usage_limit></venue>"
                       "</global_preferences>"
                       "<host_info><p_ncpus>12</p_ncpus></host_info>"
                       "<proxy_info><http_server_name>p</http_server_name></proxy_info>"
                       "<slot>2</slot>",
                       aid),
            0);
  EXPECT_EQ(aid.global_preferences.cpu_usage_limit, 25);  // the empty venue name is the host's
  EXPECT_EQ(aid.host_info.p_ncpus, 12);
  EXPECT_STREQ(aid.proxy_info.http_server_name, "p");
  EXPECT_EQ(aid.slot, 2);
}

TEST_F(InitDataTest, FailuresAndWhatTheyKeep) {
  // A null message or holds leaves that part unchecked. The last text is built with its length,
  // 64, because it contains a NUL byte at which a plain C string would end; parsing stops there
  // too, so slot is read and teamid is not. In the host_info case the slot belongs to the
  // unfinished element, and the error is the root's missing end tag.
  struct Case {
    std::string text;
    int result;
    const char* message;
    std::function<bool(const APP_INIT_DATA&)> holds;
  } cases[] = {
      {"", -112, ": no start tag in app init data\n", nullptr},
      {"<other/>", -112, ": no start tag in app init data\n", nullptr},
      {"<app_init_data><slot>4</slot>", -112, ": parse_init_data_file: no end tag\n",
       [](const APP_INIT_DATA& a) { return a.slot == 4 && a.fraction_done_end == 1; }},
      {"<app_init_data><slot>4</slot><global_preferences><max_cpus>1</max_cpus>"
       "</app_init_data>",
       -112, nullptr, [](const APP_INIT_DATA& a) { return a.slot == 4; }},
      {"<app_init_data><project_preferences><x/>", -112, nullptr,
       [](const APP_INIT_DATA& a) { return a.project_preferences == nullptr; }},
      {"<app_init_data><host_info><p_ncpus>3</p_ncpus><slot>6</slot>", -112, nullptr,
       [](const APP_INIT_DATA& a) { return a.host_info.p_ncpus == 3; }},
      {std::string("<app_init_data><slot>1</slot>\0<teamid>1</teamid></app_init_data>", 64), -112,
       nullptr, [](const APP_INIT_DATA& a) { return a.slot == 1 && a.teamid == 0; }},
  };
  for (const Case& c : cases) {
    APP_INIT_DATA aid;
    EXPECT_EQ(parse_text(c.text, aid), c.result) << c.text;
    if (c.message) {
      EXPECT_NE(log_.find(c.message), std::string::npos) << c.text << "\n" << log_;
    }
    if (c.holds) {
      EXPECT_TRUE(c.holds(aid)) << c.text;
    }
  }
}

TEST_F(InitDataTest, ProjectPreferencesAreKeptWholeAndRereadWithoutLeaking) {
  const std::string file =
      "<app_init_data>\n<project_preferences>\n<color>blue</color>\n</project_preferences>\n"
      "<slot>1</slot>\n</app_init_data>\n";
  APP_INIT_DATA aid;
  ASSERT_EQ(parse_text(file, aid), 0);
  ASSERT_NE(aid.project_preferences, nullptr);
  // Two newlines: one belongs to the start tag as the reader stores it, the other is the file's
  // own.
  EXPECT_STREQ(aid.project_preferences,
               "<project_preferences>\n\n<color>blue</color>\n</project_preferences>");
  EXPECT_EQ(aid.slot, 1);
  std::string first = aid.project_preferences;
  ASSERT_EQ(parse_text(file, aid), 0);  // the first text is freed (the leak checker watches)
  EXPECT_EQ(first, aid.project_preferences);
  // Written back with the contents between the tags, not the element inside itself.
  const std::string out = written(aid);
  EXPECT_NE(out.find("\n<project_preferences>\n<color>blue</color>\n</project_preferences>\n"),
            std::string::npos)
      << out;
  // First and last match at the same place means one start tag in all; the end tag doesn't match
  // because of its slash.
  EXPECT_EQ(out.find("<project_preferences>"), out.rfind("<project_preferences>")) << out;
}

TEST_F(InitDataTest, TheProcessRecord) {
  // Missing file: standalone, with the period a run without a client uses.
  EXPECT_EQ(read_process_record(), -108);
  EXPECT_NE(log_.find(" Can't open init data file - running in standalone mode\n"),
            std::string::npos);
  EXPECT_EQ(quirn_init_data().checkpoint_period, 300);

  // An empty file opens but has no start tag, so the parser gives up before it resets the record
  // and the 300 set beforehand stays.
  write_file(INIT_DATA_FILE, "");
  EXPECT_EQ(read_process_record(), -112);
  EXPECT_NE(log_.find(": no start tag in app init data\n"), std::string::npos) << log_;
  EXPECT_NE(log_.find(" Can't parse init data file - running in standalone mode\n"),
            std::string::npos);
  EXPECT_EQ(quirn_init_data().checkpoint_period, 300);
  // Still 0, because the parser sets the full range only after the start tag.
  EXPECT_EQ(quirn_init_data().fraction_done_end, 0);

  write_file(INIT_DATA_FILE,
      "<app_init_data><project_preferences>p</project_preferences><slot>7</slot>"
      "<checkpoint_period>120</checkpoint_period></app_init_data>");
  ASSERT_EQ(read_process_record(), 0);
  // The second read must free the project_preferences text of the first before it resets the
  // record.
  ASSERT_EQ(read_process_record(), 0);  // again: the same record, nothing leaked
  APP_INIT_DATA mine;
  ASSERT_EQ(quirn_copy_init_data(mine), 0);
  EXPECT_EQ(mine.slot, 7);
  EXPECT_EQ(mine.checkpoint_period, 120);
  ASSERT_NE(mine.project_preferences, nullptr);
  // Different pointers with the same text: the copy has its own block and frees it by itself.
  EXPECT_NE(mine.project_preferences, quirn_init_data().project_preferences);
  EXPECT_STREQ(mine.project_preferences, quirn_init_data().project_preferences);
}

TEST_F(InitDataTest, CopyDuplicatesWhatTheRecordOwns) {
  APP_INIT_DATA a;
  // Allocated with strdup because the record's destructor passes it to free.
  a.project_preferences = strdup("<project_preferences>\nx</project_preferences>");
  a.app_files = {"one", "two"};
  strcpy(a.wu_name, "wu");
  a.host_info.p_ncpus = 5;
  APP_INIT_DATA b;
  b.project_preferences = strdup("old");
  copy_init_data(b, a);
  EXPECT_NE(b.project_preferences, a.project_preferences);
  EXPECT_STREQ(b.project_preferences, a.project_preferences);
  EXPECT_EQ(b.app_files, a.app_files);
  EXPECT_STREQ(b.wu_name, "wu");
  EXPECT_EQ(b.host_info.p_ncpus, 5);

  APP_INIT_DATA none;
  copy_init_data(b, none);
  EXPECT_EQ(b.project_preferences, nullptr);

  char* before = a.project_preferences;
  // An unchanged pointer shows that copying onto itself neither frees nor duplicates.
  copy_init_data(a, a);
  EXPECT_EQ(a.project_preferences, before);
  APP_INIT_DATA c(a);
  EXPECT_STREQ(c.project_preferences, before);
  // c's destructor runs the same function again at the end of the test, which works because the
  // pointer is null by then.
  destroy_init_data(c);
  EXPECT_EQ(c.project_preferences, nullptr);
  EXPECT_TRUE(c.app_files.empty());
}

// Every field away from its reset value; texts that need escaping.
void fill(APP_INIT_DATA& a) {
  a.major_version = 8;
  a.minor_version = 2;
  a.release = 4;
  a.app_version = 712;
  strcpy(a.app_name, "vm<app>");
  strcpy(a.symstore, "http://sym.example/");
  strcpy(a.acct_mgr_url, "http://am.example/?a=1&b=2");
  // In the form the parser stores, with the reader's newline and one of its own, so that it
  // compares equal after the round trip.
  a.project_preferences = strdup("<project_preferences>\n\n<mode>fast</mode>\n</project_preferences>");
  a.userid = 17;
  a.teamid = 18;
  a.hostid = 19;
  strcpy(a.user_name, "Ann & \"Bo\"");
  strcpy(a.team_name, "Team 'T'");
  strcpy(a.project_dir, "/var/lib/client/projects/p.example");
  strcpy(a.quirn_dir, "/var/lib/client");
  strcpy(a.wu_name, "wu_1");
  strcpy(a.result_name, "wu_1_0");
  strcpy(a.authenticator, "0123456789abcdef");
  a.slot = 3;
  a.client_pid = 4242;
  a.user_total_credit = 1234.5;
  a.user_expavg_credit = 12.25;
  a.host_total_credit = 99.75;
  a.host_expavg_credit = 1.5;
  a.resource_share_fraction = 0.25;
  a.host_info.p_ncpus = 8;
  strcpy(a.host_info.p_model, "Model <X>");
  strcpy(a.host_info.domain_name, "host.example");
  // Entry 1 goes with the n_rsc of 2 below, one more than the reset value of 1.
  a.host_info.coprocs.coprocs[1].reset(COPROC::CUDA);
  a.host_info.coprocs.coprocs[1].count = 1;
  strcpy(a.host_info.coprocs.coprocs[1].opencl_prop.opencl_device_version, "OpenCL 3.0 (1.5)");
  a.host_info.coprocs.coprocs[1].opencl_prop.opencl_device_version_int = 300;
  a.host_info.coprocs.coprocs[1].opencl_prop.opencl_driver_revision = 150;
  a.host_info.coprocs.n_rsc = 2;
  a.host_info.num_opencl_cpu_platforms = 1;
  strcpy(a.host_info.opencl_cpu_prop[0].platform_vendor, "pocl");
  a.proxy_info.use_http_proxy = true;
  strcpy(a.proxy_info.http_server_name, "proxy.example");
  a.proxy_info.http_server_port = 3128;
  a.global_preferences.mod_time = 1600000000;
  a.global_preferences.cpu_usage_limit = 60;
  a.global_preferences.niu_cpu_usage_limit = 60;
  a.global_preferences.max_bytes_sec_up = 1000;
  a.global_preferences.max_bytes_sec_down = 2000;
  a.global_preferences.daily_xfer_limit_mb = 300;
  a.global_preferences.cpu_times.week[2] = DAY_WINDOW{true, 8, 16};
  a.starting_elapsed_time = 100.5;
  a.using_sandbox = true;
  a.vm_extensions_disabled = true;
  a.rsc_fpops_est = 1e15;
  a.rsc_fpops_bound = 1e16;
  // 2 GiB, one more than a 32-bit int can hold, and 10 GiB below; both fields are doubles.
  a.rsc_memory_bound = 2147483648.0;
  a.rsc_disk_bound = 10737418240.0;
  a.computation_deadline = 1700000000;
  a.fraction_done_start = 0.25;
  a.fraction_done_end = 0.75;
  strcpy(a.gpu_type, "NVIDIA");
  // 0 counts as set here, since the reset value is -1.
  a.gpu_device_num = 0;
  a.gpu_opencl_dev_index = 1;
  a.gpu_usage = 0.5;
  a.ncpus = 4;
  a.vbox_window = true;
  a.no_priority_change = true;
  a.process_priority = 2;
  a.process_priority_special = 3;
  a.app_files = {"vm_image.vdi", "vbox_job.xml"};
  a.checkpoint_period = 900;
  a.shm_key = 123456;
  a.wu_cpu_time = 55.5;
}

TEST_F(InitDataTest, AFullRecordReadsBackUnchanged) {
  APP_INIT_DATA a;
  fill(a);
  std::string text = written(a);
  EXPECT_EQ(text.rfind("<app_init_data>\n<major_version>8</major_version>\n", 0), 0u);
  // The app_file elements come last, just before the end tag, in the order of the vector.
  EXPECT_NE(text.find("<app_file>vm_image.vdi</app_file>\n<app_file>vbox_job.xml</app_file>\n"
                      "</app_init_data>\n"),
            std::string::npos);

  APP_INIT_DATA b;
  ASSERT_EQ(parse_text(text, b), 0) << log_;
  EXPECT_EQ(log_, "");
  EXPECT_TRUE(b.app_files.empty());  // written, never read back
  // The parser leaves app_files empty, so they are filled in by hand; otherwise the second text
  // would lack the two elements.
  b.app_files = a.app_files;
  // Comparing the texts covers all the scalar fields at once: since fill gives them values other
  // than the reset ones, an element the reader missed would come out differently.
  EXPECT_EQ(written(b), text);
  EXPECT_STREQ(b.project_preferences, a.project_preferences);
  EXPECT_STREQ(b.user_name, a.user_name);
  EXPECT_STREQ(b.app_name, a.app_name);
  EXPECT_EQ(b.shm_key, 123456);
  EXPECT_EQ(b.fraction_done_end, 0.75);
  EXPECT_EQ(b.gpu_device_num, 0);
  EXPECT_EQ(b.host_info.coprocs.n_rsc, 2);
  EXPECT_STREQ(b.host_info.p_model, "Model <X>");
  EXPECT_EQ(b.proxy_info.http_server_port, 3128);
  EXPECT_EQ(b.global_preferences.cpu_usage_limit, 60);
  EXPECT_EQ(b.global_preferences.daily_xfer_limit_mb, 300);
  EXPECT_TRUE(b.global_preferences.cpu_times.week[2].present);
}

TEST_F(InitDataTest, EveryTruncationOfAFullFileEndsCleanly) {
  APP_INIT_DATA a;
  fill(a);
  const std::string text = written(a);
  // One past the last angle bracket. Only the newline follows it, so the one length in the loop
  // that gives 0 is size() - 1; every shorter text lacks at least part of the end tag.
  const size_t complete = text.rfind('>') + 1;
  for (size_t n = 0; n < text.size(); n++) {
    APP_INIT_DATA b;
    ASSERT_EQ(parse_text(text.substr(0, n), b), n >= complete ? 0 : -112) << n;
  }
}

TEST_F(InitDataTest, SoftLinks) {
  write_file("plain.dat", "just data\n");
  // The blanks are trimmed, and the second line is never looked at.
  write_file("link.xml", "<soft_link>  ../../projects/p/real.xml  </soft_link>\nignored\n");
  write_file("entity.xml", "<soft_link>a&amp;b</soft_link>\n");
  write_file("empty.xml", "");
  // The target does hold a soft_link element, yet sym.xml has to resolve to itself.
  ASSERT_EQ(symlink("link.xml", "sym.xml"), 0);
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"link.xml", "../../projects/p/real.xml"},
      {"entity.xml", "a&b"},
      {"plain.dat", "plain.dat"},
      {"sym.xml", "sym.xml"},
      {"missing.xml", "missing.xml"},
      {"empty.xml", "empty.xml"},
  };
  for (const Case& c : cases) {
    char buf[1024];
    EXPECT_EQ(quirn_resolve_soft_link(c.name, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, c.expected) << c.name;
    std::string s;
    EXPECT_EQ(quirn_resolve_soft_link(c.name, s), 0);
    EXPECT_EQ(s, c.expected) << c.name;
  }
  char small[8];
  EXPECT_EQ(quirn_resolve_soft_link("a_rather_long_name", small, sizeof(small)), 0);
  EXPECT_STREQ(small, "a_rathe");
  // The first 7 characters of the element's text are two blanks and ../.., and trimming leaves 5.
  EXPECT_EQ(quirn_resolve_soft_link("link.xml", small, sizeof(small)), 0);
  EXPECT_STREQ(small, "../..");  // cut before the blanks are trimmed
  std::string s;
  EXPECT_EQ(quirn_resolve_soft_link(nullptr, s), -116);
  EXPECT_EQ(quirn_resolve_soft_link(nullptr, small, sizeof(small)), -116);
}

// Names in another directory: the link's text is a name in that directory,
// unless it is absolute.
TEST_F(InitDataTest, SoftLinksOfAnotherDirectory) {
  ASSERT_EQ(mkdir("slot", 0755), 0);
  write_file("slot/link.xml", "<soft_link>../projects/real.xml</soft_link>\n");
  write_file("slot/absolute.xml", "<soft_link>/projects/real.xml</soft_link>\n");
  write_file("slot/plain.xml", "<vbox_job/>\n");
  // Same name as the link in slot, with another text: looking it up in the working directory by
  // mistake would give working.xml.
  write_file("link.xml", "<soft_link>working.xml</soft_link>\n");
  const struct {
    const char* dir;
    const char* name;
    const char* expected;
  } cases[] = {
      {"slot", "link.xml", "slot/../projects/real.xml"},
      {"slot", "absolute.xml", "/projects/real.xml"},
      {"slot", "plain.xml", "slot/plain.xml"},
      {"slot", "missing.xml", "slot/missing.xml"},
      {".", "link.xml", "working.xml"},
      {"", "link.xml", "working.xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_soft_link_in(c.dir, c.name), c.expected) << c.dir << " " << c.name;
}

// Another directory's file is read into the record given; the process-wide
// record stays as it was, and the messages go to the sink alone.
TEST_F(InitDataTest, ReadsTheFileOfTheDirectoryItIsGiven) {
  ASSERT_EQ(mkdir("slot", 0755), 0);
  // A file with slot 1 in the working directory; reading it instead of the one in slot would show
  // in aid.slot.
  write_file(INIT_DATA_FILE, "<app_init_data><slot>1</slot></app_init_data>\n");
  APP_INIT_DATA aid;
  READER_MESSAGES messages;
  // Taken as found, because earlier tests in the same process may have filled the record.
  const int process_slot = quirn_init_data().slot;
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_init_data_file("slot", aid, messages), -108);
  write_file("slot/" INIT_DATA_FILE, "<app_init_data>oops<slot>7</slot></app_init_data>\n");
  EXPECT_EQ(read_init_data_file("slot", aid, messages), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(aid.slot, 7);
  // This sink keeps the bare text, without the stamp that comes before it on standard error.
  EXPECT_EQ(messages.texts, std::vector<std::string>{"unexpected text in init_data.xml: oops"});
  EXPECT_EQ(quirn_init_data().slot, process_slot);
}

// The client's checkpoint period, whatever it holds, gives a countdown in
// int's range: past it the conversion is undefined (on x86 the countdown
// became the 300 s default).
TEST_F(InitDataTest, CheckpointPeriodFromTheClientStaysInRange) {
  // 600.9 is cut to 600; values beyond int's maximum, infinity among them, end at 2147483647;
  // zero, negative values and NaN give 300.
  const struct {
    const char* period;
    int countdown;
  } cases[] = {
      {"600.9", 600},      {"1e10", 2147483647}, {"inf", 2147483647}, {"-inf", 300},
      {"nan", 300},        {"-5", 300},          {"0", 300},          {"2147483647.5", 2147483647},
  };
  for (const auto& c : cases) {
    // The period goes through the file, so the parser's reading of inf and nan is covered too.
    write_file(INIT_DATA_FILE, std::string("<app_init_data>\n<checkpoint_period>") + c.period +
                                   "</checkpoint_period>\n</app_init_data>\n");
    ASSERT_EQ(read_process_record(), 0) << c.period;
    EXPECT_EQ(checkpoint_countdown_start(), c.countdown) << c.period;
  }
}

}  // namespace
