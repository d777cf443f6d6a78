/*
 * Checks what one look at the guest's files in the slot's shared folder brings back. The tests put
 * files into a slot directory, call look_at_guest with a GUEST_LOOK that picks the parts to read,
 * and compare the GUEST_REPORT field by field. They also hold the look to its side conditions: a
 * refused file is reported in the result and not logged, files stay where they are, and no
 * descriptor is left open.
 */
#include "supervisor/guest_report.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "supervisor/shared_files.h"
#include "supervisor/testing/slot_dir.h"

namespace {

// Sets up a slot and a job that names a file for each kind of report. The tests don't create
// "absent" or "b", which stand for files the guest has not written.
class GuestReportTest : public ::testing::Test {
 protected:
  GuestReportTest() {
    job.heartbeat_filename = "hb";
    job.completion_trigger_file = "done";
    job.temporary_exit_trigger_file = "later";
    job.fraction_done_filename = "progress";
    job.trickle_trigger_file = {"msg", "absent"};
    job.intermediate_upload_file = {{"a", false, false}, {"given_up", false, true}, {"b", false, false}};
  }
  SLOT_DIR slot;
  VBOX_JOB job;
  const GUEST_LOOK everything{.heartbeat = true, .completion = true, .temporary_exit = true, .progress = true,
                              .transfers = true};
};

TEST_F(GuestReportTest, OneLookGathersEveryPartAskedFor) {
  SLOT_DIR::put("shared/hb", "");
  SLOT_DIR::put("shared/done", "3\n1\nall done\n");
  SLOT_DIR::put("shared/later", "77\n0\n");
  // Of the two numbers the last one counts, so the fraction is 0.5 and not 0.25.
  SLOT_DIR::put("shared/progress", "0.25\n0.5\n");
  SLOT_DIR::put("shared/msg", "<x>1</x>");
  SLOT_DIR::put("shared/a", "data");
  SLOT_DIR::put("shared/given_up", "data");
  struct stat st;
  ASSERT_EQ(stat("shared/hb", &st), 0);

  GUEST_REPORT g = look_at_guest(job, everything);
  EXPECT_TRUE(g.heartbeat.looked && g.heartbeat.present);
  EXPECT_EQ(g.heartbeat.mtime, st.st_mtime);
  EXPECT_TRUE(g.completion.file.present);
  // The first line gives the number, a second line of 1 sets notice, and the rest is the message
  // with its newline kept.
  EXPECT_EQ(g.completion.first, 3);
  EXPECT_TRUE(g.completion.notice);
  EXPECT_EQ(g.completion.message, "all done\n");
  EXPECT_EQ(g.temporary_exit.first, 77);
  EXPECT_FALSE(g.temporary_exit.notice);
  EXPECT_TRUE(g.progress.read);
  EXPECT_DOUBLE_EQ(g.progress.fraction, 0.5);
  ASSERT_EQ(g.trickles.size(), 2u);
  EXPECT_TRUE(g.trickles[0].present);
  EXPECT_EQ(g.trickles[0].text, "<x>1</x>");
  EXPECT_FALSE(g.trickles[1].present);
  // The upload given up is not looked at.
  ASSERT_EQ(g.uploads.size(), 2u);
  EXPECT_EQ(g.uploads[0].index, 0u);
  EXPECT_TRUE(g.uploads[0].present);
  // The index is the upload's place in the job's list, not in the report: with entry 1 given up,
  // "b" keeps index 2 though it is reported second.
  EXPECT_EQ(g.uploads[1].index, 2u);
  EXPECT_FALSE(g.uploads[1].present);
  // Looking changes nothing.
  EXPECT_TRUE(SLOT_DIR::exists("shared/later"));
  EXPECT_TRUE(SLOT_DIR::exists("shared/msg"));
}

TEST_F(GuestReportTest, PartsNotAskedForAreNotLookedAt) {
  SLOT_DIR::put("shared/done", "3\n");
  SLOT_DIR::put("shared/msg", "m");
  GUEST_REPORT g = look_at_guest(job, {.completion = true});
  EXPECT_TRUE(g.completion.file.present);
  EXPECT_FALSE(g.heartbeat.looked);
  EXPECT_FALSE(g.temporary_exit.file.present);
  EXPECT_FALSE(g.progress.looked);
  EXPECT_TRUE(g.trickles.empty());
  EXPECT_TRUE(g.uploads.empty());
}

// What the guest left that is refused is kept for the user of that part to
// log; the look itself logs nothing.
TEST_F(GuestReportTest, TheLookIsQuiet) {
  SLOT_DIR::put("secret", "password");
  // The links lead to a file that exists, so the refusals come from the links themselves and not
  // from a missing target.
  for (const char* name : {"shared/hb", "shared/done", "shared/progress", "shared/msg", "shared/a"})
    ASSERT_EQ(symlink("../secret", name), 0);
  ASSERT_EQ(mkdir("shared/later", 0755), 0);
  // One byte past the limit: the read is refused, yet the size found is still reported.
  SLOT_DIR::put("shared/big", std::string(trigger_file_limit + 1, 'x'));
  job.temporary_exit_trigger_file = "later";

  testing::internal::CaptureStderr();
  GUEST_REPORT g = look_at_guest(job, everything);
  GUEST_TRIGGER big = read_guest_trigger("big");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  EXPECT_FALSE(g.heartbeat.present);
  EXPECT_STREQ(g.heartbeat.refused, "symbolic link");
  EXPECT_FALSE(g.completion.file.present);
  EXPECT_STREQ(g.completion.file.look_refused, "symbolic link");
  EXPECT_FALSE(g.progress.read);
  EXPECT_STREQ(g.progress.refused, "symbolic link");
  EXPECT_STREQ(g.trickles[0].look_refused, "symbolic link");
  EXPECT_STREQ(g.uploads[0].refused, "symbolic link");
  // A folder is there, but can't be read.
  EXPECT_TRUE(g.temporary_exit.file.present);
  EXPECT_STREQ(g.temporary_exit.file.read_refused, "not a regular file");
  EXPECT_EQ(g.temporary_exit.first, 0);
  EXPECT_EQ(big.file.read_result, -131);
  EXPECT_EQ(big.file.size, static_cast<long long>(trigger_file_limit + 1));
}

// Counts the entries of /proc/self/fd. The count includes ".", ".." and the descriptor of the
// listing itself, so it is useful for comparing two calls, not as an absolute number.
int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// The folder is opened once for a whole look, by its first access, and
// closed with it.
TEST_F(GuestReportTest, TheLookOpensTheFolderOnceAndLeavesNothingOpen) {
  SLOT_DIR::put("shared/done", "3\n");
  int before = open_descriptors();
  {
    SHARED_FOLDER_HOLD hold;
    EXPECT_EQ(open_descriptors(), before);  // nothing opened yet
    EXPECT_TRUE(look_at_shared_file("done").exists);
    EXPECT_EQ(open_descriptors(), before + 1);
    EXPECT_FALSE(look_at_shared_file("absent").exists);
    EXPECT_EQ(read_guest_trigger("done").first, 3);
    EXPECT_EQ(open_descriptors(), before + 1);
  }
  EXPECT_EQ(open_descriptors(), before);
  GUEST_REPORT g = look_at_guest(job, everything);
  EXPECT_EQ(g.completion.first, 3);
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(GuestReportTest, TrickleNamesAreCutTo255Characters) {
  std::string name(300, 'n');
  job.trickle_trigger_file = {name};
  // Linux file names hold at most 255 bytes, so a file with the full name of 300 could not exist;
  // the cut name is the one looked for and reported.
  SLOT_DIR::put("shared/" + name.substr(0, 255), "t");
  GUEST_REPORT g = look_at_guest(job, {.transfers = true});
  ASSERT_EQ(g.trickles.size(), 1u);
  EXPECT_EQ(g.trickles[0].name, name.substr(0, 255));
  EXPECT_TRUE(g.trickles[0].present);
}

}  // namespace
