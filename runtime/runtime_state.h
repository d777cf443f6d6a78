// The runtime's process-wide state, shared by its units (start-up and
// ending, timer, trickles) and by nothing outside runtime/. Whatever two
// threads touch is atomic; flags with one writer use relaxed order, and the
// texts handed between threads (viewer addresses, upload status list) are
// guarded by the one runtime mutex, always taken through RUNTIME_LOCK.
#ifndef VMC_RUNTIME_RUNTIME_STATE_H
#define VMC_RUNTIME_RUNTIME_STATE_H

#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/fs.h"
#include "runtime/app_runtime.h"
#include "runtime/message_channel.h"
#include "runtime/timer.h"

struct RUNTIME_STATE {
  RUNTIME_OPTIONS options{};
  std::atomic<bool> standalone{false};
  std::atomic<SHARED_SEGMENT*> segment{nullptr};
  EXCLUSIVE_LOCK lock;                 // main thread (and the exit it hands to the worker tick)
  std::atomic<int> lock_fd{-1};        // the lock's descriptor, for the signal-safe exit
  std::atomic<bool> finishing{false};
  std::atomic<bool> timer_stopped{false};
  std::atomic<bool> tick_running{false};  // a tick of the timer thread is under way

  // Timer.
  std::atomic<int> interrupt_count{0};
  std::atomic<int> running_interrupt_count{0};
  std::atomic<int> heartbeat_giveup_count{0};
  std::atomic<int> time_until_checkpoint{0};
  std::atomic<int> min_checkpoint_period{0};
  std::atomic<bool> ready_to_checkpoint{false};
  std::atomic<int> critical_depth{0};
  std::atomic<bool> suspend_deferred{false};
  std::atomic<double> fraction_done{-1};
  std::atomic<double> bytes_sent{0};
  std::atomic<double> bytes_received{0};
  std::atomic<bool> want_network{false};
  std::atomic<bool> network_available{true};
  std::atomic<void (*)()> timer_callback{nullptr};
  std::atomic<double> worker_cpu_time{0};  // saved by the worker tick
  std::atomic<double> initial_cpu_time{0};
  std::atomic<double> last_reported_cpu_time{0};
  std::atomic<double> last_checkpoint_cpu_time{0};
  std::atomic<bool> worker_exit_request{false};
  std::atomic<int> worker_exit_status{0};
  std::atomic<int> nudge_tid{0};        // a thread whose worker tick found no safe point yet
  std::atomic<int> worker_ticks{0};     // worker ticks so far
  int worker_ticks_seen = 0;            // timer thread: worker ticks at its last second
  std::atomic<bool> exit_under_way{false};  // an exit has begun: flushing, exit handlers
  std::atomic<int> exit_status{0};          // its status
  std::atomic<int> exit_bound{0};           // and the ticks it may take
  std::atomic<int> timer_tid{0};
  std::atomic<bool> timer_thread_started{false};
  // Copied from the init data at start-up: the application may re-read the
  // init data while the timer thread runs, so the timer never reads it.
  std::atomic<int> client_pid{0};
  std::atomic<double> fraction_done_start{0};
  std::atomic<double> fraction_done_end{1};

  // Under mutex.
  char web_graphics_url[256] = "";
  char remote_desktop_addr[256] = "";
  std::atomic<bool> web_graphics_url_pending{false};
  std::atomic<bool> remote_desktop_addr_pending{false};
  std::vector<std::pair<std::string, int>> upload_status_list;
  // The last status message quirn_report_status composed, and what from.
  struct {
    bool valid = false;
    int other_pid = 0;
    double values[5] = {};
    char text[MSG_CHANNEL_SIZE] = "";
  } last_status;

  // Trickles.
  std::atomic<bool> trickle_up_waiting{false};
  std::atomic<bool> upload_request_waiting{false};
  std::atomic<bool> trickle_down_watching{false};
  std::atomic<bool> have_trickle_down{true};

  std::mutex mutex;
};

RUNTIME_STATE& runtime_state();

// Holds the runtime mutex. With direct action the worker tick parks the
// thread it interrupts while the job is suspended, and a thread parked
// holding the mutex would stop the timer thread before it can take the
// resume: so SIGALRM stays blocked on this thread while the mutex is held,
// and a tick that fell due meanwhile runs once it is released.
class RUNTIME_LOCK {
 public:
  explicit RUNTIME_LOCK(RUNTIME_STATE& s);
  ~RUNTIME_LOCK() { unlock(); }
  void unlock();
  RUNTIME_LOCK(const RUNTIME_LOCK&) = delete;
  RUNTIME_LOCK& operator=(const RUNTIME_LOCK&) = delete;

 private:
  std::mutex& mutex_;
  bool held_ = false;
  bool masked_ = false;
  sigset_t old_mask_;
};

// Everything back to the state before start-up (the status flags included);
// for tests. Call only while no timer thread runs.
void reset_runtime_state();

// The countdown rule: the larger of the minimum period and the init data's
// checkpoint_period in whole seconds; 300 when that is 0.
int checkpoint_countdown_start();

// The CPU seconds of the job now: the worker tick's process CPU time plus the
// CPU time of earlier runs. Updating stores it as the last reported time.
double current_cpu_time();
void update_cpu_time();

// Decides the end against the critical sections: true when none is open
// (and from now on none begins), or an end was decided already.
bool claim_end_of_process(RUNTIME_STATE& s);
// Marks an exit as under way, which the timer thread ends itself (with
// direct action) should it take more than bound ticks (streams blocked,
// say); false when one is under way already.
bool begin_exit_of_process(RUNTIME_STATE& s, int status, int bound);
// The bounds: a flush of the streams alone, and exit() with its handlers.
const int kExitFlushTicks = 50;
const int kExitHandlersTicks = 300;
// For a thread that has no more to do while another ends the process.
[[noreturn]] void wait_for_the_end();

// Prints the message stamp and a blank in front of a formatted message on
// standard error.
void runtime_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same in plain system calls, with no lock of the C library's: the time
// of day from the offset to UTC noted last (note_local_time_offset; noted
// now when never before).
void runtime_message_plain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note_local_time_offset();

#endif
