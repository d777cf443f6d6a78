#include "sim/client/status_line.h"

#include <cmath>
#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at s[i] that is not a C1 control, or 0.
size_t utf8_length(const std::string& s, size_t i) {
  unsigned char c = s[i];
  size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  unsigned char d = s[i + 1];
  if (n == 2 && c == 0xc2 && d < 0xa0) return 0;           // C1 controls
  if (n == 3 && c == 0xe0 && d < 0xa0) return 0;           // overlong
  if (n == 3 && c == 0xed && d >= 0xa0) return 0;          // surrogates
  if (n == 4 && c == 0xf0 && d < 0x90) return 0;           // overlong
  if (n == 4 && c == 0xf4 && d >= 0x90) return 0;          // past U+10FFFF
  return n;
}

size_t columns(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

// The first n columns of s (s is already terminal-safe).
std::string cut_columns(const std::string& s, size_t n) {
  size_t i = 0;
  for (size_t seen = 0; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80 && seen++ == n) break;
  }
  return s.substr(0, i);
}

std::string percent_text(double fraction) {
  if (!(fraction >= 0)) return "    ?%";
  char buf[16];
  snprintf(buf, sizeof buf, "%5.1f%%", std::fmin(fraction, 1.0) * 100);
  return buf;
}

}  // namespace

std::string clock_text(double seconds) {
  if (!(seconds >= 0) || seconds > 1e12) return "-:--:--";
  long long s = static_cast<long long>(seconds);
  char buf[32];
  snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

std::string progress_bar(double fraction, int cells) {
  if (cells < 0) cells = 0;
  if (!(fraction >= 0)) return "[" + std::string(cells, '?') + "]";
  int full = static_cast<int>(std::fmin(fraction, 1.0) * cells);
  return "[" + std::string(full, '#') + std::string(cells - full, '-') + "]";
}

std::string terminal_safe(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    if (c >= 0x20 && c < 0x7f) {
      if (c != ' ' || (!out.empty() && out.back() != ' ')) out += char(c);
      i++;
    } else if (size_t n = c >= 0x80 ? utf8_length(text, i) : 0) {
      out.append(text, i, n);
      i += n;
    } else {
      if (c >= 0x80) {
        out += '?';  // a stray byte of no character
      } else if (!out.empty() && out.back() != ' ') {
        out += ' ';
      }
      i++;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string format_status_line(const STATUS_VIEW& view, int width) {
  if (width < 2) return "";
  size_t room = static_cast<size_t>(width - 1);
  std::string state = terminal_safe(view.state);
  if (columns(state) < 10) state += std::string(10 - columns(state), ' ');
  std::string head = state + " " + clock_text(view.elapsed) + "  cpu " + clock_text(view.cpu);
  std::string percent = percent_text(view.fraction);
  // The event gives way first, then the bar shrinks, then it goes.
  for (int cells : {20, 15, 10, 5}) {
    std::string line = head + "  " + progress_bar(view.fraction, cells) + " " + percent;
    if (columns(line) > room) continue;
    std::string event = terminal_safe(view.event);
    if (cells == 20 && !event.empty() && columns(line) + 3 <= room) {
      line += "  " + cut_columns(event, room - columns(line) - 2);
    }
    return line;
  }
  return cut_columns(head + "  " + percent, room);
}

std::string redraw_text(const std::string& line) { return "\r" + line + "\033[K"; }
