/*
 * Formats each message in memory, puts the header before it and hands the whole to stderr, then
 * passes the byte count to diagnostics_note_stderr_write. The header's time comes from
 * now_seconds, so an installed clock sets the stamp too.
 */
#include "lib/log_line.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "lib/diagnostics.h"
#include "lib/proc.h"

std::string log_header() {
  time_t t = static_cast<time_t>(now_seconds());
  struct tm tm_buf;
  char stamp[64] = "";
  if (localtime_r(&t, &tm_buf)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_buf);
  char header[96];
  snprintf(header, sizeof header, "%s (%d): ", stamp, static_cast<int>(getpid()));
  return header;
}

void log_line(const char* format, ...) {
  if (format == nullptr) return;
  va_list ap;
  va_start(ap, format);
  char* body = nullptr;
  int n = vasprintf(&body, format, ap);
  va_end(ap);
  // After a failure the content of body is undefined, so it is neither read nor freed.
  if (n < 0) return;
  // One write per line keeps lines whole when stderr is shared.
  std::string line = log_header();
  line.append(body, static_cast<size_t>(n));
  line += '\n';
  free(body);
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
  diagnostics_note_stderr_write(line.size());
}

std::string escape_percent(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}
