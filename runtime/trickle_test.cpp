/*
 * Checks the files and flags through which a job exchanges trickles and uploads with its client.
 * Most cases call a quirn_ function in the fixture's directory, then compare both sides of its
 * effect: the file on disk and the flags or list in state(). For uploads, the path goes from a
 * request file, through status files that read_upload_status_files() collects, to a lookup by
 * name. Status line parsing is tested apart, on plain strings.
 */
#include "runtime/trickle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/fake_clock.h"
#include "lib/fs.h"
#include "runtime/runtime_test_support.h"

namespace {

using Trickle = RUNTIME_FIXTURE;

TEST_F(Trickle, TrickleUpFileContents) {
  struct {
    const char* variety;
    const char* text;
    const char* file;
  } cases[] = {
      {"cpu_time", "", "<variety>cpu_time</variety>\n"},
      {"cpu_time", "<cpu_time>12.000000</cpu_time>",
       "<variety>cpu_time</variety>\n<cpu_time>12.000000</cpu_time>"},
      {"results", "line 1\nline 2\n", "<variety>results</variety>\nline 1\nline 2\n"},
  };
  for (const auto& c : cases) {
    // Cleared in each round, so that the flag seen below was set by this call and not by the case
    // before.
    state().trickle_up_waiting = false;
    ASSERT_EQ(quirn_send_trickle_up(c.variety, c.text), 0);
    EXPECT_EQ(read_whole_file(TRICKLE_UP_FILE), c.file);
    EXPECT_TRUE(state().trickle_up_waiting);
  }
}

TEST_F(Trickle, UnopenableTrickleFileQueuesNothing) {
  SCOPED_FAKE_CLOCK clock;  // the open's retries take no real time
  // A directory standing at the file's path makes every open for writing fail, whatever rights the
  // test runs with.
  ASSERT_EQ(mkdir(TRICKLE_UP_FILE, 0700), 0);
  EXPECT_EQ(quirn_send_trickle_up("v", "t"), -108);
  EXPECT_FALSE(state().trickle_up_waiting);
}

TEST_F(Trickle, UploadRequestCreatesAnEmptyFileAndStartsWatching) {
  ASSERT_EQ(quirn_upload_file("result.tgz"), 0);
  EXPECT_EQ(read_whole_file(UPLOAD_REQUEST_PREFIX "result.tgz"), "");
  EXPECT_TRUE(state().upload_request_waiting);
  EXPECT_TRUE(state().trickle_down_watching);

  // Drops the flags the first request set; without this the two EXPECT_FALSE checks below would
  // see the old values instead of what the failed request did.
  reset_runtime_state();
  SCOPED_FAKE_CLOCK clock;
  ASSERT_EQ(mkdir(UPLOAD_REQUEST_PREFIX "blocked", 0700), 0);
  EXPECT_EQ(quirn_upload_file("blocked"), -108);
  EXPECT_FALSE(state().upload_request_waiting);
  EXPECT_FALSE(state().trickle_down_watching);
}

// The number's base follows its prefix: 0x1f reads as 31 and 017, octal, as 15. Leading text,
// leading blanks and a missing closing tag are accepted, but an opening tag with no digits after
// it is not. Both ends of int's range, 2147483647 and -2147483648, still parse.
TEST(UploadStatusLine, Parse) {
  struct {
    const char* line;
    bool ok;
    int status;
  } cases[] = {
      {"<status>0</status>", true, 0},        {"<status>-161</status>\n", true, -161},
      {"<status>0x1f</status>", true, 31},    {"<status>017</status>", true, 15},
      {"junk <status>5", true, 5},            {"<status> 7</status>", true, 7},
      {"<status></status>", false, 0},        {"<status>abc</status>", false, 0},
      {"<result>0</result>", false, 0},       {"", false, 0},
      {"<status>99999999999999999999</status>", false, 0},
      // Past int's range: cut to int these would read as success or as a
      // different failure.
      {"<status>4294967296</status>", false, 0},  {"<status>-4294967297</status>", false, 0},
      {"<status>0x100000000</status>", false, 0}, {"<status>2147483647</status>", true, 2147483647},
      {"<status>-2147483648</status>", true, -2147483647 - 1},
  };
  for (const auto& c : cases) {
    // A value that no case expects: it shows that a refused line leaves the caller's status
    // untouched instead of setting it to 0, which would read as a success.
    int status = 12345;
    EXPECT_EQ(parse_upload_status_line(c.line, status), c.ok) << c.line;
    EXPECT_EQ(status, c.ok ? c.status : 12345) << c.line;
  }
}

// The part of the file name after the prefix is the key for the lookup. Files without a readable
// status add no entry, so their names give the same -161 as a name that was never there, and a
// file whose name does not begin with the prefix is passed over.
TEST_F(Trickle, StatusFilesAreReadIntoTheList) {
  write_file(UPLOAD_STATUS_PREFIX "a.dat", "<status>0</status>\n");
  write_file(UPLOAD_STATUS_PREFIX "b.dat", "<status>0x10</status>\n");
  write_file(UPLOAD_STATUS_PREFIX "bad.dat", "no status here\n");
  write_file(UPLOAD_STATUS_PREFIX "empty.dat", "");
  write_file(UPLOAD_STATUS_PREFIX, "<status>3</status>\n");
  write_file("other_ufs_c.dat", "<status>1</status>\n");
  read_upload_status_files();
  EXPECT_EQ(quirn_upload_file_status("a.dat"), 0);
  EXPECT_EQ(quirn_upload_file_status("b.dat"), 16);
  EXPECT_EQ(quirn_upload_file_status("bad.dat"), -161);
  EXPECT_EQ(quirn_upload_file_status("empty.dat"), -161);
  EXPECT_EQ(quirn_upload_file_status(""), 3) << "a file named just the prefix";
  EXPECT_EQ(quirn_upload_file_status("c.dat"), -161);
  EXPECT_EQ(quirn_upload_file_status("a.da"), -161) << "names match exactly";
  // Three entries: a.dat, b.dat and the empty name. Counted after the lookups, so it also shows
  // that a failed lookup adds nothing.
  EXPECT_EQ(state().upload_status_list.size(), 3u);
}

// Reading again appends a second entry for a.dat and does not replace the first, hence the size of
// 2. The lookup returns the earlier entry, so the later 0 does not hide the -1.
TEST_F(Trickle, TheFirstStatusSeenIsKept) {
  write_file(UPLOAD_STATUS_PREFIX "a.dat", "<status>-1</status>\n");
  read_upload_status_files();
  write_file(UPLOAD_STATUS_PREFIX "a.dat", "<status>0</status>\n");
  read_upload_status_files();
  EXPECT_EQ(state().upload_status_list.size(), 2u);
  EXPECT_EQ(quirn_upload_file_status("a.dat"), -1);
}

TEST_F(Trickle, TrickleDownTakesTheFirstMatchingName) {
  write_file("unrelated.xml", "");
  write_file("msg_trickle_down_7.xml", "<x/>");
  // Room for 7 characters and the terminating zero, so the name found is longer than the buffer;
  // the call still succeeds.
  char name[8];
  ASSERT_TRUE(quirn_receive_trickle_down(name, sizeof name));
  EXPECT_STREQ(name, "msg_tri") << "cut to the buffer";
}

}  // namespace
