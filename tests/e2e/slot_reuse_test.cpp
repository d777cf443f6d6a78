// Scenarios of a slot that an earlier run left behind: a checkpoint whose
// VM is gone, a VM folder whose settings are damaged, a checkpoint file that
// cannot be read, a VM of the same name that is another slot's. The job goes
// on, cold when it must, the CPU time the client was told never goes back,
// and another job's VM is never touched.
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/e2e/cost.h"
#include "tests/e2e/scenario.h"

namespace {

std::string checkpoint(double elapsed, double cpu) {
  char text[256];
  snprintf(text, sizeof text,
           "<vbox_checkpoint>\n    <elapsed_time>%f</elapsed_time>\n    <cpu_time>%f</cpu_time>\n"
           "    <webapi_port>0</webapi_port>\n    <remote_desktop_port>0</remote_desktop_port>\n"
           "</vbox_checkpoint>\n",
           elapsed, cpu);
  return text;
}

// The VM's name for the result "slotrun_wu_0", given to slotrun where a
// scenario needs a VM name known beforehand: "quirn_" and the first 16
// hexadecimal digits of its MD5.
const std::string kVm = "quirn_0e5752a3d4cc93b6";
const char kResultArgs[] = "--set result_name=slotrun_wu_0";

// The first status message the client got, as slotrun recorded it.
std::string first_status(const SCENARIO_RESULT& r) {
  size_t at = r.record.find("\"channel\": \"app_status\"");
  if (at == std::string::npos) return "";
  return r.record.substr(at, r.record.find('}', at) - at);
}

// A checkpoint that holds CPU time, but VirtualBox and the slot have no VM
// (its folder lost, VirtualBox's home emptied, the VM removed by hand): the
// VM is created afresh and has no snapshot, so it boots cold, and the CPU
// time already reported stays.
TEST(SlotReuse, CheckpointWhoseVmIsGoneBootsCold) {
  SCENARIO_RUN run({.job = shared_job(""),
                   .guest = guest_script("append shared/journal cold\\n\nsleep 2\npoweroff 0\n"),
                   .files = {{"vbox_checkpoint.xml", checkpoint(100, 12.5)}}});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.finish, "0\n");
  EXPECT_EQ(r.file("shared/journal"), "cold\n");
  EXPECT_EQ(r.commands.find("restorecurrent"), std::string::npos) << r.commands;
  EXPECT_EQ(r.log_count("WARNING: The VM has no snapshot to restore"), 1);
  EXPECT_EQ(r.log_count("Restore completed."), 0);
  EXPECT_NE(first_status(r).find("<checkpoint_cpu_time>1.250000e+01</checkpoint_cpu_time>"), std::string::npos)
      << first_status(r);
  EXPECT_TRUE(r.leftover_pids.empty());
}

// A VM folder left in the slot whose settings file is damaged cannot be
// registered again; the damaged file is set aside and the VM created afresh
// instead of ending the job.
TEST(SlotReuse, LeftOverFolderWithDamagedSettingsIsRecreated) {
  SCENARIO_RUN run({.job = shared_job(""),
                   .guest = guest_script("append shared/journal cold\\n\nsleep 2\npoweroff 0\n"),
                   .files = {{"vbox_checkpoint.xml", checkpoint(100, 12.5)},
                             {kVm + "/" + kVm + ".vbox", "<?xml version=\"1.0\"?>\n<VirtualBox xmlns"}},
                   .client_args = words(kResultArgs)});
  const SCENARIO_RESULT& r = run.r;
  SCOPED_TRACE(run.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.finish, "0\n");
  EXPECT_EQ(r.file("shared/journal"), "cold\n");
  EXPECT_EQ(r.log_count("WARNING: The VM's settings file cannot be registered"), 1);
  EXPECT_EQ(r.log_count("Could not register"), 0);
  EXPECT_EQ(r.file(kVm + "/" + kVm + ".vbox-damaged"), "<?xml version=\"1.0\"?>\n<VirtualBox xmlns");
  EXPECT_TRUE(r.leftover_pids.empty());
}

// A checkpoint file that cannot be read while the VM keeps its snapshot: the
// next start resumes the snapshot instead of booting cold, and reports the CPU
// time the client gave (its record of the last checkpoint).
E2E_COST(SlotReuse, UnreadableCheckpointResumesTheSnapshot, 27);
TEST(SlotReuse, UnreadableCheckpointResumesTheSnapshot) {
  SCENARIO_SETUP first{.job = shared_job("<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"),
                       .guest = guest_script("append shared/journal one\\n\nwrite shared/later 1\\n\nsleep 15\n"
                                      "append shared/journal two\\n\nsleep 1\npoweroff 0\n"),
                       .deadline = 90};
  SCENARIO_RUN before(first);
  SCOPED_TRACE(before.trace());
  ASSERT_TRUE(before.r.finished_in_time);
  ASSERT_EQ(before.r.temporary_exit, "1\n");
  ASSERT_NE(before.r.commands.find("snapshot"), std::string::npos);

  // Torn, as a crash while an old program wrote it in place leaves it.
  unlink((before.r.slot + "/quirn_temporary_exit").c_str());
  SCENARIO_RUN after({.files = {{"vbox_checkpoint.xml", "<vbox_checkpoint>\n    <elapsed_ti"}},
                     .client_args = words("--set wu_cpu_time=7"),
                     .deadline = 90,
                     .root = before.r.root});
  const SCENARIO_RESULT& r = after.r;
  SCOPED_TRACE(after.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.finish, "0\n");
  EXPECT_EQ(r.file("shared/journal"), "one\ntwo\n");
  EXPECT_EQ(r.log_count("WARNING: vbox_checkpoint.xml cannot be read"), 1);
  EXPECT_EQ(r.log_count("Restore completed."), 1);
  EXPECT_NE(first_status(r).find("<checkpoint_cpu_time>7.000000e+00</checkpoint_cpu_time>"), std::string::npos)
      << first_status(r);
  EXPECT_TRUE(r.leftover_pids.empty());
}

// Two slots of one VirtualBox home whose jobs have the same VM name (one
// result run twice, or standalone runs): the second must leave the first
// slot's VM alone, neither starting its guest nor deleting it at its end.
TEST(SlotReuse, VmOfAnotherSlotIsLeftAlone) {
  SCENARIO_RUN first({.job = shared_job("<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"),
                      .guest = guest_script("append shared/journal one\\n\nwrite shared/later 1\\n\nsleep 15\n"
                                     "append shared/journal two\\n\nsleep 1\npoweroff 0\n"),
                      .client_args = words(kResultArgs),
                      .deadline = 90});
  SCOPED_TRACE(first.trace());
  ASSERT_TRUE(first.r.finished_in_time);
  ASSERT_EQ(first.r.temporary_exit, "1\n");

  SCENARIO_RUN second({.job = shared_job(""),
                       .guest = guest_script("append shared/journal other\\n\nsleep 2\npoweroff 0\n"),
                       .client_args = words(kResultArgs),
                       .deadline = 120,
                       .home = first.r.home});
  const SCENARIO_RESULT& r = second.r;
  SCOPED_TRACE(second.trace());
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_FALSE(r.has_finish) << r.finish;
  EXPECT_EQ(r.temporary_exit, "86400\nVM environment needs to be cleaned up.\n");
  EXPECT_EQ(r.log_count("registered from another folder"), 1);
  EXPECT_EQ(r.commands.find("startvm"), std::string::npos) << r.commands;
  EXPECT_EQ(r.commands.find("unregistervm"), std::string::npos) << r.commands;
  EXPECT_EQ(first.r.file("shared/journal"), "one\n");
  EXPECT_TRUE(first.r.exists(kVm + "/" + kVm + ".vbox"));
  EXPECT_TRUE(first.r.exists("vm_image.vdi"));
  EXPECT_TRUE(r.leftover_pids.empty());
}

}  // namespace
