/*
 * Turns the progress of a run into text for one terminal line. format_status_line passes the state
 * and the event through terminal_safe first, then measures in columns rather than bytes and tries
 * narrower layouts until one fits. shown_state, event_words and virtualbox_code_text turn raw
 * names, messages and status numbers into short words, without filtering control characters
 * themselves. redraw_text adds the bytes that overwrite the previous line.
 */
#include "sim/client/status_line.h"

#include <cmath>
#include <cstdio>

#include "sim/vbox/result_codes.h"

namespace {

// Length of the valid UTF-8 sequence at s[i] that is not a C1 control, or 0.
size_t utf8_length(const std::string& s, size_t i) {
  unsigned char c = s[i];
  size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  // Checked before a continuation byte is read, so a sequence cut off by the end of the string
  // gives 0 and the reads below stay in bounds.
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
    // Stops at the lead byte of the character after the nth, so the cut does not split a
    // character: two columns of "éab" are three bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80 && seen++ == n) break;
  }
  return s.substr(0, i);
}

std::string percent_text(double fraction) {
  // The negated test catches NaN too, as comparing NaN gives false. The text is six columns wide,
  // like " 50.0%" and "100.0%".
  if (!(fraction >= 0)) return "    ?%";
  char buf[16];
  snprintf(buf, sizeof buf, "%5.1f%%", std::fmin(fraction, 1.0) * 100);
  return buf;
}

}  // namespace

std::string clock_text(double seconds) {
  // The upper limit also stops infinity; casting a value that long long cannot hold is undefined.
  if (!(seconds >= 0) || seconds > 1e12) return "-:--:--";
  long long s = static_cast<long long>(seconds);
  char buf[32];
  snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

std::string progress_bar(double fraction, int cells) {
  if (cells < 0) cells = 0;
  if (!(fraction >= 0)) return "[" + std::string(cells, '?') + "]";
  // fmin keeps full at or below cells, so the count of '-' cannot go negative. The cast drops the
  // rest: 0.99 of 10 cells is 9.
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
      // One byte at a time, so the byte after a bad one is judged afresh: c2 9b becomes two
      // question marks.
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
  // Keeps the clock in place while the state changes between names of up to ten columns; a longer
  // name pushes the rest right.
  if (columns(state) < 10) state += std::string(10 - columns(state), ' ');
  std::string head = state + " " + clock_text(view.elapsed) + "  cpu " + clock_text(view.cpu);
  std::string percent = percent_text(view.fraction);
  std::string event = terminal_safe(view.event);
  auto with_bar = [&](int cells) { return head + "  " + progress_bar(view.fraction, cells) + " " + percent; };
  // A narrower bar rather than a cut event: the event says what happened.
  if (!event.empty()) {
    for (int cells : {20, 15, 10}) {
      std::string line = with_bar(cells);
      // The 2 is the separator. With "running" and one-digit hours, 20 cells take 62 columns, so a
      // ten-column event needs a room of 74; with 15 cells, 69.
      if (columns(line) + 2 + columns(event) <= room) return line + "  " + event;
    }
  }
  // The event gives way first, then the bar shrinks, then it goes.
  for (int cells : {20, 15, 10, 5}) {
    std::string line = with_bar(cells);
    if (columns(line) > room) continue;
    // An event that gets this far did not fit whole. It is cut only beside the full bar, and only
    // with 3 columns to spare: two for the separator and one to show. Beside a narrower bar it is
    // dropped.
    if (cells == 20 && !event.empty() && columns(line) + 3 <= room) {
      line += "  " + cut_columns(event, room - columns(line) - 2);
    }
    return line;
  }
  return cut_columns(head + "  " + percent, room);
}

std::string virtualbox_code_text(long long status) {
  // Every result code has the top bit set; the program's own codes are small.
  if (status >= 0 || status < -2147483648LL || status > -0x10000) return "";
  // What is left lies between -2147483648 and -65536, so the cast keeps the 32-bit pattern:
  // -2135228412 becomes 0x80bb0004.
  unsigned code = static_cast<unsigned>(status);
  const char* name = vboxsim::result_code_name(code);
  char buf[96];
  snprintf(buf, sizeof buf, name ? "0x%08x %s" : "0x%08x", code, name);
  return buf;
}

std::string shown_state(const std::string& state) {
  static const char* const done[] = {"stopping", "poweredoff", "aborted", "saved"};
  for (const char* d : done) {
    if (state == d) return "stopping";
  }
  // Matched anywhere in the name, unlike the whole names above; "deletingsnapshot" does not
  // contain it and stays as it is.
  if (state.find("snapshotting") != std::string::npos) return "snapshot";  // live, online, plain
  return state;
}

namespace {

// The text of <name>...</name> in text, or "".
std::string element_text(const std::string& text, const std::string& name) {
  size_t a = text.find("<" + name + ">");
  if (a == std::string::npos) return "";
  a += name.size() + 2;
  size_t b = text.find("</" + name + ">", a);
  return b == std::string::npos ? "" : text.substr(a, b - a);
}

// The tag names of a message, for one that has no words of its own here.
std::string tag_names(const std::string& text) {
  std::string out;
  for (size_t a = text.find('<'); a != std::string::npos; a = text.find('<', a + 1)) {
    size_t b = text.find_first_of("/> ", a + 1);
    // A closing tag has '/' right after '<', so b is a + 1 and it is skipped. "<something_new/>"
    // ends up as "something new".
    if (b == std::string::npos || b == a + 1) continue;
    if (!out.empty()) out += ' ';
    out += text.substr(a + 1, b - a - 1);
  }
  for (char& c : out) c = c == '_' ? ' ' : c;
  return out.empty() ? text : out;
}

}  // namespace

std::string event_words(const std::string& kind, const std::string& text) {
  struct WORDS {
    const char* kind;
    const char* text;  // the whole message, "" for any
    const char* words;
  };
  static const WORDS table[] = {
      {"control_request", "<suspend/>", "suspend"},
      {"control_request", "<resume/>", "resume"},
      {"control_request", "<quit/>", "quit asked"},
      {"control_request", "<abort/>", "abort asked"},
      {"control_request", "<reread_app_info/>", "init data reread"},
      {"control_request", "<network_available/>", "network available"},
      {"trickle_down", "<have_trickle_down/>", "trickle down"},
      {"trickle_down", "<upload_file_status/>", ""},  // told as "upload done"
      {"trickle_up", "<have_new_trickle_up/>", ""},   // told as "trickle sent"
      {"trickle_up", "<have_new_upload_file/>", "upload asked"},
      {"network", "suspend-network", "network off"},
      {"network", "resume-network", "network on"},
      {"trickle_up file", "", "trickle sent"},
  };
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  // The first match wins, and empty words are a result too: show nothing. Texts are compared
  // whole, hence the trimming of line ends before.
  for (const WORDS& w : table) {
    if (kind == w.kind && (!*w.text || t == w.text)) return w.words;
  }
  // A message with both tags equals no table entry. The upload request is told, as the trickle
  // gets its own "trickle_up file" event.
  if (kind == "trickle_up" && t.find("<have_new_trickle_up/>") != std::string::npos) {
    return t.find("<have_new_upload_file/>") != std::string::npos ? "upload asked" : "";
  }
  if (kind == "trickle failed") return "trickle failed: " + t;
  if (kind == "checkpoint failed") return "checkpoint failed";
  if (kind == "start") return t.empty() ? "start" : "start (" + t + ")";  // "start (run 2)"
  if (kind == "end") return "end: " + t;                                 // "end: exit 0, finished"
  if (kind == "checkpoint") return t.empty() ? "checkpoint" : t;  // "checkpoint 2"
  if (kind == "upload") {  // "<name> <status>N</status>"
    // With no space in t, find gives npos and the whole text is the name. A missing status element
    // counts as failed.
    std::string name = t.substr(0, t.find(' '));
    std::string status = element_text(t, "status");
    if (status == "0") return "upload done: " + name;
    return "upload failed: " + name + " (status " + status + ")";
  }
  if (kind == "viewer_address") {
    std::string url = element_text(t, "web_graphics_url");
    if (!url.empty()) return "web page " + url;
    std::string desktop = element_text(t, "remote_desktop_addr");
    if (!desktop.empty()) return "remote desktop " + desktop;
  }
  if (t.find('<') == std::string::npos) return t;
  return tag_names(t);
}

std::string redraw_text(const std::string& line) { return "\r" + line + "\033[K"; }
