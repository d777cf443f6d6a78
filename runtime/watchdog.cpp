#include "runtime/watchdog.h"

#include <atomic>
#include <mutex>

#include "lib/proc.h"
#include "runtime/timer.h"

namespace {

const double max_check_gap = 30;

struct WATCHDOG {
  std::mutex mutex;
  double last_mark = 0;
  double last_check = 0;
  double bound = 0;
  bool fired = false;
  char where[256] = "start";
  // Set by watchdog_mark_counted: where is this text and this number.
  const char* counted = nullptr;
  long number = 0;
};

WATCHDOG& watchdog() {
  static WATCHDOG w;
  return w;
}

std::atomic<void (*)(const std::string&, double)> stall_handler{nullptr};

void copy_where(WATCHDOG& w, const std::string& where) {
  size_t n = where.copy(w.where, sizeof w.where - 1);
  w.where[n] = 0;
  w.counted = nullptr;
}

std::string where_text(const WATCHDOG& w) {
  if (!w.counted) return w.where;
  return (std::string(w.counted) + std::to_string(w.number)).substr(0, sizeof w.where - 1);
}

bool stalled(WATCHDOG& w, std::string& where, double& seconds);

// On the timer thread, which must never wait for a thread that stands still
// holding the mark's lock (parked by direct action): such a second goes
// unchecked.
void check_on_tick() {
  std::string where;
  double seconds = 0;
  WATCHDOG& w = watchdog();
  {
    std::unique_lock<std::mutex> l(w.mutex, std::try_to_lock);
    if (!l.owns_lock() || !stalled(w, where, seconds)) return;
  }
  if (auto handler = stall_handler.load()) handler(where, seconds);
}

bool stalled(WATCHDOG& w, std::string& where, double& seconds) {
  double now = monotonic_seconds();
  // The checks come once a second: a longer gap, or time going back, is the
  // host asleep or its clock set, which stalls nothing.
  double gap = now - w.last_check;
  if (w.last_check != 0 && (gap < 0 || gap > max_check_gap)) w.last_mark += gap;
  w.last_check = now;
  if (w.bound <= 0 || w.fired || now - w.last_mark <= w.bound) return false;
  w.fired = true;
  where = where_text(w);
  seconds = now - w.last_mark;
  return true;
}

}  // namespace

void watchdog_mark(const std::string& where) {
  double now = monotonic_seconds();
  WATCHDOG& w = watchdog();
  std::lock_guard<std::mutex> l(w.mutex);
  w.last_mark = now;
  copy_where(w, where);
}

void watchdog_mark_counted(const char* where, long n) {
  double now = monotonic_seconds();
  WATCHDOG& w = watchdog();
  std::lock_guard<std::mutex> l(w.mutex);
  w.last_mark = now;
  w.counted = where;
  w.number = n;
}

void watchdog_set_bound(double seconds) {
  double now = monotonic_seconds();
  WATCHDOG& w = watchdog();
  std::lock_guard<std::mutex> l(w.mutex);
  w.bound = seconds > 0 ? seconds : 0;
  w.last_mark = w.last_check = now;
  w.fired = false;
}

double watchdog_bound() {
  WATCHDOG& w = watchdog();
  std::lock_guard<std::mutex> l(w.mutex);
  return w.bound;
}

bool watchdog_stalled(std::string& where, double& seconds) {
  WATCHDOG& w = watchdog();
  std::lock_guard<std::mutex> l(w.mutex);
  return stalled(w, where, seconds);
}

void start_watchdog(void (*on_stall)(const std::string& where, double seconds)) {
  stall_handler = on_stall;
  quirn_set_timer_callback(check_on_tick);
}
