/*
 * Builds throwaway slot directories from a table and checks which leftovers find_leftovers
 * reports, and in what order. Each case writes its files into a new temporary directory, calls the
 * function once, compares the names through files_of, looks for a piece of the first effect and
 * removes the directory. One further test covers a slot that doesn't exist.
 */
#include "supervisor/check/leftovers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Names a file for each guest element the finder looks up, so a case picks its leftovers just by
// creating files under "shared". The duration of 100 is what the checkpoint cases are measured
// against: 20 s elapsed stays below it, 150 s goes past.
const char kJob[] =
    "<vbox_job>\n<os_name>Linux26</os_name>\n<enable_shared_directory/>\n"
    "<completion_trigger_file>job_done</completion_trigger_file>\n"
    "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"
    "<heartbeat_filename>hb</heartbeat_filename>\n<fraction_done_filename>progress</fraction_done_filename>\n"
    "<trickle_trigger_file>status_trickle</trickle_trigger_file>\n"
    "<intermediate_upload_file>part.dat</intermediate_upload_file>\n<job_duration>100</job_duration>\n"
    "</vbox_job>\n";

struct CASE {
  const char* name;
  std::map<std::string, std::string> files;  // slot-relative name -> content
  std::vector<std::string> found;            // the leftovers' files, in order
  // The default "" is found in any text, so a case that leaves it out checks no wording.
  const char* effect_piece = "";             // in the first leftover's effect
};

std::vector<std::string> files_of(const std::vector<LEFTOVER>& list) {
  std::vector<std::string> names;
  for (const LEFTOVER& l : list) names.push_back(l.file);
  return names;
}

// Each case is one slot as an earlier run (or a fresh copy) leaves it.
TEST(Leftovers, WhatAnEarlierRunLeftIsFound) {
  const std::string image = "vm_image.vdi";
  const std::string vm = "quirn_0123456789abcdef";
  // Some entries are there to be ignored: "quirn_unrelated" has the prefix but no .vbox file, and
  // "shared/other" is named nowhere in the job. "shared/hb" is empty because existence alone
  // counts. The final end has no disk image, so its absence is expected between the finish file
  // and the guest's file.
  const CASE cases[] = {
      {"a fresh copy of the job", {{"vbox_job.xml", kJob}, {image, "disk"}}, {}},
      {"a program without a job file", {{"quirn_temporary_exit", "60\n"}}, {"quirn_temporary_exit"}},
      {"a final end",
       {{"vbox_job.xml", kJob}, {"quirn_finish_called", "0\n"}, {"shared/job_done", "0\n1\nold\n"}},
       {"quirn_finish_called", image, "shared/job_done"},
       "finished with status 0;"},
      {"a temporary exit that keeps its VM",
       {{"vbox_job.xml", kJob},
        {image, "disk"},
        {"quirn_temporary_exit", "86400\n"},
        {"vbox_checkpoint.xml",
         "<vbox_checkpoint>\n<elapsed_time>20</elapsed_time>\n<cpu_time>12</cpu_time>\n</vbox_checkpoint>\n"},
        {vm + "/" + vm + ".vbox", "<VirtualBox/>"},
        {"quirn_unrelated/file", "x"}},
       {"quirn_temporary_exit", "vbox_checkpoint.xml", vm + "/"}},
      {"a checkpoint past the job's duration",
       {{"vbox_job.xml", kJob},
        {image, "disk"},
        {"vbox_checkpoint.xml", "<vbox_checkpoint>\n<elapsed_time>150</elapsed_time>\n</vbox_checkpoint>\n"}},
       {"vbox_checkpoint.xml"},
       "exit status 197"},
      {"the guest's files in shared",
       {{"vbox_job.xml", kJob},
        {image, "disk"},
        {"shared/later", "60\n"},
        {"shared/hb", ""},
        {"shared/progress", "0.5\n"},
        {"shared/status_trickle", "<x/>"},
        {"shared/part.dat", "data"},
        {"shared/other", "kept by the guest"}},
       {"shared/later", "shared/hb", "shared/progress", "shared/status_trickle", "shared/part.dat"}},
      // A QEMU job keeps its base disk; its VM is the overlay, a saved
      // state and the pid file of its QEMU.
      {"a fresh copy of a QEMU job",
       {{"vbox_job.xml", "<vbox_job><hypervisor>qemu</hypervisor></vbox_job>"}, {"vm_image.qcow2", "disk"}},
       {}},
      {"a killed run of a QEMU job",
       {{"vbox_job.xml", "<vbox_job><hypervisor>qemu</hypervisor></vbox_job>"},
        {"qemu_overlay.qcow2", "disk"},
        {"qemu_saved_state", "state"},
        {"qemu.pid", "123 456\n"}},
       {"qemu_overlay.qcow2", "qemu_saved_state", "qemu.pid"},
       "an earlier run's VM disk"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    // mkdtemp writes the chosen name into this array, so it must be writable and start afresh with
    // the XXXXXX for each case.
    char tmpl[] = "/tmp/vmc_leftovers_XXXXXX";
    std::string slot = mkdtemp(tmpl);
    for (const auto& [name, text] : c.files) {
      fs::path p = fs::path(slot) / name;
      fs::create_directories(p.parent_path());
      // The unnamed stream closes at the end of the statement, so the content is on disk before
      // the finder reads it.
      std::ofstream(p, std::ios::binary) << text;
    }
    std::string cwd = fs::current_path();
    std::vector<LEFTOVER> found = find_leftovers(slot);
    // The finder must not leave the process in another working directory, since callers may go on
    // using relative paths.
    EXPECT_EQ(fs::current_path(), cwd);
    EXPECT_EQ(files_of(found), c.found);
    // Guards found[0] for the cases that expect nothing.
    if (!found.empty()) {
      EXPECT_NE(found[0].effect.find(c.effect_piece), std::string::npos) << found[0].effect;
    }
    for (const LEFTOVER& l : found) EXPECT_FALSE(l.effect.empty()) << l.file;
    fs::remove_all(slot);
  }
}

// No job can be read there, so not even the missing disk image is reported.
TEST(Leftovers, AMissingSlotHasNone) { EXPECT_TRUE(find_leftovers("/nonexistent/slot").empty()); }

}  // namespace
