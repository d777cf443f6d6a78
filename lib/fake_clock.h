// A clock for tests: time stands still until a sleep advances it, so waits of
// minutes take no real time. Both readings advance together; step_wall sets
// the wall reading alone, as a host's clock is set. Safe to share between
// threads.
#ifndef VMC_LIB_FAKE_CLOCK_H
#define VMC_LIB_FAKE_CLOCK_H

#include <mutex>
#include <vector>

#include "lib/proc.h"

struct FAKE_CLOCK : CLOCK {
  explicit FAKE_CLOCK(double start = 1700000000.0) : t_(start) {}

  double now() override {
    std::lock_guard<std::mutex> l(m_);
    return t_ + wall_offset_;
  }
  double monotonic() override {
    std::lock_guard<std::mutex> l(m_);
    return t_;
  }
  void sleep(double seconds) override {
    std::lock_guard<std::mutex> l(m_);
    sleeps_.push_back(seconds);
    if (seconds > 0) t_ += seconds;
  }
  void advance(double seconds) {
    std::lock_guard<std::mutex> l(m_);
    t_ += seconds;
  }
  void step_wall(double seconds) {
    std::lock_guard<std::mutex> l(m_);
    wall_offset_ += seconds;
  }
  std::vector<double> sleeps() {
    std::lock_guard<std::mutex> l(m_);
    return sleeps_;
  }
  double total_slept() {
    std::lock_guard<std::mutex> l(m_);
    double sum = 0;
    for (double s : sleeps_) sum += s;
    return sum;
  }

 private:
  std::mutex m_;
  double t_;
  double wall_offset_ = 0;
  std::vector<double> sleeps_;
};

// Installs a FAKE_CLOCK for the lifetime of the object.
struct SCOPED_FAKE_CLOCK {
  FAKE_CLOCK clock;
  explicit SCOPED_FAKE_CLOCK(double start = 1700000000.0) : clock(start) { set_clock(&clock); }
  ~SCOPED_FAKE_CLOCK() { set_clock(nullptr); }
};

#endif
