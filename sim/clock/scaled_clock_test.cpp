/*
 * Checks the clock at factor 1000, where 20 clock seconds cost about 20 ms, against its own
 * elapsed time and the host's wall clock, and checks which environment values are taken as a
 * factor. The timing checks use bounds rather than exact values, since real time passes between
 * readings.
 */
#include "sim/clock/scaled_clock.h"

#include <stdlib.h>

#include "gtest/gtest.h"

namespace {

TEST(ScaledClock, SleepsAsLongOnItsOwnReadings) {
  SCALED_CLOCK clock(1000);
  double before = clock.elapsed();
  clock.sleep(20);  // 20 ms of real time
  EXPECT_GE(clock.elapsed() - before, 19.99);
  // Each reading advances the scale's seconds per real second: more than
  // the real clock's over the same interval.
  double real_before = real_now_seconds(), own_before = clock.now();
  clock.sleep(5);
  EXPECT_GT(clock.now() - own_before, real_now_seconds() - real_before);
}

TEST(ScaledClock, WallReadingStepsOnceItsTimeHasCome) {
  for (double by : {-300.0, 300.0}) {
    SCALED_CLOCK clock(1000, 10, by);
    clock.sleep(11);
    // The readings before and after now() bracket it, so the bounds hold however long the calls
    // take.
    double e1 = clock.elapsed();
    double n = clock.now();
    double e2 = clock.elapsed();
    EXPECT_GE(n, clock.wall_start() + e1 + by) << by;
    EXPECT_LE(n, clock.wall_start() + e2 + by) << by;
  }
}

TEST(ScaledClock, ScaleFromTheEnvironment) {
  // 1001 lies above the limit and falls back to 1, not to 1000.
  const struct {
    const char* value;
    double scale;
  } cases[] = {{nullptr, 1}, {"", 1}, {"fast", 1}, {"1", 1}, {"0.5", 1}, {"-20", 1},
               {"20", 20}, {"2.5", 2.5}, {"1000", 1000}, {"1001", 1}, {"inf", 1}, {"nan", 1}};
  for (const auto& c : cases) {
    if (c.value) setenv("VMC_TEST_CLOCK_SCALE", c.value, 1);
    else unsetenv("VMC_TEST_CLOCK_SCALE");
    EXPECT_EQ(clock_scale_from_environment(), c.scale) << (c.value ? c.value : "(unset)");
  }
  unsetenv("VMC_TEST_CLOCK_SCALE");
}

}  // namespace
