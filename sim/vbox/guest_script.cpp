/*
 * Parses a line script into steps and plays them against a world that the caller supplies. Parsing
 * ties each repeat to its end by step index, so the player can jump without searching. A Position
 * holds the next step, the guest clock, the current wait and the open loops; the caller moves the
 * clock and advance_guest runs what has become due. A Position can be turned into text and back,
 * and because it holds step indexes it fits only the script it was made with.
 */
#include "sim/vbox/guest_script.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace vboxsim {

const char kScriptMagic[] = "#!vboxsim-guest";

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end is kept as it stands; before a character other than n or t it
    // just drops out, so a doubled one gives a single backslash.
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool to_number(const std::string& w, double& v) {
  char* end = nullptr;
  v = std::strtod(w.c_str(), &end);
  // strtod stops at the first character it can't use, so "1.5x" is refused because end isn't at
  // the terminator. Empty text needs its own check, as there end is at the terminator too.
  return !w.empty() && *end == 0;
}

}  // namespace

bool parse_script(const std::string& text, Script& script, std::string& error) {
  script = Script();
  std::stringstream in(text);
  std::string line;
  int number = 0;
  std::vector<size_t> open_repeats;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (number == 1) {
      // Compares just the start of the line, so more text may follow the magic.
      if (line.rfind(kScriptMagic, 0) != 0) return true;
      continue;
    }
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    size_t e = line.find_first_of(" \t", b);
    Step s;
    s.line = number;
    s.op = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    std::string rest;
    if (e != std::string::npos) {
      size_t r = line.find_first_not_of(" \t", e);
      if (r != std::string::npos) rest = line.substr(r);
    }
    size_t w = rest.find_first_of(" \t");
    // Without a blank w is npos, and substr then takes the whole rest.
    s.arg = rest.substr(0, w);
    if (w != std::string::npos) {
      size_t r = rest.find_first_not_of(" \t", w);
      if (r != std::string::npos) s.text = unescape(rest.substr(r));
    }
    auto bad = [&](const char* why) {
      error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    const std::string& op = s.op;
    if (op == "sleep" || op == "cpu") {
      if (!to_number(s.arg, s.number) || s.number < 0 || !s.text.empty()) return bad("expected seconds");
    } else if (op == "guestlog" || op == "log" || op == "floppy_write") {
      // For "guestlog hello world" the split above left "world" in text; the message is the whole
      // rest, so it is set again from there.
      s.text = unescape(rest);
    } else if (op == "write" || op == "append") {
      if (s.arg.empty()) return bad("expected a path");
    } else if (op == "rename") {
      if (s.arg.empty() || s.text.empty() || s.text.find_first_of(" \t") != std::string::npos)
        return bad("expected two paths");
    } else if (op == "touch" || op == "remove" || op == "floppy_read") {
      if (s.arg.empty() || !s.text.empty()) return bad("expected one path");
    } else if (op == "net") {
      std::string second = s.text;
      if (!to_number(s.arg, s.number) || !to_number(second, s.number2) || s.number < 0 || s.number2 < 0)
        return bad("expected bytes sent and received");
    } else if (op == "poweroff") {
      if (s.arg.empty()) s.arg = "0";
      if (!to_number(s.arg, s.number)) return bad("expected an exit code");
    } else if (op == "repeat") {
      if (s.arg == "forever") s.number = -1;
      else if (!to_number(s.arg, s.number) || s.number < 0) return bad("expected a count or forever");
      open_repeats.push_back(script.steps.size());
    } else if (op == "end") {
      if (open_repeats.empty()) return bad("end without repeat");
      s.match = open_repeats.back();
      // The end step is pushed further down, so the current size is the index it will get. With
      // repeat at 0 and one step inside, end lands at 2: repeat's match is 2 and end's match is 0.
      script.steps[open_repeats.back()].match = script.steps.size();
      open_repeats.pop_back();
    } else if (op != "abort" && op != "guru" && op != "crash" && op != "hang") {
      return bad("unknown step");
    }
    script.steps.push_back(std::move(s));
  }
  if (!open_repeats.empty()) {
    // Names the innermost repeat still open.
    error = "line " + std::to_string(script.steps[open_repeats.back()].line) + ": repeat without end";
    return false;
  }
  return true;
}

std::string Position::serialize() const {
  char buf[128];
  // The number of loops comes before the pairs so that parse knows how many to read. With pc 3,
  // times 1.5 and 2 and one loop at step 0 with 4 runs left, the text is "3 1.500000 2.000000 1 0
  // 4".
  snprintf(buf, sizeof buf, "%zu %.6f %.6f %zu", pc, guest_time, wait_until, loops.size());
  std::string out = buf;
  for (const auto& [at, left] : loops) out += " " + std::to_string(at) + " " + std::to_string(left);
  return out;
}

bool Position::parse(const std::string& text, Position& p) {
  p = Position();
  if (text.empty()) return true;
  std::stringstream in(text);
  size_t n = 0;
  // The limit keeps a damaged count from growing the list without bound. After a false result p
  // may be partly filled.
  if (!(in >> p.pc >> p.guest_time >> p.wait_until >> n) || n > 1000) return false;
  for (size_t i = 0; i < n; ++i) {
    size_t at;
    long long left;
    if (!(in >> at >> left)) return false;
    p.loops.push_back({at, left});
  }
  return true;
}

Advance advance_guest(const Script& script, Position& p, GuestWorld& world) {
  Advance result;
  // Bounded work per call, so that a loop without sleeps cannot stall the
  // VM process's answers to control requests.
  for (int budget = 100000; budget > 0; --budget) {
    if (p.guest_time < p.wait_until) return result;
    if (p.pc >= script.steps.size()) {
      result.end = GuestEnd::kIdle;
      return result;
    }
    const Step& s = script.steps[p.pc];
    size_t next = p.pc + 1;
    const std::string& op = s.op;
    if (op == "sleep") {
      // The wait is measured from the clock as it stands now, not from the end of the last wait:
      // if the clock jumps from 0 to 5, a second "sleep 1" lasts until 6.
      p.wait_until = p.guest_time + s.number;
      if (s.number > 0) {
        // Moves on before returning; otherwise the same sleep would start again once its time is
        // over.
        p.pc = next;
        return result;
      }
    } else if (op == "guestlog") {
      world.guest_log(s.text);
    } else if (op == "log") {
      world.raw_log(s.text);
    } else if (op == "write" || op == "append" || op == "touch" || op == "remove" || op == "rename") {
      world.file_op(op, s.arg, s.text);
    } else if (op == "floppy_read") {
      std::string text;
      if (world.floppy_read(text)) world.file_op("write", s.arg, text);
    } else if (op == "floppy_write") {
      world.floppy_write(s.text);
    } else if (op == "cpu") {
      world.use_cpu(s.number);
    } else if (op == "net") {
      world.network(static_cast<long long>(s.number), static_cast<long long>(s.number2));
    } else if (op == "repeat") {
      long long count = static_cast<long long>(s.number);
      if (count == 0) {
        // A count of zero skips the body and goes on after the matching end.
        next = s.match + 1;
      } else {
        p.loops.push_back({p.pc, count});
      }
    } else if (op == "end") {
      if (!p.loops.empty() && p.loops.back().first == s.match) {
        auto& loop = p.loops.back();
        // For "repeat 3" the count goes 3, 2, 1, 0 at the successive ends: the first two jump back
        // to the body, the third drops the loop. A count of -1 isn't lowered, so it doesn't reach
        // 0.
        if (loop.second > 0) --loop.second;
        if (loop.second != 0) next = s.match + 1;
        else p.loops.pop_back();
      }
    } else {
      // The position already points past the step that ended the guest, so another call would not
      // run it again.
      p.pc = next;
      if (op == "poweroff") result.end = GuestEnd::kPowerOff, result.exit_code = static_cast<int>(s.number);
      else if (op == "abort") result.end = GuestEnd::kAbort;
      else if (op == "guru") result.end = GuestEnd::kGuru;
      else if (op == "crash") result.end = GuestEnd::kCrash;
      else result.end = GuestEnd::kHang;
      return result;
    }
    p.pc = next;
  }
  // The budget is used up: the result still says kWaiting, and the next call goes on from the
  // saved position.
  return result;
}

}  // namespace vboxsim
