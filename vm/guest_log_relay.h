// The relay of the guest's "Guest Log:" lines from the VM log to vmcarrier's
// own log. A guest may write as much as it likes, so each line is cut to
// guest_log_line_limit bytes, and a run of identical lines is written once,
// followed by "Guest Log: ... repeated N times" with the number of copies
// not written. A relay lives for one scan of the VM log: its pending count is
// written when a different line comes and when the relay ends, so a line
// the guest repeats once per scan is still written each time.
#ifndef VMC_VM_GUEST_LOG_RELAY_H
#define VMC_VM_GUEST_LOG_RELAY_H

#include <cstddef>
#include <string>

extern const size_t guest_log_line_limit;

struct GUEST_LOG_RELAY {
  bool written = false;
  std::string last;      // the last line written, as cut
  size_t last_size = 0;  // its size before the cut
  long long repeats = 0;

  GUEST_LOG_RELAY() = default;
  GUEST_LOG_RELAY(const GUEST_LOG_RELAY&) = delete;
  GUEST_LOG_RELAY& operator=(const GUEST_LOG_RELAY&) = delete;
  ~GUEST_LOG_RELAY() { flush(); }

  // text: from "Guest Log:" to the end of the line, without the line end.
  void line(const char* text, size_t size);
  // Writes the pending count, if any.
  void flush();
};

#endif
