/*
 * Turns what guest_report's readers found into log lines, runtime calls and changes to the job.
 * Those readers log nothing, so refusals and size warnings are logged here, when a result is used.
 * The two forwarding functions come in pairs: one takes a report already gathered, the other
 * gathers a fresh one and delegates to it. State between calls is kept outside: an unsent trickle
 * stays as its file, each upload's reported and ignore flags live in the job, and the caller holds
 * last_trickle_time.
 */
#include "supervisor/guest_exchange.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <set>

#include "lib/fs.h"
#include "lib/log_line.h"
#include "lib/status_codes.h"
#include "lib/text.h"
#include "supervisor/shared_files.h"

bool read_fraction_done_file(const VBOX_JOB& job, double& fraction) {
  GUEST_PROGRESS p = read_guest_progress(job.fraction_done_filename);
  if (p.refused) note_shared_refusal(job.fraction_done_filename, p.refused);
  // The caller's fraction keeps its old value here. An empty file still counts as read and gives
  // 0.
  if (!p.read) return false;
  fraction = p.fraction;
  return true;
}

double fraction_done_from(const VBOX_JOB& job, double elapsed_time, double fraction, const GUEST_PROGRESS& progress) {
  // A duration wins over a progress file when the job has both. With a job_duration of 200, 50
  // elapsed gives 0.25, and 250 gives 1.25, which the return cuts to 1.
  if (job.job_duration != 0) {
    fraction = elapsed_time / job.job_duration;
  } else if (!job.fraction_done_filename.empty()) {
    if (progress.refused) note_shared_refusal(job.fraction_done_filename, progress.refused);
    // The fraction passed in is replaced even when the file can't be read; it survives only in a
    // job with neither a duration nor a progress file.
    fraction = progress.read ? progress.fraction : 0.001;
  }
  return fraction > 1 ? 1 : fraction;
}

double fraction_done_now(const VBOX_JOB& job, double elapsed_time, double fraction) {
  GUEST_PROGRESS progress;
  // This mirrors the branch order in fraction_done_from, so the file is read only when its value
  // will be used.
  if (job.job_duration == 0 && !job.fraction_done_filename.empty())
    progress = read_guest_progress(job.fraction_done_filename);
  return fraction_done_from(job, elapsed_time, fraction, progress);
}

namespace {

GUEST_TRIGGER read_trigger_file(const std::string& name) {
  GUEST_TRIGGER t = read_guest_trigger(name);
  // note_guest_file_read covers only problems met while reading, so a refusal by the earlier look
  // has to be logged separately.
  if (t.file.look_refused) note_shared_refusal(name, t.file.look_refused);
  note_guest_file_read(t.file, trigger_file_limit);
  return t;
}

}  // namespace

void read_completion_trigger_file(const VBOX_JOB& job, int& exit_code, bool& notice,
                                  std::string& message) {
  // A missing file gives 0, false and an empty message, just as an empty file does, so the outputs
  // alone don't show whether the guest left a trigger.
  GUEST_TRIGGER t = read_trigger_file(job.completion_trigger_file);
  exit_code = t.first;
  notice = t.notice;
  message = t.message;
}

void read_temporary_exit_trigger_file(const VBOX_JOB& job, unsigned int& delay, bool& notice,
                                      std::string& message) {
  GUEST_TRIGGER t = read_trigger_file(job.temporary_exit_trigger_file);
  delay = static_cast<unsigned int>(t.first);
  notice = t.notice;
  message = t.message;
}

std::string init_data_environment_text(const APP_INIT_DATA& aid) {
  char buf[512];
  std::string text;
  text += "QUIRN_USERNAME=" + std::string(aid.user_name) + "\n";
  text += "QUIRN_AUTHENTICATOR=" + std::string(aid.authenticator) + "\n";
  snprintf(buf, sizeof buf, "QUIRN_USERID=%d\n", aid.userid);
  text += buf;
  snprintf(buf, sizeof buf, "QUIRN_HOSTID=%d\n", aid.hostid);
  text += buf;
  // 17 significant digits let a double be read back exactly; 0.1 is written as
  // 0.10000000000000001.
  snprintf(buf, sizeof buf, "QUIRN_USER_TOTAL_CREDIT=%.17g\n", aid.user_total_credit);
  text += buf;
  snprintf(buf, sizeof buf, "QUIRN_HOST_TOTAL_CREDIT=%.17g\n", aid.host_total_credit);
  text += buf;
  return text;
}

void export_init_data(const APP_INIT_DATA& aid, const VBOX_JOB& job, HYPERVISOR& vm) {
  if (!job.enable_floppyio) return;
  std::string text;
  // The environment form is built from aid alone; init_data.xml is opened only when this flag is
  // off.
  if (job.enable_vela_dataformat) {
    text = init_data_environment_text(aid);
  } else if (read_file_string("init_data.xml", text, 0, false) != 0) {
    log_line("WARNING: Cannot write init_data.xml to floppy abstration device");
  }
  vm.write_floppy(text);
}

void report_web_application(const VBOX_JOB& job, RUNTIME_PORT& runtime) {
  if (job.pf_host_port == 0 || path_exists("graphics_app")) return;
  char url[256];
  snprintf(url, sizeof url, "http://localhost:%d", job.pf_host_port);
  log_line("Detected: Web Application Enabled (%s)", url);
  runtime.set_web_graphics_url(url);
}

void report_remote_desktop(int port, RUNTIME_PORT& runtime) {
  if (port == 0) return;
  char addr[256];
  snprintf(addr, sizeof addr, "localhost:%d", port);
  log_line("Detected: Remote Desktop Enabled (%s)", addr);
  runtime.set_remote_desktop_addr(addr);
}

const char* slot_write_cause(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return "the slot's disk is full";
    case EROFS:
      return "the slot directory is read-only";
    case EACCES:
    case EPERM:
      return "the slot directory is not writable for this user";
    // Also reached with 0, when a failed send left no system error.
    default:
      return "the slot directory could not be written";
  }
}

void forward_trickle_ups(const GUEST_REPORT& guest, RUNTIME_PORT& runtime) {
  // A name the job lists twice is gone for its second entry once deleted.
  std::set<std::string> deleted;
  for (const GUEST_FILE& t : guest.trickles) {
    const std::string& name = t.name;
    // The look read both entries before anything was deleted, so the second still carries the text
    // and would be sent again without this check.
    if (deleted.count(name)) continue;
    if (t.look_refused) note_shared_refusal(name, t.look_refused);
    if (!t.present) continue;
    log_line("Reporting a trickle. (%s)", name.c_str());
    note_guest_file_read(t, trickle_limit);
    // A trickle that can't be read, or is over its limit, skips the send but still reaches the
    // deletion below.
    if (t.read_result != 0) {
      log_line("ERROR: can't read trickle trigger file %s", name.c_str());
    } else {
      // Cleared first, so that an errno left by some earlier call isn't reported as the cause of
      // this send's failure.
      errno = 0;
      int sent = runtime.send_trickle_up(name.c_str(), t.text.c_str());
      if (sent) {
        // Saved at once, because logging may change errno.
        int err = errno;
        log_line("quirn_send_trickle_up() failed: %s (%d): %s (%s)", error_text(sent), sent, slot_write_cause(err),
                 err ? strerror(err) : "no system error");
        // The guest's file is the only copy of its message.
        log_line("NOTE: Kept shared/%s to send it again at the next try.", name.c_str());
        continue;
      }
    }
    delete_shared_file(name);
    // A name whose read was refused isn't remembered, so a second entry for it is handled and
    // logged again.
    if (!t.read_refused) deleted.insert(name);
  }
}

void forward_trickle_ups(const VBOX_JOB& job, RUNTIME_PORT& runtime) {
  forward_trickle_ups(look_at_guest(job, {.transfers = true}), runtime);
}

void forward_intermediate_uploads(const GUEST_REPORT& guest, VBOX_JOB& job, RUNTIME_PORT& runtime) {
  for (const GUEST_UPLOAD& seen : guest.uploads) {
    // The index refers to the job's list as it was during the look, so the list must not be
    // reordered or shortened in between.
    VBOX_INTERMEDIATE_UPLOAD& u = job.intermediate_upload_file[seen.index];
    if (seen.refused) note_shared_refusal(u.file, seen.refused);
    // The presence check also covers uploads already requested: their status isn't asked for while
    // the file is away.
    if (u.ignore || !seen.present) continue;
    if (!u.reported) {
      log_line("Reporting an intermediate file. (%s)", u.file.c_str());
      int r = runtime.upload_file(u.file.c_str());
      if (r) {
        log_line("quirn_upload_file() failed: %s", error_text(r));
        // A refused request is final; ignore keeps later calls from trying it again.
        u.ignore = true;
      } else {
        u.reported = true;
      }
    } else if (int status; runtime.upload_file_status(u.file.c_str(), status)) {
      // The first status the client reported is the one it keeps giving,
      // so a failed upload is as finished as a done one.
      if (status == 0) {
        log_line("Intermediate file uploaded. (%s)", u.file.c_str());
      } else {
        log_line("WARNING: The client could not upload an intermediate file. (%s, status %d)", u.file.c_str(),
                 status);
      }
      u.ignore = true;
    }
  }
}

void forward_intermediate_uploads(VBOX_JOB& job, RUNTIME_PORT& runtime) {
  forward_intermediate_uploads(look_at_guest(job, {.transfers = true}), job, runtime);
}

void send_trickle_status_event(double elapsed_time, double trickle_period, double& last_trickle_time,
                               RUNTIME_PORT& runtime) {
  if (trickle_period > elapsed_time - last_trickle_time) return;
  // Moved before the send, so a failed event isn't retried until another full period has passed.
  // It takes the current time, not the due time, so missed periods aren't made up.
  last_trickle_time = elapsed_time;
  log_line("Status Report: Trickle-Up Event.");
  char text[256];
  snprintf(text, sizeof text, "<cpu_time>%f</cpu_time>", last_trickle_time);
  int r = runtime.send_trickle_up("cpu_time", text);
  if (r) log_line("Sending Trickle-Up Event failed (%d).", r);
}
