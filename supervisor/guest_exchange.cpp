#include "supervisor/guest_exchange.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>

#include "lib/fs.h"
#include "lib/log_line.h"
#include "lib/status_codes.h"
#include "lib/text.h"
#include "supervisor/shared_files.h"


namespace {

// What each guest file may hold. A trickle message is a few kilobytes, a
// trigger file two numbers and a message for the volunteer; progress is the
// last number of a file that may grow for the whole run, so only its tail is
// read.
const size_t trickle_limit = 64 << 10;
const size_t trigger_file_limit = 16 << 10;
const size_t fraction_done_tail = 32;
const size_t trigger_line_limit = 1023;

void note_oversized(const std::string& name, long long size, size_t limit) {
  log_line("WARNING: 'shared/%s' is %lld bytes, more than its limit of %zu; treated as unreadable.",
           name.c_str(), size, limit);
}

// The next line of text from at, as fgets into a buffer of limit + 1 bytes
// would give it: up to and with its line end, or limit characters.
bool next_line(const std::string& text, size_t& at, size_t limit, std::string& line) {
  if (at >= text.size()) return false;
  size_t n = std::min(limit, text.size() - at);
  const char* begin = text.data() + at;
  if (const void* end = memchr(begin, '\n', n)) n = static_cast<size_t>(static_cast<const char*>(end) - begin) + 1;
  line.assign(begin, n);
  at += n;
  return true;
}

}  // namespace

bool read_fraction_done_file(const VBOX_JOB& job, double& fraction) {
  std::string tail;
  if (read_shared_file_tail(job.fraction_done_filename, tail, fraction_done_tail) != 0) return false;
  double value = 0;
  std::string line;
  for (size_t at = 0; next_line(tail, at, 255, line);) {
    double v;
    if (sscanf(line.c_str(), "%lf", &v) == 1) value = v;
  }
  if (value < 0) value = 0;
  if (value > 1) value = 1;
  fraction = value;
  return true;
}

double fraction_done_now(const VBOX_JOB& job, double elapsed_time, double fraction) {
  if (job.job_duration != 0) {
    fraction = elapsed_time / job.job_duration;
  } else if (!job.fraction_done_filename.empty()) {
    double f = 0;
    fraction = read_fraction_done_file(job, f) ? f : 0.001;
  }
  return fraction > 1 ? 1 : fraction;
}

namespace {

// Line 1 into first, line 2 into notice, the rest into message. A file over
// its limit keeps its first two lines, which are bounded anyway, so that the
// guest's status is not lost; its message is dropped.
void read_trigger_file(const std::string& name, int& first, bool& notice, std::string& message) {
  first = 0;
  notice = false;
  message.clear();
  std::string text;
  long long size = 0;
  int r = read_shared_file_string(name, text, trigger_file_limit, size);
  if (r == err_file_too_big) note_oversized(name, size, trigger_file_limit);
  if (r != 0 && r != err_file_too_big) return;
  size_t at = 0;
  std::string line;
  if (!next_line(text, at, trigger_line_limit, line)) return;
  first = text_to_int(line.c_str());  // 4294967296 must not read as 0, success
  if (!next_line(text, at, trigger_line_limit, line)) return;
  notice = text_to_int(line.c_str()) != 0;
  if (r == err_file_too_big) return;
  while (next_line(text, at, trigger_line_limit, line)) message += line.c_str();
}

}  // namespace

void read_completion_trigger_file(const VBOX_JOB& job, int& exit_code, bool& notice,
                                  std::string& message) {
  read_trigger_file(job.completion_trigger_file, exit_code, notice, message);
}

void read_temporary_exit_trigger_file(const VBOX_JOB& job, unsigned int& delay, bool& notice,
                                      std::string& message) {
  int value = 0;
  read_trigger_file(job.temporary_exit_trigger_file, value, notice, message);
  delay = static_cast<unsigned int>(value);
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
  snprintf(buf, sizeof buf, "QUIRN_USER_TOTAL_CREDIT=%.17g\n", aid.user_total_credit);
  text += buf;
  snprintf(buf, sizeof buf, "QUIRN_HOST_TOTAL_CREDIT=%.17g\n", aid.host_total_credit);
  text += buf;
  return text;
}

void export_init_data(const APP_INIT_DATA& aid, const VBOX_JOB& job, HYPERVISOR& vm) {
  if (!job.enable_floppyio) return;
  std::string text;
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
    default:
      return "the slot directory could not be written";
  }
}

void forward_trickle_ups(const VBOX_JOB& job, RUNTIME_PORT& runtime) {
  for (const std::string& full : job.trickle_trigger_file) {
    std::string name = full.substr(0, 255);
    if (!shared_file_exists(name)) continue;
    log_line("Reporting a trickle. (%s)", name.c_str());
    std::string content;
    long long size = 0;
    int r = read_shared_file_string(name, content, trickle_limit, size);
    if (r == err_file_too_big) note_oversized(name, size, trickle_limit);
    if (r != 0) {
      log_line("ERROR: can't read trickle trigger file %s", name.c_str());
    } else {
      errno = 0;
      int sent = runtime.send_trickle_up(name.c_str(), content.c_str());
      if (sent) {
        int err = errno;
        log_line("quirn_send_trickle_up() failed: %s (%d): %s (%s)", error_text(sent), sent, slot_write_cause(err),
                 err ? strerror(err) : "no system error");
        // The guest's file is the only copy of its message.
        log_line("NOTE: Kept shared/%s to send it again at the next try.", name.c_str());
        continue;
      }
    }
    delete_shared_file(name);
  }
}

void forward_intermediate_uploads(VBOX_JOB& job, RUNTIME_PORT& runtime) {
  for (VBOX_INTERMEDIATE_UPLOAD& u : job.intermediate_upload_file) {
    if (u.ignore || !shared_file_exists(u.file)) continue;
    if (!u.reported) {
      log_line("Reporting an intermediate file. (%s)", u.file.c_str());
      int r = runtime.upload_file(u.file.c_str());
      if (r) {
        log_line("quirn_upload_file() failed: %s", error_text(r));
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

void send_trickle_status_event(double elapsed_time, double trickle_period, double& last_trickle_time,
                               RUNTIME_PORT& runtime) {
  if (trickle_period > elapsed_time - last_trickle_time) return;
  last_trickle_time = elapsed_time;
  log_line("Status Report: Trickle-Up Event.");
  char text[256];
  snprintf(text, sizeof text, "<cpu_time>%f</cpu_time>", last_trickle_time);
  int r = runtime.send_trickle_up("cpu_time", text);
  if (r) log_line("Sending Trickle-Up Event failed (%d).", r);
}
