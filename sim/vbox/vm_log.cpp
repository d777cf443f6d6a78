/*
 * Appends stamped lines to a log and shifts old logs aside. VmLog::line stamps each part of its
 * text with the monotonic time since start_ and writes all parts together; a log that failed to
 * open ignores them.
 */
#include "sim/vbox/vm_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace vboxsim {

std::string log_stamp(double seconds) {
  if (seconds < 0) seconds = 0;
  long long us = static_cast<long long>(seconds * 1e6);
  char buf[32];
  // For 3661.5 seconds this gives "01:01:01.500000 "; hours do not wrap at 24.
  snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%06lld ", us / 3600000000LL, us / 60000000LL % 60,
           us / 1000000LL % 60, us % 1000000LL);
  return buf;
}

double monotonic_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

VmLog::VmLog(const std::string& path, double start_time)
    : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)), start_(start_time) {}

VmLog::~VmLog() {
  if (fd_ >= 0) close(fd_);
}

void VmLog::line(const std::string& text) {
  if (fd_ < 0) return;
  std::string out;
  size_t start = 0;
  do {
    size_t nl = text.find('\n', start);
    std::string part = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    out += log_stamp(monotonic_seconds() - start_) + part + "\n";
    // Past the end stops the loop, so empty text still gives one stamped line.
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
  } while (start <= text.size());
  // One write per call keeps lines whole for readers polling the file.
  ssize_t n = write(fd_, out.data(), out.size());
  (void)n;
}

void rotate_log(const std::string& dir, const std::string& name) {
  std::string base = dir + "/" + name;
  // Works from the oldest down, so no log overwrites one not yet moved.
  for (int i = 2; i >= 1; --i)
    rename((base + "." + std::to_string(i)).c_str(), (base + "." + std::to_string(i + 1)).c_str());
  rename(base.c_str(), (base + ".1").c_str());
}

}  // namespace vboxsim
