// Test support for the runtime: a fresh temporary working directory, the
// runtime state reset, and a segment of this process attached in place of
// the client's, so that tests play the client by hand and drive the ticks.
#ifndef VMC_RUNTIME_RUNTIME_TEST_SUPPORT_H
#define VMC_RUNTIME_RUNTIME_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>

#include "lib/testing/temp_dir.h"
#include "runtime/message_channel.h"
#include "runtime/runtime_state.h"
#include "runtime/timer.h"

// What the named file holds, or "<missing>".
inline std::string read_whole_file(const char* name) { return read_file(name).value_or("<missing>"); }

// The runtime attached to `segment` with the given options, as start-up
// leaves it, but with no timer thread: the test calls quirn_timer_tick.
struct RUNTIME_FIXTURE : ::testing::Test {
  SCOPED_TEMP_DIR cwd{"vmc_runtime_", SCOPED_TEMP_DIR::ENTER};
  SHARED_SEGMENT segment;
  char out[MSG_CHANNEL_SIZE];

  void SetUp() override {
    ASSERT_TRUE(cwd.ok());
    reset_runtime_state();
    clear_shared_segment(&segment);
    RUNTIME_STATE& s = runtime_state();
    s.options.main_program = 1;
    s.options.check_heartbeat = 1;
    s.options.handle_process_control = 1;
    s.segment = &segment;
    s.time_until_checkpoint = checkpoint_countdown_start();
    s.heartbeat_giveup_count = 300;
  }
  void TearDown() override { reset_runtime_state(); }

  RUNTIME_STATE& state() { return runtime_state(); }
  // Runs n ticks, each of which must keep the thread going.
  void ticks(int n) {
    for (int i = 0; i < n; i++) ASSERT_TRUE(quirn_timer_tick());
  }
  // Ticks up to the next whole second (interrupt_count a multiple of 10).
  void to_next_second() {
    do ticks(1);
    while (state().interrupt_count % 10);
  }
  // The client's side: takes a message off an application-to-client channel.
  std::string take(MESSAGE_CHANNEL& ch) {
    if (!ch.receive(out)) return "<none>";
    return out;
  }
};

#endif
