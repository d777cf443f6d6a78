#include "runtime/message_channel.h"

#include <atomic>
#include <cstring>

namespace {

// The flag byte is shared with another process; the text is published and
// taken under its release/acquire order.
std::atomic_ref<char> flag(MESSAGE_CHANNEL& c) { return std::atomic_ref<char>(c.buf[0]); }

void copy_text(MESSAGE_CHANNEL& c, const char* text) {
  // At the limit of 1022 the NUL goes into byte 1023, the channel's last.
  size_t n = strnlen(text, MSG_TEXT_MAX);
  memcpy(c.buf + 1, text, n);
  c.buf[1 + n] = 0;
}

}  // namespace

bool MESSAGE_CHANNEL::send(const char* text) {
  if (flag(*this).load(std::memory_order_acquire)) return false;
  copy_text(*this, text);
  flag(*this).store(1, std::memory_order_release);
  return true;
}

void MESSAGE_CHANNEL::force_send(const char* text) {
  copy_text(*this, text);
  flag(*this).store(1, std::memory_order_release);
}

bool MESSAGE_CHANNEL::receive(char* dest) {
  if (!flag(*this).load(std::memory_order_acquire)) return false;
  size_t n = strnlen(buf + 1, MSG_TEXT_MAX);
  memcpy(dest, buf + 1, n);
  dest[n] = 0;
  flag(*this).store(0, std::memory_order_release);
  return true;
}

void clear_shared_segment(SHARED_SEGMENT* segment) { memset(segment, 0, sizeof *segment); }
