#include "supervisor/guest_report.h"

#include <cstdio>
#include <cstring>

#include <algorithm>

#include "lib/log_line.h"
#include "lib/status_codes.h"
#include "lib/text.h"
#include "supervisor/shared_files.h"

// A trickle message is a few kilobytes, a trigger file two numbers and a
// message for the volunteer; progress is the last number of a file that may
// grow for the whole run, so only its tail is read.
const size_t trickle_limit = 64 << 10;
const size_t trigger_file_limit = 16 << 10;
const size_t fraction_done_tail = 32;

namespace {

const size_t trigger_line_limit = 1023;
const size_t trickle_name_limit = 255;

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

// Looks at the file and, when it is there, reads it within limit.
GUEST_FILE read_guest_file(const std::string& name, size_t limit) {
  GUEST_FILE f;
  f.name = name;
  SHARED_LOOK look = look_at_shared_file(name);
  f.look_refused = look.refused;
  f.present = look.exists;
  if (f.present) f.read_result = read_shared_file_string(name, f.text, limit, f.size, &f.read_refused);
  return f;
}

// Line 1 into first, line 2 into notice, the rest into message. A file over
// its limit keeps its first two lines, which are bounded anyway, so that the
// guest's status is not lost; its message is dropped.
void parse_trigger(GUEST_TRIGGER& t) {
  int r = t.file.read_result;
  if (r != 0 && r != err_file_too_big) return;
  const std::string& text = t.file.text;
  size_t at = 0;
  std::string line;
  if (!next_line(text, at, trigger_line_limit, line)) return;
  t.first = text_to_int(line.c_str());  // 4294967296 must not read as 0, success
  if (!next_line(text, at, trigger_line_limit, line)) return;
  t.notice = text_to_int(line.c_str()) != 0;
  if (r == err_file_too_big) return;
  while (next_line(text, at, trigger_line_limit, line)) t.message += line.c_str();
}

}  // namespace

GUEST_TRIGGER read_guest_trigger(const std::string& name) {
  GUEST_TRIGGER t;
  t.file = read_guest_file(name, trigger_file_limit);
  if (t.file.present) parse_trigger(t);
  return t;
}

GUEST_PROGRESS read_guest_progress(const std::string& name) {
  GUEST_PROGRESS p;
  p.looked = true;
  std::string tail;
  if (read_shared_file_tail(name, tail, fraction_done_tail, &p.refused) != 0) return p;
  p.read = true;
  double value = 0;
  std::string line;
  for (size_t at = 0; next_line(tail, at, 255, line);) {
    double v;
    if (sscanf(line.c_str(), "%lf", &v) == 1) value = v;
  }
  p.fraction = std::clamp(value, 0.0, 1.0);
  return p;
}

GUEST_REPORT look_at_guest(const VBOX_JOB& job, const GUEST_LOOK& look) {
  GUEST_REPORT g;
  SHARED_FOLDER_HOLD folder;
  if (look.heartbeat) {
    SHARED_LOOK hb = look_at_shared_file(job.heartbeat_filename);
    g.heartbeat.looked = true;
    g.heartbeat.present = hb.exists;
    g.heartbeat.refused = hb.refused;
    g.heartbeat.mtime = static_cast<int64_t>(hb.st.st_mtime);
  }
  if (look.completion) g.completion = read_guest_trigger(job.completion_trigger_file);
  if (look.temporary_exit) g.temporary_exit = read_guest_trigger(job.temporary_exit_trigger_file);
  if (look.progress) g.progress = read_guest_progress(job.fraction_done_filename);
  if (look.transfers) {
    for (const std::string& full : job.trickle_trigger_file)
      g.trickles.push_back(read_guest_file(full.substr(0, trickle_name_limit), trickle_limit));
    for (size_t i = 0; i < job.intermediate_upload_file.size(); ++i) {
      const VBOX_INTERMEDIATE_UPLOAD& u = job.intermediate_upload_file[i];
      if (u.ignore) continue;
      SHARED_LOOK l = look_at_shared_file(u.file);
      g.uploads.push_back({.index = i, .present = l.exists, .refused = l.refused});
    }
  }
  return g;
}

std::string oversized_line(const GUEST_FILE& f, size_t limit) {
  return "WARNING: 'shared/" + f.name + "' is " + std::to_string(f.size) + " bytes, more than its limit of " +
         std::to_string(limit) + "; treated as unreadable.";
}

void note_guest_file_read(const GUEST_FILE& f, size_t limit) {
  if (f.read_refused) note_shared_refusal(f.name, f.read_refused);
  if (f.read_result == err_file_too_big) log_line("%s", oversized_line(f, limit).c_str());
}
