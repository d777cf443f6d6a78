/*
 * Owns the runtime's single state object and offers the lock, the checkpoint countdown, the CPU
 * time sums and the stamped messages that are built on it. Single values are read and written as
 * relaxed atomics, without the mutex.
 */
#include "runtime/runtime_state.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>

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
