#include "vm/vbox/trace_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "lib/fs.h"

const size_t trace_digest_failed = 20;
const size_t trace_digest_last = 5;

namespace {

// What is kept of one line: enough for a command line and VirtualBox's error.
const size_t kLineLimit = 400;
const char kCommandTag[] = "Command: ";
const size_t kCommandTagSize = sizeof kCommandTag - 1;
// More than a full trace file holds.
const size_t kTimingLimit = 8192;

std::mutex timings_mutex;
std::deque<TRACE_TIMING>& process_timings() {
  static std::deque<TRACE_TIMING> timings;
  return timings;
}

struct ENTRY {
  long long index = 0;
  std::string stamp, command, why;
  int code = 0;
  bool timed = false;
  double start = 0, seconds = 0;
};

// "2026-01-02 03:04:05 (9)" for a start at t, with the process id part of
// the entry's own stamp.
std::string start_stamp(double t, const std::string& entry_stamp) {
  time_t whole = static_cast<time_t>(t);
  struct tm tm_buf;
  char text[64] = "";
  if (localtime_r(&whole, &tm_buf)) strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm_buf);
  size_t pid = entry_stamp.find(" (");
  return text + (pid == std::string::npos ? std::string() : entry_stamp.substr(pid));
}

// One entry of the trace is a log header line, "Command: ", "Exit Code: ",
// "Output:" and the output's lines. A line is taken only once the next one
// is seen, so that the header of the next entry is never read as output.
class DIGEST {
 public:
  explicit DIGEST(const std::deque<TRACE_TIMING>& timings) : timings_(timings) {}

  void line(const char* text, size_t size) {
    std::string l(text, size < kLineLimit ? size : kLineLimit);
    if (l.compare(0, kCommandTagSize, kCommandTag) == 0) {
      finish();
      current_ = ENTRY{};
      current_.index = count_++;
      current_.stamp = held_;
      while (!current_.stamp.empty() && (current_.stamp.back() == ' ' || current_.stamp.back() == ':'))
        current_.stamp.pop_back();
      current_.command = l.substr(kCommandTagSize);
      match_timing();
      in_entry_ = true;
      output_ = have_held_ = false;
      return;
    }
    if (have_held_) take(held_);
    held_ = l;
    have_held_ = true;
  }

  std::string text() {
    if (have_held_) take(held_);
    have_held_ = false;
    finish();
    // Failed and last entries merged in the order they ran.
    std::string out;
    size_t f = 0, k = 0;
    while (f < failed_.size() || k < last_.size()) {
      const ENTRY* e;
      if (k >= last_.size() || (f < failed_.size() && failed_[f].index < last_[k].index)) {
        e = &failed_[f++];
      } else {
        if (f < failed_.size() && failed_[f].index == last_[k].index) f++;
        e = &last_[k++];
      }
      if (e->timed) {
        char took[32];
        snprintf(took, sizeof took, ", %.1f s", e->seconds);
        out += "started " + start_stamp(e->start, e->stamp) + took;
      } else {
        out += "ended " + e->stamp;
      }
      out += ": exit " + std::to_string(e->code) + ": " + e->command;
      if (!e->why.empty()) out += " -- " + e->why;
      out += "\n";
    }
    return out;
  }

 private:
  // This process's entries come in the order they were written; those of
  // earlier runs (another process id in the header) match none of them, and
  // a timing whose entry is not in the file is passed over.
  void match_timing() {
    if (keys_.empty()) {
      for (size_t i = 0; i < timings_.size(); i++) {
        const TRACE_TIMING& t = timings_[i];
        keys_[t.header.substr(0, kLineLimit) + '\n' + t.command.substr(0, kLineLimit - kCommandTagSize)].push_back(i);
      }
    }
    auto found = keys_.find(held_ + '\n' + current_.command);
    if (found == keys_.end()) return;
    for (size_t i : found->second) {
      if (i < next_timing_) continue;
      current_.timed = true;
      current_.start = timings_[i].start;
      current_.seconds = timings_[i].seconds;
      next_timing_ = i + 1;
      return;
    }
  }

  void take(const std::string& l) {
    if (!in_entry_) return;
    if (!output_) {
      if (l.compare(0, 11, "Exit Code: ") == 0) current_.code = atoi(l.c_str() + 11);
      if (l == "Output:") output_ = true;
      return;
    }
    // VirtualBox's "error:" line says why; else the first line there is.
    bool says_error = l.find("error:") != std::string::npos;
    if (says_error && !why_is_error_) {
      current_.why = l;
      why_is_error_ = true;
    } else if (current_.why.empty() && l.find_first_not_of(" \t\r") != std::string::npos) {
      current_.why = l;
    }
  }

  void finish() {
    if (!in_entry_) return;
    in_entry_ = false;
    if (current_.code == 0) current_.why.clear();
    if (current_.code != 0) {
      failed_.push_back(current_);
      if (failed_.size() > trace_digest_failed) failed_.pop_front();
    }
    last_.push_back(current_);
    if (last_.size() > trace_digest_last) last_.pop_front();
    why_is_error_ = false;
  }

  const std::deque<TRACE_TIMING>& timings_;
  size_t next_timing_ = 0;
  std::map<std::string, std::vector<size_t>> keys_;
  std::deque<ENTRY> failed_, last_;
  ENTRY current_;
  long long count_ = 0;
  bool in_entry_ = false, output_ = false, why_is_error_ = false;
  std::string held_;
  bool have_held_ = false;
};

}  // namespace

void note_trace_timing(const TRACE_TIMING& timing) {
  std::lock_guard<std::mutex> lock(timings_mutex);
  std::deque<TRACE_TIMING>& timings = process_timings();
  timings.push_back(timing);
  if (timings.size() > kTimingLimit) timings.pop_front();
}

void forget_trace_timings() {
  std::lock_guard<std::mutex> lock(timings_mutex);
  process_timings().clear();
}

std::string trace_digest(const std::string& trace, const std::vector<TRACE_TIMING>& timings) {
  std::deque<TRACE_TIMING> known(timings.begin(), timings.end());
  DIGEST d(known);
  for (size_t at = 0; at < trace.size();) {
    size_t end = trace.find('\n', at);
    if (end == std::string::npos) end = trace.size();
    d.line(trace.data() + at, end - at);
    at = end + 1;
  }
  return d.text();
}

std::string trace_digest_of_file(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::deque<TRACE_TIMING> known;
  {
    std::lock_guard<std::mutex> lock(timings_mutex);
    known = process_timings();
  }
  DIGEST d(known);
  read_lines_bounded(fd, kLineLimit, [&](const char* text, size_t size) { d.line(text, size); });
  close(fd);
  return d.text();
}
