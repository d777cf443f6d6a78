/*
 * Multiplies the real time since construction by a factor to give faster wall and monotonic
 * readings, and divides each pause by the same factor, so a wait ends when these readings say it
 * should. A sleep runs the shared loop in sleep_seconds_with, which reads this clock and pauses
 * through SCALED_SLEEP_CALLS. The environment decides whether such a clock is installed at all.
 */
#include "sim/clock/scaled_clock.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

void real_pause(double seconds) {
  // Written as a negation so that NaN is turned away along with zero and negative values.
  if (!(seconds > 0)) return;
  timespec t;
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
  // An interruption ends the pause; the sleep loop resumes what is left.
  nanosleep(&t, nullptr);
}

// The real sleep's loop on this clock's readings, each call 1/scale as long.
struct SCALED_SLEEP_CALLS : SLEEP_CALLS {
  SCALED_CLOCK& clock;
  explicit SCALED_SLEEP_CALLS(SCALED_CLOCK& c) : clock(c) {}
  double monotonic() override { return clock.monotonic(); }
  void sleep_whole(unsigned seconds) override { real_pause(seconds / clock.scale()); }
  void sleep_micro(unsigned microseconds) override { real_pause(microseconds / 1e6 / clock.scale()); }
};

bool parse_number(const char* text, double& value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  value = strtod(text, &end);
  return errno == 0 && end != text && std::isfinite(value);
}

}  // namespace

SCALED_CLOCK::SCALED_CLOCK(double scale, double step_at, double step_by)
    : scale_(scale), step_at_(step_at), step_by_(step_by), real_start_(real_monotonic_seconds()),
      wall_start_(real_now_seconds()) {}

double SCALED_CLOCK::elapsed() { return (real_monotonic_seconds() - real_start_) * scale_; }

double SCALED_CLOCK::now() {
  double e = elapsed();
  // With a step of -300 at 10, a reading at 9.9 is unshifted and one from 10 on is 300 lower;
  // monotonic() leaves the step out.
  return wall_start_ + e + (step_by_ != 0 && e >= step_at_ ? step_by_ : 0);
}

double SCALED_CLOCK::monotonic() { return real_start_ + elapsed(); }

void SCALED_CLOCK::sleep(double seconds) {
  SCALED_SLEEP_CALLS calls(*this);
  sleep_seconds_with(seconds, calls);
}

double clock_scale_from_environment() {
  double scale = 0;
  if (!parse_number(getenv("VMC_TEST_CLOCK_SCALE"), scale) || scale <= 1 || scale > 1000) return 1;
  return scale;
}

bool install_scaled_clock_from_environment(bool with_step) {
  double scale = clock_scale_from_environment();
  double at = 0, by = 0;
  if (with_step) {
    // "AT BY"
    const char* step = getenv("VMC_TEST_CLOCK_STEP");
    char* rest = nullptr;
    if (step && *step) {
      // For "10 -300" this reads 10 and leaves rest at the blank, which the next strtod skips
      // before reading -300.
      at = strtod(step, &rest);
      by = rest && *rest ? strtod(rest, nullptr) : 0;
      if (!std::isfinite(at) || !std::isfinite(by) || at < 0) at = by = 0;
    }
  }
  // A step alone is reason enough to install: the clock then runs at factor 1.
  if (scale == 1 && by == 0) return false;
  static SCALED_CLOCK* clock = new SCALED_CLOCK(scale, at, by);
  set_clock(clock);
  return true;
}
