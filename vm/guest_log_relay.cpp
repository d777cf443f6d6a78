/*
 * Compares each line with the last one written, then either counts it as a copy or writes it, cut
 * to the limit, after the pending count.
 */
#include "vm/guest_log_relay.h"

#include <cstring>

#include "lib/log_line.h"

// Far beyond what a guest's log line holds; bounds what one line costs.
const size_t guest_log_line_limit = 4096;

void GUEST_LOG_RELAY::line(const char* text, size_t size) {
  size_t cut = size > guest_log_line_limit ? size - guest_log_line_limit : 0;
  size_t kept = size - cut;
  // Equal sizes mean equal cuts, so memcmp stays within last.
  if (written && size == last_size && memcmp(last.data(), text, kept) == 0) {
    ++repeats;
    return;
  }
  flush();
  written = true;
  last_size = size;
  last.assign(text, kept);
  if (cut) {
    log_line("%s [%zu more bytes]", last.c_str(), cut);
  } else {
    log_line("%s", last.c_str());
  }
}

void GUEST_LOG_RELAY::flush() {
  if (repeats > 0) log_line("Guest Log: ... repeated %lld times", repeats);
  repeats = 0;
}
