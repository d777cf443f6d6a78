#include "supervisor/decided_end.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/fs.h"

const char DECIDED_END_FILE[] = "vbox_decided_end";

namespace {

// "vbox_decided_end 2", the job name's length and the name on lines of their
// own; then, as in the first form ("vbox_decided_end 1", no job), the
// status, the notice flag, the message's length (-1 for none) on their own
// lines, the message, and "end".
const char header[] = "vbox_decided_end 2\n";
const char first_header[] = "vbox_decided_end 1\n";
const char trailer[] = "\nend\n";

// A length line and that many bytes and a line end at p; false when not
// whole. -1 is none.
bool read_counted(const std::string& text, const char*& p, long& size, std::string& value) {
  char* end = nullptr;
  size = strtol(p, &end, 10);
  if (end == p || *end != '\n' || size < -1) return false;
  p = end + 1;
  size_t at = static_cast<size_t>(p - text.c_str());
  size_t length = size < 0 ? 0 : static_cast<size_t>(size);
  if (text.size() < at + length) return false;
  value = text.substr(at, length);
  p += length;
  return true;
}

// The end after the header; false when it is not whole.
bool read_body(const std::string& text, const char* p, ENDING& e) {
  char* end = nullptr;
  long status = strtol(p, &end, 10);
  if (end == p || *end != '\n') return false;
  p = end + 1;
  if ((*p != '0' && *p != '1') || p[1] != '\n') return false;
  bool notice = *p == '1';
  p += 2;
  long size = 0;
  std::string message;
  if (!read_counted(text, p, size, message)) return false;
  if (text.compare(static_cast<size_t>(p - text.c_str()), std::string::npos, trailer) != 0) return false;
  if (status < -2147483647L - 1 || status > 2147483647L) return false;
  e = size < 0 ? ENDING::finished(static_cast<int>(status))
               : ENDING::finished_with_message(static_cast<int>(status), message, notice);
  return true;
}

}  // namespace

int record_decided_end(const ENDING& e, const std::string& job) {
  std::string text = header + std::to_string(job.size()) + "\n" + job + "\n" + std::to_string(e.status) + "\n" +
                     (e.notice ? "1" : "0") + "\n" +
                     std::to_string(e.has_message ? static_cast<long>(e.message.size()) : -1L) + "\n" +
                     (e.has_message ? e.message : "") + trailer;
  return write_file_whole(DECIDED_END_FILE, text);
}

DECIDED read_decided_end(ENDING& e, const std::string& job, const std::string& vm_folder, std::string& other_job) {
  other_job.clear();
  std::string text;
  if (read_file_string(DECIDED_END_FILE, text, 0, false) != 0) return DECIDED::none;
  ENDING read;
  if (text.compare(0, strlen(first_header), first_header) == 0) {
    if (!read_body(text, text.c_str() + strlen(first_header), read)) return DECIDED::none;
    if (vm_folder.empty() || !is_directory(vm_folder.c_str())) return DECIDED::another_job;
    e = read;
    return DECIDED::this_job;
  }
  if (text.compare(0, strlen(header), header) != 0) return DECIDED::none;
  const char* p = text.c_str() + strlen(header);
  long size = 0;
  std::string name;
  if (!read_counted(text, p, size, name) || size < 0 || *p != '\n') return DECIDED::none;
  if (!read_body(text, p + 1, read)) return DECIDED::none;
  if (name != job) {
    other_job = name;
    return DECIDED::another_job;
  }
  e = read;
  return DECIDED::this_job;
}

void forget_decided_end() { unlink(DECIDED_END_FILE); }
