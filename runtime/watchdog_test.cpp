#include "runtime/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/fake_clock.h"

namespace {

struct Watchdog : testing::Test {
  SCOPED_FAKE_CLOCK clock;
  ~Watchdog() override { watchdog_set_bound(0); }

  // Advances the clock as the once-a-second checks see it, checking after
  // each step; true when a check fired.
  bool run_checks(double seconds, std::string& where, double& stalled) {
    bool fired = false;
    for (double t = 0; t < seconds; t += 1) {
      clock.clock.advance(1);
      fired = watchdog_stalled(where, stalled) || fired;
    }
    return fired;
  }
};

TEST_F(Watchdog, FiresOnceWhenTheMainThreadStopsMarking) {
  struct {
    const char* name;
    double bound;
    double quiet;  // seconds without a mark
    bool fires;
  } cases[] = {
      {"off", 0, 10000, false},
      {"quiet for less than the bound", 100, 99, false},
      {"quiet for longer than the bound", 100, 102, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    watchdog_set_bound(c.bound);
    std::string where;
    double stalled = 0;
    // Marks every second keep it quiet, however long.
    for (int i = 0; i < 300; ++i) {
      watchdog_mark("supervision loop");
      EXPECT_FALSE(run_checks(1, where, stalled));
    }
    watchdog_mark("VBoxManage (CPU throttle): VBoxManage -q controlvm \"vm\" cpuexecutioncap 50");
    EXPECT_EQ(run_checks(c.quiet, where, stalled), c.fires);
    if (c.fires) {
      EXPECT_EQ(where, "VBoxManage (CPU throttle): VBoxManage -q controlvm \"vm\" cpuexecutioncap 50");
      EXPECT_GT(stalled, c.bound);
      EXPECT_FALSE(run_checks(100, where, stalled)) << "fired twice";
    }
  }
}

TEST_F(Watchdog, HostSleepOrClockChangeIsNotAStall) {
  watchdog_set_bound(100);
  watchdog_mark("supervision loop");
  std::string where;
  double stalled = 0;
  EXPECT_FALSE(run_checks(50, where, stalled));
  clock.clock.advance(3600);  // the host slept for an hour
  EXPECT_FALSE(watchdog_stalled(where, stalled));
  clock.clock.advance(-7200);  // the clock was set back
  EXPECT_FALSE(watchdog_stalled(where, stalled));
  // Still counting what really passed: 50 s before the sleep.
  EXPECT_TRUE(run_checks(52, where, stalled));
  EXPECT_EQ(where, "supervision loop");
}

// The wall clock set forward or back fires nothing early and delays
// nothing: the bound is a duration.
TEST_F(Watchdog, SettingTheWallClockMovesNoBound) {
  watchdog_set_bound(100);
  watchdog_mark("VBoxManage (create new snapshot)");
  std::string where;
  double stalled = 0;
  clock.clock.step_wall(3600);
  EXPECT_FALSE(run_checks(50, where, stalled));
  clock.clock.step_wall(-300);
  EXPECT_FALSE(run_checks(50, where, stalled));
  EXPECT_TRUE(run_checks(2, where, stalled));
  EXPECT_EQ(where, "VBoxManage (create new snapshot)");
}

// A counted mark says its number once it fires; a later text mark takes
// its place.
TEST_F(Watchdog, CountedMarkNamesItsNumber) {
  struct CASE {
    bool text_after;
    const char* expected;
  } cases[] = {{false, "supervision loop, iteration 41"}, {true, "VBoxManage (VM state)"}};
  for (const CASE& c : cases) {
    watchdog_set_bound(10);
    watchdog_mark_counted("supervision loop, iteration ", 40);
    watchdog_mark_counted("supervision loop, iteration ", 41);
    if (c.text_after) watchdog_mark("VBoxManage (VM state)");
    std::string where;
    double stalled = 0;
    ASSERT_TRUE(run_checks(12, where, stalled));
    EXPECT_EQ(where, c.expected);
  }
}

TEST_F(Watchdog, LongWhereIsCut) {
  watchdog_set_bound(10);
  watchdog_mark(std::string(1000, 'x'));
  std::string where;
  double stalled = 0;
  ASSERT_TRUE(run_checks(12, where, stalled));
  EXPECT_EQ(where, std::string(255, 'x'));
}

// The main thread marks while the timer thread checks (run under tsan).
TEST_F(Watchdog, MarksAndChecksFromTwoThreads) {
  watchdog_set_bound(5);
  std::atomic<bool> done{false};
  std::atomic<int> fired{0}, checks{0};
  std::thread checker([&] {
    std::string where;
    double stalled = 0;
    while (!done.load()) {
      if (watchdog_stalled(where, stalled)) fired.fetch_add(1);
      checks.fetch_add(1);
    }
  });
  for (int i = 0; i < 20000; ++i) watchdog_mark(i % 2 ? "loop" : "VBoxManage (VM state): showvminfo");
  // Then quiet: one second at a time, each seen by a check.
  double deadline = real_now_seconds() + 60;
  for (int second = 0; second < 10 && real_now_seconds() < deadline; ++second) {
    clock.clock.advance(1);
    int seen = checks.load();
    while (checks.load() < seen + 2 && real_now_seconds() < deadline) std::this_thread::yield();
  }
  done = true;
  checker.join();
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
