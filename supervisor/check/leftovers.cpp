/*
 * Lists the files in a slot directory that will alter the next run, pairing each with its effect
 * in plain words. find_leftovers leads: the client's own files first, then the checkpoint, then
 * what needs a readable job, namely QEMU files or a missing disk image, the guest's files in
 * "shared" and VM folders. The helpers append to one vector handed down by reference, so the order
 * of the calls is the order the caller sees. A job or checkpoint that can't be parsed is treated
 * like an absent one.
 */
#include "supervisor/check/leftovers.h"

#include <cstdio>
#include <algorithm>

#include "jobfiles/vbox_checkpoint.h"
#include "jobfiles/vbox_job.h"
#include "lib/fs.h"
#include "vm/qemu/qemu_vm.h"

namespace {

// Without a newline find gives npos and the whole text is returned. An unreadable file and an
// empty first line both give "", which leaves the status blank in the message built from it.
std::string first_line(const std::string& path) {
  std::string text;
  if (read_file_string(path.c_str(), text, 4096, false) != 0) return "";
  return text.substr(0, text.find('\n'));
}

std::string in_slot(const std::string& slot, const std::string& name) { return slot + "/" + name; }

void add(std::vector<LEFTOVER>& found, const std::string& file, const std::string& effect) {
  found.push_back({file, effect});
}

// The client's own files; true when an earlier run finished.
bool client_leftovers(const std::string& slot, std::vector<LEFTOVER>& found) {
  bool finished = path_exists(in_slot(slot, "quirn_finish_called").c_str());
  if (finished) {
    add(found, "quirn_finish_called",
        "an earlier run finished with status " + first_line(in_slot(slot, "quirn_finish_called")) +
            "; vmcarrier's final end removed that run's VM and its disk image");
  }
  if (path_exists(in_slot(slot, "quirn_temporary_exit").c_str())) {
    add(found, "quirn_temporary_exit", "an earlier run exited temporarily; the next run goes on from its VM");
  }
  return finished;
}

// What the checkpoint does to the next run; job is null when none could be read.
std::string checkpoint_effect(const VBOX_CHECKPOINT& checkpoint, const VBOX_JOB* job) {
  char text[256];
  // Only a checkpoint with CPU time counted is told as a snapshot restore; otherwise just the
  // elapsed time carries over.
  if (checkpoint.cpu_time > 0) {
    snprintf(text, sizeof text,
             "an earlier run's checkpoint (%.0f s CPU time): the run restores the VM's snapshot instead "
             "of booting, and counts on from %.0f s elapsed",
             checkpoint.cpu_time, checkpoint.elapsed_time);
  } else {
    snprintf(text, sizeof text, "an earlier run's checkpoint: the run counts on from %.0f s elapsed",
             checkpoint.elapsed_time);
  }
  std::string effect = text;
  // Strictly past the limit: with a duration of 100, a checkpoint at 150 s adds this ending and
  // one at exactly 100 s does not. A duration of zero or less never adds it.
  if (job && job->job_duration > 0 && checkpoint.elapsed_time > job->job_duration) {
    effect += "; that is past the job's duration, so the run ends at once with exit status 197";
  }
  return effect;
}

// The guest's trigger and progress files an earlier guest left in "shared".
void guest_file_leftovers(const std::string& slot, const VBOX_JOB& job, std::vector<LEFTOVER>& found) {
  struct GUEST_FILE {
    // A reference into job, not a copy, so job must outlive the table; the loops below bind by
    // reference too, since a loop copy would be gone before the table is read.
    const std::string& name;
    const char* effect;
  };
  std::vector<GUEST_FILE> files = {
      {job.completion_trigger_file, "the run finishes at once with the earlier guest's status and message"},
      {job.temporary_exit_trigger_file, "the run exits temporarily at once, as the earlier guest asked"},
      {job.heartbeat_filename, "counts as a fresh heartbeat at the first check, even when the guest never "
                               "writes one"},
      {job.fraction_done_filename, "the earlier run's progress is reported until the guest writes its own"},
  };
  for (const std::string& t : job.trickle_trigger_file) {
    files.push_back({t, "sent again as a trickle message at once"});
  }
  for (const VBOX_INTERMEDIATE_UPLOAD& u : job.intermediate_upload_file) {
    files.push_back({u.file, "uploaded again at once"});
  }
  for (const GUEST_FILE& f : files) {
    std::string file = "shared/" + f.name;
    // An element the job leaves unset has an empty name, and "shared/" alone would then match the
    // directory itself.
    if (!f.name.empty() && path_exists(in_slot(slot, file).c_str())) add(found, file, f.effect);
  }
}

// The VM folder ("quirn_" and the digest) that a temporary exit keeps.
void vm_folder_leftovers(const std::string& slot, std::vector<LEFTOVER>& found) {
  DIRECTORY_READER dir(slot.c_str());
  std::vector<std::string> names;
  for (std::string name; dir.next_name(name);) names.push_back(name);
  // Directory entries come in no promised order; sorting keeps the list the same from one call to
  // the next.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.compare(0, 6, "quirn_") != 0) continue;
    // The prefix alone is not enough, as "quirn_finish_called" and "quirn_temporary_exit" carry it
    // too. A VM folder must hold a .vbox file of its own name, as in quirn_12/quirn_12.vbox.
    if (!path_exists(in_slot(slot, name + "/" + name + ".vbox").c_str())) continue;
    add(found, name + "/",
        "an earlier run's VM folder: vmcarrier starts that VM again (registering it when VirtualBox no longer "
        "knows it) instead of creating one");
  }
}

// A QEMU VM's files that a temporary exit or a killed run keeps.
void qemu_leftovers(const std::string& slot, std::vector<LEFTOVER>& found) {
  const struct {
    const char* file;
    const char* effect;
  } files[] = {
      {qemu_overlay_filename, "an earlier run's VM disk: vmcarrier starts the VM on it (from its last checkpoint "
                              "when the checkpoint file says there is one) instead of a fresh one"},
      {qemu_saved_state_filename, "an earlier run's saved VM: the next start resumes it where it stopped"},
      {qemu_pid_filename, "names the earlier run's QEMU: vmcarrier stops it first if it still runs"},
  };
  for (const auto& f : files) {
    if (path_exists(in_slot(slot, f.file).c_str())) add(found, f.file, f.effect);
  }
}

}  // namespace

std::vector<LEFTOVER> find_leftovers(const std::string& slot) {
  std::vector<LEFTOVER> found;
  bool finished = client_leftovers(slot, found);
  VBOX_JOB job;
  VBOX_CHECKPOINT checkpoint;
  // The effects are told in their own words; the readers' messages are not.
  READER_MESSAGES untold;
  // Looking for the file first keeps parse from running on an absent one.
  bool has_job = path_exists(in_slot(slot, "vbox_job.xml").c_str()) && job.parse(slot, untold) == 0;
  bool has_checkpoint =
      path_exists(in_slot(slot, VBOX_CHECKPOINT_FILENAME).c_str()) && checkpoint.parse(slot, untold) == 0;
  if (has_checkpoint) {
    // Null rather than a job that failed to parse, so its duration is never compared.
    add(found, VBOX_CHECKPOINT_FILENAME, checkpoint_effect(checkpoint, has_job ? &job : nullptr));
  }
  // From here on the job's settings decide what to look for, so without them even a VM folder goes
  // untold.
  if (!has_job) return found;

  if (job_hypervisor(job) == JOB_HYPERVISOR::qemu) {
    qemu_leftovers(slot, found);
  } else if (!job.enable_isocontextualization && job.multiattach_vdi_file.empty() &&
             !path_exists(in_slot(slot, "vm_image.vdi").c_str())) {
    // The one finding about a file that is absent. It is skipped for QEMU jobs and for jobs with
    // isocontextualization or a multiattach disk. Only a finish file lets the text blame the
    // earlier run; otherwise it just names the usual cause.
    add(found, "vm_image.vdi",
        finished ? "missing: the earlier run's final end deleted it; copy the disk image in again"
                 : "missing: a final end deletes it; copy the disk image in again");
  }
  if (job.enable_shared_directory) guest_file_leftovers(slot, job, found);
  vm_folder_leftovers(slot, found);
  return found;
}
