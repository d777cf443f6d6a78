// A clock for test runs that goes faster than the host's, so that an
// end-to-end run crosses waits of minutes in seconds. Its readings start at
// the real ones and advance `scale` seconds per real second; its sleeps last
// 1/scale of the time asked, through the real sleep's own loop. Optionally
// its wall reading steps once, by `step_by` seconds, `step_at` seconds after
// it started (a host whose clock is set).
//
// Test programs only: the test build of vmcarrier, slotrun. Each reads
// VMC_TEST_CLOCK_SCALE (a factor above 1; anything else leaves the real
// clock) when it starts; the test build also reads VMC_TEST_CLOCK_STEP
// ("AT BY", seconds of the scaled clock). The shipped vmcarrier never
// contains this unit.
#ifndef VMC_SIM_CLOCK_SCALED_CLOCK_H
#define VMC_SIM_CLOCK_SCALED_CLOCK_H

#include "lib/proc.h"

struct SCALED_CLOCK : CLOCK {
  explicit SCALED_CLOCK(double scale, double step_at = 0, double step_by = 0);
  double now() override;
  double monotonic() override;
  void sleep(double seconds) override;

  // Seconds of this clock since it was made.
  double elapsed();
  double scale() const { return scale_; }
  double wall_start() const { return wall_start_; }

 private:
  double scale_, step_at_, step_by_;
  double real_start_, wall_start_;  // the real monotonic and wall readings when made
};

// The factor that VMC_TEST_CLOCK_SCALE gives, 1 when it is unset or not a
// number above 1 (at most 1000).
double clock_scale_from_environment();

// Installs a SCALED_CLOCK when the environment asks for one (with the step
// of VMC_TEST_CLOCK_STEP when with_step); true when installed. The clock
// lives until the process ends.
bool install_scaled_clock_from_environment(bool with_step);

#endif
