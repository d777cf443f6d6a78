/*
 * Turns the text of a home's settings file into Settings, one line at a time, and then fits the
 * times to the test clock. Each line is a key followed by words or by free text to the end of the
 * line; small readers take these apart and move a shared position forward. Fault lines have a
 * grammar of their own. A line that can't be understood makes load_settings drop the whole file
 * and go on with defaults, which are scaled as well.
 */
#include "sim/vbox/host_settings.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sim/clock/scaled_clock.h"
#include "sim/vbox/record_text.h"

namespace vboxsim {

namespace {

// Backslash n and backslash t become newline and tab, another escaped character stands for itself,
// and a lone backslash at the end is kept.
std::string unescape_text(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Reads a double-quoted word at pos (backslash escapes the quote), or a bare word.
bool read_word(const std::string& line, size_t& pos, std::string& word) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  if (pos >= line.size()) return false;
  word.clear();
  if (line[pos] == '"') {
    for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
      if (line[pos] == '\\' && pos + 1 < line.size()) ++pos;
      word += line[pos];
    }
    // The closing quote is missing, so the word is refused.
    if (pos >= line.size()) return false;
    ++pos;
    return true;
  }
  while (pos < line.size() && line[pos] != ' ') word += line[pos++];
  return true;
}

std::string rest(const std::string& line, size_t pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  return unescape_text(line.substr(pos));
}

bool parse_number(const std::string& w, double& v) {
  char* end = nullptr;
  v = std::strtod(w.c_str(), &end);
  // The whole word must be a number: "0.5" passes, "0.5s" does not.
  return !w.empty() && end && *end == 0;
}

bool parse_fault(const std::string& line, size_t pos, FaultRule& f) {
  std::string when;
  if (!read_word(line, pos, f.subcommand) || !read_word(line, pos, f.pattern) || !read_word(line, pos, when))
    return false;
  // "from 2" sets the first failing occurrence, "1,3" lists single ones, and "always" leaves both
  // fields as they were.
  if (when == "from") {
    std::string n;
    if (!read_word(line, pos, n) || (f.from = atoi(n.c_str())) <= 0) return false;
  } else if (when != "always") {
    std::stringstream ss(when);
    std::string item;
    while (std::getline(ss, item, ',')) {
      int n = atoi(item.c_str());
      if (n <= 0) return false;
      f.occurrences.push_back(n);
    }
    if (f.occurrences.empty()) return false;
  }
  if (!read_word(line, pos, f.action)) return false;
  if (f.action == "error" || f.action == "code") {
    f.text = rest(line, pos);
    return !f.text.empty();
  }
  if (f.action == "slow" || f.action == "stall") {
    std::string w;
    return read_word(line, pos, w) && parse_number(w, f.seconds) && f.seconds >= 0;
  }
  if (f.action == "hang" || f.action == "hang_after") {
    // Optionally the seconds after which it gives up.
    std::string w;
    // A missing number is fine here, unlike for slow and stall, but one that is given must be
    // above zero.
    return !read_word(line, pos, w) || (parse_number(w, f.seconds) && f.seconds > 0);
  }
  return f.action == "silent";
}

}  // namespace

bool parse_settings(const std::string& text, Settings& s, std::string& error) {
  std::stringstream in(text);
  std::string line;
  int number = 0;
  bool bridged_seen = false;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t pos = 0;
    std::string key;
    // Blank lines and lines starting with # are skipped, though they still count for the line
    // number in errors.
    if (!read_word(line, pos, key) || key[0] == '#') continue;
    std::string word;
    double v = 0;
    bool ok = true;
    if (key == "version") ok = read_word(line, pos, s.version);
    else if (key == "processor_count") ok = read_word(line, pos, word) && parse_number(word, v) && v >= 0, s.processor_count = int(v);
    else if (key == "hostinfo") {
      ok = read_word(line, pos, s.hostinfo) &&
           (s.hostinfo == "normal" || s.hostinfo == "empty" || s.hostinfo == "kernel-warning" || s.hostinfo == "compiled-older");
    } else if (key == "extpack") {
      ok = read_word(line, pos, s.extpack) &&
           (s.extpack == "none" || s.extpack == "oracle" || s.extpack == "oracle-no-vrde" || s.extpack == "vnc");
    } else if (key == "guest_additions") s.guest_additions = rest(line, pos), ok = !s.guest_additions.empty();
    else if (key == "bridgedif") {
      // The first bridgedif line replaces the default adapter and later ones add to the list.
      // "none" adds nothing, so alone it leaves a host without any.
      if (!bridged_seen) s.bridged_ifs.clear();
      bridged_seen = true;
      std::string name = rest(line, pos);
      if (name != "none") s.bridged_ifs.push_back(name);
      ok = !name.empty();
    } else if (key == "command_delay") ok = read_word(line, pos, word) && parse_number(word, s.command_delay) && s.command_delay >= 0;
    else if (key == "time_scale") ok = read_word(line, pos, word) && parse_number(word, s.time_scale) && s.time_scale > 0;
    else if (key == "vm_cpu_percent") ok = read_word(line, pos, word) && parse_number(word, v) && v >= 0 && v <= 100, s.vm_cpu_percent = int(v);
    else if (key == "tick") ok = read_word(line, pos, word) && parse_number(word, s.tick) && s.tick > 0 && s.tick <= 1;
    else if (key == "startvm_timeout") ok = read_word(line, pos, word) && parse_number(word, s.startvm_timeout) && s.startvm_timeout > 0;
    else if (key == "fault") {
      FaultRule f;
      ok = parse_fault(line, pos, f);
      if (ok) s.faults.push_back(f);
    } else if (key == "vmfault") {
      VmFault f;
      ok = read_word(line, pos, f.vm_pattern) && read_word(line, pos, f.kind);
      if (ok) {
        f.text = rest(line, pos);
        // Some kinds stand alone, log and powerup_failure need a text, and linger and pid_reuse
        // need a number above zero.
        ok = f.kind == "never_running" || f.kind == "no_process_id" || f.kind == "no_startup_log" ||
             ((f.kind == "log" || f.kind == "powerup_failure") && !f.text.empty()) ||
             ((f.kind == "linger" || f.kind == "pid_reuse") && atof(f.text.c_str()) > 0);
      }
      if (ok) s.vm_faults.push_back(f);
    } else {
      ok = false;
    }
    // Parsing stops at the first bad line, with the settings of the lines before it already stored
    // in s.
    if (!ok) {
      error = "line " + std::to_string(number) + ": " + line;
      return false;
    }
  }
  return true;
}

void apply_clock_scale(Settings& s, double scale) {
  // Written as a negation so that a NaN scale is turned away along with 1 and less.
  if (!(scale > 1)) return;
  s.clock_scale = scale;
  // With scale 4, a time_scale of 1 becomes 4, a command_delay of 2 becomes 0.5 and a 10-second
  // hang 2.5. A second call would scale again, so this must run once per loaded Settings.
  s.time_scale *= scale;
  s.command_delay /= scale;
  for (FaultRule& f : s.faults) f.seconds /= scale;
}

Settings load_settings(const std::string& home) {
  Settings s;
  std::string text, error;
  if (read_text_file(home + "/vboxsim.conf", text) && !parse_settings(text, s, error)) {
    fprintf(stderr, "vboxsim: ignoring bad settings file (%s)\n", error.c_str());
    // Drops what was stored before the bad line, so that a broken file has no partial effect.
    s = Settings();
  }
  apply_clock_scale(s, clock_scale_from_environment());
  return s;
}

}  // namespace vboxsim
