#include "runtime/runtime_state.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "lib/diagnostics.h"
#include "lib/text.h"
#include "runtime/init_data.h"

namespace {
// Never destroyed: the timer thread may still tick while the process exits.
RUNTIME_STATE* state = new RUNTIME_STATE;
}  // namespace

RUNTIME_STATE& runtime_state() { return *state; }

RUNTIME_LOCK::RUNTIME_LOCK(RUNTIME_STATE& s) : mutex_(s.mutex) {
  // The signal is blocked before the mutex is taken and unblocked after it is released, which
  // leaves no gap in which a tick could park the holder.
  if (s.options.direct_process_action) {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    masked_ = pthread_sigmask(SIG_BLOCK, &alarm, &old_mask_) == 0;
  }
  mutex_.lock();
  held_ = true;
}

// May be called early: the flags make the destructor's second call do nothing.
void RUNTIME_LOCK::unlock() {
  if (held_) mutex_.unlock();
  held_ = false;
  if (masked_) pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  masked_ = false;
}

void reset_runtime_state() {
  delete state;
  state = new RUNTIME_STATE;
  // Lives outside the state object, so replacing that does not reset it.
  quirn_status() = QUIRN_STATUS();
}

int checkpoint_countdown_start() {
  // From the client's file: 1e10 or inf must not wrap, NaN or a negative
  // period means none.
  double from_client = quirn_init_data().checkpoint_period;
  // NaN fails this comparison too, so it becomes 0 like a negative period.
  int period = from_client > 0 ? clamp_to_int(from_client) : 0;
  int min = state->min_checkpoint_period.load(std::memory_order_relaxed);
  int t = period > min ? period : min;
  return t ? t : 300;
}

double current_cpu_time() {
  return state->worker_cpu_time.load(std::memory_order_relaxed) +
         state->initial_cpu_time.load(std::memory_order_relaxed);
}

void update_cpu_time() {
  state->last_reported_cpu_time.store(current_cpu_time(), std::memory_order_relaxed);
}

void runtime_message(const char* format, ...) {
  char stamp[64];
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  fprintf(stderr, "%s %s", message_stamp(stamp, sizeof stamp), text);
}

namespace {
std::atomic<long> local_time_offset{LONG_MIN};
}  // namespace

void note_local_time_offset() {
  time_t t = time(nullptr);
  struct tm tm;
  if (localtime_r(&t, &tm)) local_time_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);
}

void runtime_message_plain(const char* format, ...) {
  if (local_time_offset.load(std::memory_order_relaxed) == LONG_MIN) note_local_time_offset();
  char text[1024];
  long day = (time(nullptr) + local_time_offset.load(std::memory_order_relaxed)) % 86400;
  if (day < 0) day += 86400;
  int n = snprintf(text, sizeof text, "%02ld:%02ld:%02ld (%d): ", day / 3600, day / 60 % 60, day % 60,
                   static_cast<int>(getpid()));
  va_list ap;
  va_start(ap, format);
  vsnprintf(text + n, sizeof text - n, format, ap);
  va_end(ap);
  size_t len = strlen(text);
  for (size_t done = 0; done < len;) {
    ssize_t w = write(STDERR_FILENO, text + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += size_t(w);
  }
}
