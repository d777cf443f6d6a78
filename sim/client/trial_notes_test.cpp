#include "sim/client/trial_notes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"

namespace {

// The summary's lines: warnings and notes of the run, each once with its
// count; other lines, the continuation of a message and a quoted "NOTE:"
// inside another line are not among them.
TEST(TrialNotes, WarningAndNoteLinesOfTheLog) {
  std::string log =
      "2027-01-04 10:00:00 (7): Detected: VirtualBox VboxManage Interface (Version: 7.0.14)\n"
      "2027-01-04 10:00:01 (7): WARNING: The client could not upload an intermediate file. (out.dat, status "
      "-161)\n"
      "2027-01-04 10:00:02 (7): Error in VM state for VM: -158\n"
      "Command:\nNOTE: not a line of its own\n"
      "2027-01-04 10:00:03 (7): NOTE: Kept shared/t to send it again at the next try.\n"
      "2027-01-04 10:00:13 (7): NOTE: Kept shared/t to send it again at the next try.\n"
      "10:00:14 (7): NOTE: a runtime line without the date\n"
      "2027-01-04 10:00:15 (7): Status Report: NOTE: inside\n";
  std::vector<std::string> expected = {
      "WARNING: The client could not upload an intermediate file. (out.dat, status -161)",
      "NOTE: Kept shared/t to send it again at the next try. (2 times)"};
  EXPECT_EQ(warning_and_note_lines(log), expected);
  EXPECT_TRUE(warning_and_note_lines("").empty());
}

// Which setting decides the first checkpoint, for each way round.
TEST(TrialNotes, FirstCheckpointNamesItsSetting) {
  struct CASE {
    CHECKPOINT_SETTINGS s;
    const char* starts;
    const char* names;
  } cases[] = {
      {{300, 60, true, 126.4}, "first checkpoint about 426 s into the job's running time: vmcarrier's offset of 126 s",
       "then every 300 s: the init data's checkpoint period (--checkpoint-period), which is above the job's "
       "minimum_checkpoint_interval of 60 s"},
      {{5, 600, true, 0.4}, "first checkpoint about 600 s",
       "then every 600 s: the job's minimum_checkpoint_interval, which is above the init data's checkpoint "
       "period of 5 s (--checkpoint-period)"},
      {{30, 30, true, 10}, "first checkpoint about 40 s", "alike"},
      {{30, 600, false, 10}, "checkpoints without snapshots (disable_automatic_checkpoints)",
       "checkpoint period of 30 s has passed (--checkpoint-period)"},
  };
  for (const CASE& c : cases) {
    std::string words = first_checkpoint_words(c.s);
    EXPECT_EQ(words.rfind(c.starts, 0), 0u) << words;
    EXPECT_NE(words.find(c.names), std::string::npos) << words;
  }
}

TEST(TrialNotes, VmFoldersOfTheSlot) {
  char tmpl[] = "/tmp/vmc_trial_notes_XXXXXX";
  std::string slot = mkdtemp(tmpl);
  for (const char* dir : {"quirn_b", "quirn_a", "quirn_empty", "shared"}) mkdir((slot + "/" + dir).c_str(), 0755);
  for (const char* file : {"quirn_a/quirn_a.vbox", "quirn_b/quirn_b.vbox", "shared/shared.vbox"}) {
    FILE* f = fopen((slot + "/" + file).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  std::vector<std::string> expected = {"quirn_a", "quirn_b"};
  EXPECT_EQ(trial_vm_names(slot), expected);
  EXPECT_EQ(system(("rm -rf '" + slot + "'").c_str()), 0);
}

}  // namespace
