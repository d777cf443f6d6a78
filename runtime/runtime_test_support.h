// Test support for the runtime: a fresh temporary working directory, the
// runtime state reset, and a segment of this process attached in place of
// the client's, so that tests play the client by hand and drive the ticks.
#ifndef VMC_RUNTIME_RUNTIME_TEST_SUPPORT_H
#define VMC_RUNTIME_RUNTIME_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/message_channel.h"
#include "runtime/runtime_state.h"
#include "runtime/timer.h"

struct SCOPED_TEMP_CWD {
  std::string path;
  char old[4096];
  SCOPED_TEMP_CWD() {
    char tmpl[] = "/tmp/vmc_runtime_XXXXXX";
    path = mkdtemp(tmpl);
    if (!getcwd(old, sizeof old)) old[0] = 0;
    if (chdir(path.c_str()) != 0) ADD_FAILURE() << "chdir " << path;
  }
  ~SCOPED_TEMP_CWD() {
    if (old[0] && chdir(old) != 0) ADD_FAILURE() << "chdir back";
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
};

inline std::string read_whole_file(const char* name) {
  std::string text;
  FILE* f = fopen(name, "rb");
  if (!f) return "<missing>";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

inline void write_whole_file(const char* name, const std::string& text) {
  FILE* f = fopen(name, "wb");
  ASSERT_NE(f, nullptr) << name;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// The runtime attached to `segment` with the given options, as start-up
// leaves it, but with no timer thread: the test calls quirn_timer_tick.
struct RUNTIME_FIXTURE : ::testing::Test {
  SCOPED_TEMP_CWD cwd;
  SHARED_SEGMENT segment;
  char out[MSG_CHANNEL_SIZE];

  void SetUp() override {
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
