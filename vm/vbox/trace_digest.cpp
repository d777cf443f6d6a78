#include "vm/vbox/trace_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>

#include "lib/fs.h"

const size_t trace_digest_failed = 20;
const size_t trace_digest_last = 5;

namespace {

// What is kept of one line: enough for a command line and VirtualBox's error.
const size_t kLineLimit = 400;

struct ENTRY {
  long long index = 0;
  std::string stamp, command, why;
  int code = 0;
};

// One entry of the trace is a log header line, "Command: ", "Exit Code: ",
// "Output:" and the output's lines. A line is taken only once the next one
// is seen, so that the header of the next entry is never read as output.
class DIGEST {
 public:
  void line(const char* text, size_t size) {
    std::string l(text, size < kLineLimit ? size : kLineLimit);
    if (l.compare(0, 9, "Command: ") == 0) {
      finish();
      current_ = ENTRY{};
      current_.index = count_++;
      current_.stamp = held_;
      while (!current_.stamp.empty() && (current_.stamp.back() == ' ' || current_.stamp.back() == ':'))
        current_.stamp.pop_back();
      current_.command = l.substr(9);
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
      out += e->stamp + ": exit " + std::to_string(e->code) + ": " + e->command;
      if (!e->why.empty()) out += " -- " + e->why;
      out += "\n";
    }
    return out;
  }

 private:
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

  std::deque<ENTRY> failed_, last_;
  ENTRY current_;
  long long count_ = 0;
  bool in_entry_ = false, output_ = false, why_is_error_ = false;
  std::string held_;
  bool have_held_ = false;
};

}  // namespace

std::string trace_digest(const std::string& trace) {
  DIGEST d;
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
  DIGEST d;
  read_lines_bounded(fd, kLineLimit, [&](const char* text, size_t size) { d.line(text, size); });
  close(fd);
  return d.text();
}
