/*
 * Keeps a final end as a small text file in the working directory, so that it outlives the
 * process. The message's length comes ahead of it, so a message may hold newlines or even the
 * trailer's own text. The reader sets its argument only once every check has passed.
 */
#include "supervisor/decided_end.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/fs.h"

const char DECIDED_END_FILE[] = "vbox_decided_end";

namespace {

// "vbox_decided_end 1", then the status, the notice flag, the message's
// length (-1 for none) on their own lines, the message, and "end".
const char header[] = "vbox_decided_end 1\n";
const char trailer[] = "\nend\n";

}  // namespace

int record_decided_end(const ENDING& e) {
  std::string text = header + std::to_string(e.status) + "\n" + (e.notice ? "1" : "0") + "\n" +
                     std::to_string(e.has_message ? static_cast<long>(e.message.size()) : -1L) + "\n" +
                     (e.has_message ? e.message : "") + trailer;
  return write_file_whole(DECIDED_END_FILE, text);
}

bool read_decided_end(ENDING& e) {
  std::string text;
  if (read_file_string(DECIDED_END_FILE, text, 0, false) != 0) return false;
  if (text.compare(0, strlen(header), header) != 0) return false;
  const char* p = text.c_str() + strlen(header);
  char* end = nullptr;
  long status = strtol(p, &end, 10);
  if (end == p || *end != '\n') return false;
  p = end + 1;
  if ((*p != '0' && *p != '1') || p[1] != '\n') return false;
  bool notice = *p == '1';
  p += 2;
  long size = strtol(p, &end, 10);
  if (end == p || *end != '\n' || size < -1) return false;
  p = end + 1;
  size_t at = static_cast<size_t>(p - text.c_str());
  size_t length = size < 0 ? 0 : static_cast<size_t>(size);
  // The size check comes first because compare throws when its start lies past the text. For the
  // message "done\n" the length is 5, and the trailer must be all that follows.
  if (text.size() < at + length || text.compare(at + length, std::string::npos, trailer) != 0) return false;
  if (status < -2147483647L - 1 || status > 2147483647L) return false;
  // Length -1 gives an end without a message, and its notice flag is dropped; length 0 is still a
  // message, an empty one.
  e = size < 0 ? ENDING::finished(static_cast<int>(status))
               : ENDING::finished_with_message(static_cast<int>(status), text.substr(at, length), notice);
  return true;
}

void forget_decided_end() { unlink(DECIDED_END_FILE); }
