// The client's messages as the timer thread takes them off the shared
// channels: heartbeat, control request and trickle-down, split from the
// input at the first two 0xFF bytes, then ticks up to the next whole second.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/message_channel.h"
#include "runtime/runtime_state.h"
#include "runtime/timer.h"

namespace {

// The text as the channel carries it: up to a NUL, at most 1022 characters.
std::string put(MESSAGE_CHANNEL& ch, const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ch.force_send(text.c_str());
  text = text.c_str();
  return text.substr(0, MSG_TEXT_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_enter_work_dir();
  fuzz_install_clock();
  static SHARED_SEGMENT segment;
  reset_runtime_state();
  clear_shared_segment(&segment);
  RUNTIME_STATE& s = runtime_state();
  s.options.main_program = 1;
  s.options.check_heartbeat = 1;
  s.options.handle_process_control = 1;
  s.segment = &segment;
  s.trickle_down_watching = true;
  s.time_until_checkpoint = checkpoint_countdown_start();
  s.heartbeat_giveup_count = 300;

  const uint8_t* end = data + size;
  const uint8_t* cut1 = static_cast<const uint8_t*>(memchr(data, 0xFF, size));
  if (!cut1) cut1 = end;
  const uint8_t* rest = cut1 < end ? cut1 + 1 : end;
  const uint8_t* cut2 = static_cast<const uint8_t*>(memchr(rest, 0xFF, end - rest));
  if (!cut2) cut2 = end;
  put(segment.heartbeat, data, cut1 - data);
  std::string control = put(segment.control_request, rest, cut2 - rest);
  if (cut2 < end) put(segment.trickle_down, cut2 + 1, end - cut2 - 1);
  for (int i = 0; i < 10; i++) {
    if (!quirn_timer_tick()) break;
  }
  // Without direct action every request is only recorded, never lost.
  QUIRN_STATUS& st = quirn_status();
  if (control.find("<quit/>") != std::string::npos && st.quit_request != 1) abort();
  if (control.find("<abort/>") != std::string::npos && st.abort_request != 1) abort();
  reset_runtime_state();
  return 0;
}
