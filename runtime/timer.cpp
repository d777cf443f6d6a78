#include "runtime/timer.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/diagnostics.h"
#include "lib/fs.h"
#include "lib/proc.h"
#include "lib/text.h"
#include "lib/xml.h"
#include "runtime/runtime_state.h"
#include "runtime/own_processes.h"
#include "runtime/safe_point.h"
#include "runtime/trickle.h"

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

QUIRN_STATUS status_record;

// Ticks of the timer thread after an exit request within which a thread
// must come to a safe point; past them, as past the bound of an exit under
// way, the timer thread ends the process itself.
const int kExitReachTicks = 20;
// How often a parked thread looks at the flags.
const double kParkStep = 0.1;
// The critical-section depth once an end has been decided: no section
// begins any more, and none was open.
const int kEndingDepth = INT_MIN / 2;

// The process's CPU time into the saved resource usage.
void save_resource_usage(RUNTIME_STATE& s) {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    s.worker_cpu_time.store(ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                                ru.ru_stime.tv_usec / 1e6,
                            relaxed);
  }
}

// True while the job's threads may stand still anywhere, holding any lock
// of the C library or the application: the timer thread then writes no
// stream, allocates nothing and calls no code of the application.
bool held_still(RUNTIME_STATE& s, QUIRN_STATUS& st) {
  return s.options.direct_process_action && st.suspended.load(relaxed);
}

// The last of every end, in plain system calls only, so that any thread may
// carry it out wherever the others stand: the lock's descriptor closed and
// its file removed, the exit code recorded, the process ended.
[[noreturn]] void final_end(RUNTIME_STATE& s, int status) {
  static std::atomic<bool> claimed{false};
  if (claimed.exchange(true)) wait_for_the_end();
  if (s.options.main_program) {
    int fd = s.lock_fd.exchange(-1);
    if (fd >= 0) {
      close(fd);
      unlink(LOCKFILE_NAME);
    }
  }
  diagnostics_set_crash_exit_code(status);
  // The system call itself: a sanitizer's _exit flushes the streams first.
  syscall(SYS_exit_group, status);
  _exit(status);
}

// The exit the timer thread asked for, on the application's thread, where
// that holds none of the C library's locks (a safe point, or a call into
// the runtime): the output streams flushed, then the end. Only one thread
// flushes; fflush takes the streams' locks, and should one stay held (a
// stream blocked on a pipe nobody reads), the timer thread ends the process
// within its bound.
[[noreturn]] void worker_exit(RUNTIME_STATE& s, int status) {
  if (!begin_exit_of_process(s, status, kExitFlushTicks)) wait_for_the_end();
  fflush(nullptr);
  final_end(s, status);
}

// On the timer thread: an exit under way for too long is ended here. Only
// with direct action, where the application's streams and exit handlers
// are the runtime's to bound.
void watch_exit_under_way(RUNTIME_STATE& s) {
  static int waited = 0;
  if (!s.options.direct_process_action || !s.exit_under_way.load()) return;
  if (++waited >= s.exit_bound.load(relaxed)) final_end(s, s.exit_status.load(relaxed));
}

// On the timer thread, once the bound for a safe point has passed: the end
// of the request, unless a finish has begun, an exit is under way, or a
// critical section is open (its end carries out the request).
void end_unreached_worker(RUNTIME_STATE& s) {
  if (s.finishing.load() || s.exit_under_way.load() || !claim_end_of_process(s)) return;
  final_end(s, s.worker_exit_status.load(relaxed));
}

extern "C" void worker_signal_handler(int, siginfo_t*, void* context);

// Raises the worker tick on every thread but this one, so that each stands
// still where it is (a thread that blocks SIGALRM takes it once it lets it
// through). Not when SIGALRM is not the worker tick's (yet, or any more):
// the signal might end the process.
void stop_all_threads(RUNTIME_STATE& s) {
  struct sigaction now;
  if (sigaction(SIGALRM, nullptr, &now) != 0 || !(now.sa_flags & SA_SIGINFO) ||
      now.sa_sigaction != worker_signal_handler)
    return;
  int tids[256];
  int n = list_own_threads(tids, 256);
  int self = static_cast<int>(syscall(SYS_gettid));
  int timer = s.timer_tid.load(relaxed);
  for (int i = 0; i < n; i++) {
    if (tids[i] != self && tids[i] != timer) syscall(SYS_tgkill, getpid(), tids[i], SIGALRM);
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own bookkeeping needs far more stack than a tick does.
const size_t kTimerStack = 1 << 20;
#else
const size_t kTimerStack = 32768;
#endif

// The number right behind tag, into value when it converts and is finite.
void read_number_behind(const char* msg, const char* tag, std::atomic<double>& value) {
  const char* p = strstr(msg, tag);
  if (!p) return;
  p += strlen(tag);
  char* end;
  errno = 0;
  double v = strtod(p, &end);
  if (end == p || errno || !std::isfinite(v)) return;
  value.store(v, relaxed);
}

void handle_heartbeat(RUNTIME_STATE& s, QUIRN_STATUS& st, const char* msg, int count) {
  st.network_suspended.store(0, relaxed);
  if (strstr(msg, "<heartbeat/>")) s.heartbeat_giveup_count.store(count + 300, relaxed);
  read_number_behind(msg, "<wss>", st.wss);
  read_number_behind(msg, "<max_wss>", st.max_wss);
  bool b;
  if (find_element_bool(msg, "suspend_network", b)) st.network_suspended.store(b, relaxed);
}

// Hands the exit to the worker tick, which carries it out on a thread it
// interrupts at a safe point, streams flushed; the timer thread ends the
// process itself when none comes within a bound. Stopped descendants are
// continued, or the SIGTERM would wait in them for ever.
void request_worker_exit(RUNTIME_STATE& s, int status) {
  if (s.options.manage_descendants) signal_own_descendants(SIGTERM, SIGCONT);
  s.worker_exit_status.store(status, relaxed);
  s.worker_exit_request.store(true, std::memory_order_release);
}

// Applies one control message; false when the timer thread is to end.
bool handle_control(RUNTIME_STATE& s, QUIRN_STATUS& st, const char* msg) {
  RUNTIME_LOCK l(s);
  bool direct = s.options.direct_process_action;
  bool manage = s.options.manage_descendants;
  bool in_section = s.critical_depth.load() > 0;
  if (strstr(msg, "<suspend/>")) {
    if (!direct) {
      st.suspended = 1;
    } else if (in_section) {
      s.suspend_deferred = true;
    } else {
      s.suspend_deferred = false;
      // The time of day for the messages while the job stands still.
      note_local_time_offset();
      st.suspended = 1;
      if (manage) stop_own_descendants();
      stop_all_threads(s);
    }
  }
  if (strstr(msg, "<resume/>")) {
    if (direct) {
      if (st.suspended && manage) signal_own_descendants(SIGCONT);
      if (!st.suspended) s.suspend_deferred = false;
    }
    st.suspended = 0;
  }
  if (st.quit_request || strstr(msg, "<quit/>")) {
    st.quit_request = 1;
    if (direct && !in_section) {
      l.unlock();
      request_worker_exit(s, 0);
      return false;
    }
  }
  if (st.abort_request || strstr(msg, "<abort/>")) {
    st.abort_request = 1;
    if (direct && !in_section) {
      diagnostics_mark_aborted();
      l.unlock();
      request_worker_exit(s, 194);
      return false;
    }
  }
  if (strstr(msg, "<reread_app_info/>")) st.reread_app_info = 1;
  if (strstr(msg, "<network_available/>")) s.network_available = true;
  return true;
}

// A message of the timer thread: through the stream, unless the job stands
// still (a stopped thread may hold the stream's lock, or the time zone's).
void timer_message(RUNTIME_STATE& s, const char* text) {
  if (held_still(s, status_record)) {
    runtime_message_plain("%s", text);
  } else {
    runtime_message("%s", text);
  }
}

bool client_gone(RUNTIME_STATE& s, int count) {
  int pid = s.client_pid.load(relaxed);
  if (pid) {
    if (count % 100) return false;
    if (process_exists(pid)) return false;
    timer_message(s, "QUIRN client no longer exists - exiting\n");
    return true;
  }
  if (count <= s.heartbeat_giveup_count.load(relaxed)) return false;
  timer_message(s, "No heartbeat from client for 30 sec - exiting\n");
  return true;
}

// app_status has two possible writers in this process (the timer and
// quirn_report_status); the mutex keeps their check-then-send whole.
bool send_app_status(RUNTIME_STATE& s, SHARED_SEGMENT* seg, const char* msg) {
  RUNTIME_LOCK l(s);
  return seg->app_status.send(msg);
}

void append_piece(char* msg, const char* format, double value) {
  char piece[256];
  snprintf(piece, sizeof piece, format, value);
  bounded_append(msg, piece, MSG_CHANNEL_SIZE);
}

void send_timer_status(RUNTIME_STATE& s, SHARED_SEGMENT* seg) {
  char msg[MSG_CHANNEL_SIZE];
  snprintf(msg, sizeof msg,
           "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
           s.last_reported_cpu_time.load(relaxed), s.last_checkpoint_cpu_time.load(relaxed));
  if (s.want_network.load(relaxed)) bounded_append(msg, "<want_network>1</want_network>\n", sizeof msg);
  double fd = s.fraction_done.load(relaxed);
  if (fd >= 0) {
    double start = s.fraction_done_start.load(relaxed);
    double end = s.fraction_done_end.load(relaxed);
    append_piece(msg, "<fraction_done>%e</fraction_done>\n", start + fd * (end - start));
  }
  double sent = s.bytes_sent.load(relaxed);
  double received = s.bytes_received.load(relaxed);
  if (sent) append_piece(msg, "<bytes_sent>%f</bytes_sent>\n", sent);
  if (received) append_piece(msg, "<bytes_received>%f</bytes_received>\n", received);
  send_app_status(s, seg, msg);
}

void send_trickle_notices(RUNTIME_STATE& s, SHARED_SEGMENT* seg) {
  bool trickle = s.trickle_up_waiting.load();
  bool upload = s.upload_request_waiting.load();
  if (!trickle && !upload) return;
  char msg[MSG_CHANNEL_SIZE] = "";
  if (trickle) bounded_append(msg, "<have_new_trickle_up/>\n", sizeof msg);
  if (upload) bounded_append(msg, "<have_new_upload_file/>\n", sizeof msg);
  if (!seg->trickle_up.send(msg)) return;
  // Only what this notice announced; a request queued meanwhile waits.
  if (trickle) s.trickle_up_waiting = false;
  if (upload) s.upload_request_waiting = false;
}

// False when the channel is full, so that nothing later goes first.
bool send_viewer_text(RUNTIME_STATE& s, SHARED_SEGMENT* seg, std::atomic<bool>& pending,
                      const char* format, const char* text) {
  if (!pending.load()) return true;
  if (seg->viewer_address.full()) return false;
  char msg[512];
  {
    RUNTIME_LOCK l(s);
    snprintf(msg, sizeof msg, format, text);
    pending = false;
  }
  seg->viewer_address.send(msg);
  return true;
}

// Set without direct action: the timer thread then runs the worker tick
// itself (on the ticks of reports_cpu_time), and no interval timer runs.
std::atomic<bool> worker_tick_by_timer_thread{false};

thread_local bool on_timer_thread = false;

// True when the coming tick is the one that begins a second (or the
// finishing one): the ticks that report the CPU time. Without direct action
// the worker tick only saves the resource usage, and saving it on those
// ticks alone spares nine in ten getrusage calls, most of a tick's own work.
bool reports_cpu_time(RUNTIME_STATE& s) {
  return (s.interrupt_count.load(relaxed) + 1) % 10 == 0 || s.finishing.load();
}

// How often the timer thread raises the worker tick again on a thread the
// tick could not stop (or end) where it stood.
const double kNudgeStep = 0.005;

void nudge_waiting_thread(RUNTIME_STATE& s) {
  int tid = s.nudge_tid.load();
  if (tid) syscall(SYS_tgkill, getpid(), tid, SIGALRM);
}

// 0.1 s; in short steps, each with a nudge, while a thread waits for one.
void sleep_one_tick(RUNTIME_STATE& s) {
  double left = 0.1;
  while (left > 1e-9) {
    if (!s.nudge_tid.load()) {
      sleep_seconds(left);
      return;
    }
    double step = left < kNudgeStep ? left : kNudgeStep;
    sleep_seconds(step);
    left -= step;
    nudge_waiting_thread(s);
  }
}

// The tick's period on the monotonic clock.
const long kTickNanoseconds = 100000000;

void add_tick(timespec& t) {
  t.tv_nsec += kTickNanoseconds;
  if (t.tv_nsec >= 1000000000) {
    t.tv_nsec -= 1000000000;
    ++t.tv_sec;
  }
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// Sleeps until the coming tick's deadline and sets the next one. With the
// real clock it is one sleep in the kernel to an absolute deadline, so the
// period stays 0.1 s whatever a tick costs; a tick that comes more than a
// period late (the thread held up, the host busy) counts the next deadline
// from now, so no burst of ticks makes up for lost time. A clock installed
// for tests, or a thread to nudge, sleeps through sleep_seconds.
__attribute__((hot)) void sleep_until_tick(RUNTIME_STATE& s, timespec& deadline) {
  if (!clock_installed() && !s.nudge_tid.load(relaxed)) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
  } else {
    sleep_one_tick(s);
  }
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  add_tick(deadline);
  if (before(deadline, now)) {
    deadline = now;
    add_tick(deadline);
  }
}

bool timer_tick(RUNTIME_STATE& s);

__attribute__((hot)) void* timer_main(void*) {
  on_timer_thread = true;
  diagnostics_install_signal_stack();
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  RUNTIME_STATE& s = runtime_state();
  s.timer_tid = static_cast<int>(syscall(SYS_gettid));
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  add_tick(deadline);
  for (;;) {
    sleep_until_tick(s, deadline);
    if (worker_tick_by_timer_thread.load(std::memory_order_acquire) && reports_cpu_time(s)) quirn_worker_tick();
    if (!timer_tick(s)) break;
    watch_exit_under_way(s);
  }
  // The exit is the worker tick's now; the ticks are over, only the nudges
  // that bring it to a safe point go on, for a bound.
  for (int waited = 1;; waited++) {
    sleep_one_tick(s);
    if (waited >= kExitReachTicks) end_unreached_worker(s);
    watch_exit_under_way(s);
  }
  return nullptr;
}

extern "C" void worker_signal_handler(int, siginfo_t*, void* context) {
  int saved = errno;
  worker_tick(interrupted_at_safe_point(context));
  errno = saved;
}

}  // namespace

bool claim_end_of_process(RUNTIME_STATE& s) {
  int depth = 0;
  return s.critical_depth.compare_exchange_strong(depth, kEndingDepth) || depth < 0;
}

bool begin_exit_of_process(RUNTIME_STATE& s, int status, int bound) {
  // Status and bound are in place before the timer thread sees the exit.
  int expected = 0;
  if (!s.exit_bound.compare_exchange_strong(expected, bound)) return false;
  s.exit_status.store(status, relaxed);
  s.exit_under_way.store(true);
  return true;
}

void wait_for_the_end() {
  for (;;) pause();
}

QUIRN_STATUS& QUIRN_STATUS::operator=(const QUIRN_STATUS& o) {
  no_heartbeat.store(o.no_heartbeat.load());
  suspended.store(o.suspended.load());
  quit_request.store(o.quit_request.load());
  reread_app_info.store(o.reread_app_info.load());
  abort_request.store(o.abort_request.load());
  wss.store(o.wss.load());
  max_wss.store(o.max_wss.load());
  network_suspended.store(o.network_suspended.load());
  return *this;
}

QUIRN_STATUS& quirn_status() { return status_record; }

int quirn_copy_status(QUIRN_STATUS& out) {
  out = status_record;
  return 0;
}

namespace {

// Steps that run once a second, on the tick whose count is a multiple of 10.
__attribute__((noinline)) bool once_a_second(RUNTIME_STATE& s, QUIRN_STATUS& st, SHARED_SEGMENT* seg, int count) {
  if (!s.ready_to_checkpoint.load()) {
    if (s.time_until_checkpoint.fetch_sub(1) - 1 <= 0) s.ready_to_checkpoint = true;
  }
  // A thread that took no tick yet (it blocked SIGALRM a while) is stopped
  // now.
  if (held_still(s, st) && s.critical_depth.load() == 0) stop_all_threads(s);
  // Without worker ticks (SIGALRM blocked or taken by the application) the
  // CPU time is read here.
  int worker_ticks = s.worker_ticks.load(relaxed);
  if (s.options.direct_process_action && worker_ticks == s.worker_ticks_seen) save_resource_usage(s);
  s.worker_ticks_seen = worker_ticks;
  if (s.options.check_heartbeat && client_gone(s, count)) {
    timer_message(s, "timer handler: client dead, exiting\n");
    if (s.options.direct_process_action && s.critical_depth.load() == 0) {
      request_worker_exit(s, 0);
      return false;
    }
    st.no_heartbeat = 1;
  }
  if (s.options.send_status_msgs && !st.suspended.load()) {
    update_cpu_time();
    if (seg && !s.standalone.load()) send_timer_status(s, seg);
  }
  if (seg && !s.standalone.load()) send_trickle_notices(s, seg);
  // The application's callback may need a lock that a thread held still
  // holds: not while the job stands still.
  if (void (*callback)() = s.timer_callback.load(); callback && !held_still(s, st)) callback();
  if (!seg) return true;
  if (!send_viewer_text(s, seg, s.web_graphics_url_pending, "<web_graphics_url>%s</web_graphics_url>",
                        s.web_graphics_url))
    return true;
  send_viewer_text(s, seg, s.remote_desktop_addr_pending,
                   "<remote_desktop_addr>%s</remote_desktop_addr>", s.remote_desktop_addr);
  return true;
}

__attribute__((noinline)) void take_trickle_down(SHARED_SEGMENT* seg, char* msg) {
  if (!seg->trickle_down.receive(msg)) return;
  RUNTIME_STATE& s = runtime_state();
  if (strstr(msg, "<have_trickle_down/>")) s.have_trickle_down = true;
  if (strstr(msg, "<upload_file_status/>")) read_upload_status_files();
}

__attribute__((noinline)) void finishing_tick(RUNTIME_STATE& s, SHARED_SEGMENT* seg) {
  if (s.options.send_status_msgs) {
    update_cpu_time();
    if (seg && !s.standalone.load()) send_timer_status(s, seg);
  }
  s.timer_stopped = true;
}

// Ten times a second, after 0.1 s asleep, so it is kept small and in one
// piece: on nine ticks in ten it does nothing but count and look at the
// channels' full flags, and takes a message only when one is there. The
// rest lies in the functions above, out of its way.
__attribute__((hot)) bool run_tick(RUNTIME_STATE& s) {
  QUIRN_STATUS& st = status_record;
  SHARED_SEGMENT* seg = s.segment.load(std::memory_order_acquire);
  if (s.finishing.load()) {
    finishing_tick(s, seg);
    return true;
  }
  int count = s.interrupt_count.load(relaxed) + 1;
  s.interrupt_count.store(count, relaxed);
  if (!st.suspended.load(relaxed)) s.running_interrupt_count.fetch_add(1, relaxed);

  if (seg) {
    char msg[MSG_CHANNEL_SIZE];
    if (s.options.check_heartbeat && seg->heartbeat.full() && seg->heartbeat.receive(msg))
      handle_heartbeat(s, st, msg, count);
    // Reading the upload status files allocates: not while threads stand
    // still wherever they were; the message waits in its channel.
    if (s.trickle_down_watching.load() && seg->trickle_down.full() && !held_still(s, st))
      take_trickle_down(seg, msg);
    if (s.options.handle_process_control && seg->control_request.full() && seg->control_request.receive(msg)) {
      if (!handle_control(s, st, msg)) return false;
    }
  }

  if (count % 10) return true;
  return once_a_second(s, st, seg, count);
}

__attribute__((hot)) bool timer_tick(RUNTIME_STATE& s) {
  // Marked before timer stopped is read, and stop_timer_ticks sets that flag
  // before it reads the mark: a tick either sees the flag or is waited for.
  s.tick_running = true;
  bool go_on = s.timer_stopped.load() || run_tick(s);
  s.tick_running = false;
  return go_on;
}

}  // namespace

bool quirn_timer_tick() { return timer_tick(runtime_state()); }

void stop_timer_ticks() {
  RUNTIME_STATE& s = runtime_state();
  s.timer_stopped = true;
  if (on_timer_thread) return;
  double until = monotonic_seconds() + 5;
  while (s.tick_running.load() && monotonic_seconds() < until) sleep_seconds(0.01);
}

// The worker tick on a thread that stands where the tick interrupted it.
// With direct action it parks that thread while the job is suspended,
// wherever it stands: inside the C library too, holding its locks, since
// the timer thread takes none while the job stands still (see held_still).
// A parked thread still carries out the exit the timer thread asks for
// (quit, abort or lost client), but only at a safe point, where it holds no
// stream's lock for the flush to wait on; elsewhere it goes on to the next
// nudge. Once a finish or an exit has begun, it neither parks nor ends.
void worker_tick(bool at_safe_point) {
  RUNTIME_STATE& s = runtime_state();
  save_resource_usage(s);
  s.worker_ticks.fetch_add(1, relaxed);
  if (!s.options.direct_process_action) return;
  // The timer stopped takes no resume any more.
  if (s.finishing.load() || s.timer_stopped.load() || s.exit_under_way.load()) return;
  const int tid = static_cast<int>(syscall(SYS_gettid));
  int mine = tid;
  s.nudge_tid.compare_exchange_strong(mine, 0);
  if (!s.worker_exit_request.load(std::memory_order_acquire)) {
    if (!status_record.suspended.load() || s.critical_depth.load() != 0) return;
    while (status_record.suspended.load()) {
      if (s.finishing.load() || s.timer_stopped.load() || s.exit_under_way.load() || s.critical_depth.load() != 0)
        return;
      if (s.worker_exit_request.load(std::memory_order_acquire)) break;
      sleep_seconds(kParkStep);
    }
    if (!s.worker_exit_request.load(std::memory_order_acquire)) return;
  }
  if (at_safe_point && claim_end_of_process(s)) worker_exit(s, s.worker_exit_status.load(relaxed));
  s.nudge_tid = tid;
}

void quirn_worker_tick() { worker_tick(true); }

int start_timer_thread() {
  RUNTIME_STATE& s = runtime_state();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack = kTimerStack;
  long min = sysconf(_SC_THREAD_STACK_MIN);
  if (min > 0 && size_t(min) > stack) stack = size_t(min);
  pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, timer_main, nullptr);
  pthread_attr_destroy(&attr);
  if (rc) {
    runtime_message("start_timer_thread(): pthread_create(): %d", rc);
    return rc;
  }
  s.timer_thread_started = true;
  return 0;
}

int start_worker_signals() {
  find_lock_holding_code();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = worker_signal_handler;
  sa.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGALRM, &sa, nullptr)) {
    perror("quirn start_worker_signals(): sigaction failed");
    return -1;
  }
  // Without direct action the worker tick holds no thread, so it need not
  // interrupt anyone: the timer thread, awake every 0.1 s anyway, runs it,
  // and a stray SIGALRM stays blocked here as on the timer thread. With
  // direct action it must stop the interrupted thread itself.
  RUNTIME_STATE& s = runtime_state();
  if (!s.options.direct_process_action && s.timer_thread_started.load()) {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    if (pthread_sigmask(SIG_BLOCK, &alarm, nullptr) == 0) worker_tick_by_timer_thread.store(true, std::memory_order_release);
  }
  return 0;
}

int start_interval_timer() {
  // The timer thread's ticks stand in for it: no signal to raise and take.
  if (worker_tick_by_timer_thread.load(std::memory_order_acquire)) return 0;
  struct itimerval value;
  value.it_value.tv_sec = 0;
  value.it_value.tv_usec = 100000;
  value.it_interval = value.it_value;
  if (setitimer(ITIMER_REAL, &value, nullptr)) {
    perror("quirn start_worker_thread(): setitimer failed");
    return -1;
  }
  return 0;
}

int quirn_report_status(int other_pid, double cpu_time, double checkpoint_cpu_time,
                        double fraction_done, double bytes_sent, double bytes_received) {
  RUNTIME_STATE& s = runtime_state();
  SHARED_SEGMENT* seg = s.segment.load();
  if (s.standalone.load() || !seg) return 0;
  const double values[5] = {cpu_time, checkpoint_cpu_time, fraction_done, bytes_sent, bytes_received};
  RUNTIME_LOCK l(s);
  // The supervisor reports the same values for seconds on end (its CPU time
  // moves every tenth second), and formatting them was most of its
  // once-a-second work: the text is composed again only when a value changed
  // in any bit.
  auto& last = s.last_status;
  if (!last.valid || last.other_pid != other_pid || memcmp(last.values, values, sizeof values) != 0) {
    char* msg = last.text;
    snprintf(msg, MSG_CHANNEL_SIZE,
             "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
             "<fraction_done>%e</fraction_done>\n",
             cpu_time, checkpoint_cpu_time, fraction_done);
    if (other_pid) {
      char piece[64];
      snprintf(piece, sizeof piece, "<other_pid>%d</other_pid>\n", other_pid);
      bounded_append(msg, piece, MSG_CHANNEL_SIZE);
    }
    if (bytes_sent) append_piece(msg, "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
    if (bytes_received) append_piece(msg, "<bytes_received>%f</bytes_received>\n", bytes_received);
    last.other_pid = other_pid;
    memcpy(last.values, values, sizeof values);
    last.valid = true;
  }
  return seg->app_status.send(last.text) ? 0 : -103;
}

int quirn_report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
  return quirn_report_status(0, cpu_time, checkpoint_cpu_time, fraction_done, 0, 0);
}

bool quirn_checkpoint_due() {
  if (!runtime_state().ready_to_checkpoint.load()) return false;
  quirn_begin_critical_section();
  return true;
}

int quirn_checkpoint_done() {
  RUNTIME_STATE& s = runtime_state();
  update_cpu_time();
  s.last_checkpoint_cpu_time.store(s.last_reported_cpu_time.load(relaxed), relaxed);
  s.time_until_checkpoint = checkpoint_countdown_start();
  quirn_end_critical_section();
  s.ready_to_checkpoint = false;
  return 0;
}

void quirn_set_minimum_checkpoint_period(int seconds) {
  RUNTIME_STATE& s = runtime_state();
  s.min_checkpoint_period = seconds;
  int t = s.time_until_checkpoint.load();
  while (t < seconds && !s.time_until_checkpoint.compare_exchange_weak(t, seconds)) {
  }
}

void quirn_begin_critical_section() {
  // Once the end is decided no section begins: the process ends first.
  if (runtime_state().critical_depth.fetch_add(1) < 0) wait_for_the_end();
}

void quirn_end_critical_section() {
  RUNTIME_STATE& s = runtime_state();
  int depth = s.critical_depth.load();
  if (depth < 0) wait_for_the_end();
  if (depth > 0) s.critical_depth.store(--depth);
  if (depth > 0 || !s.options.direct_process_action) return;
  QUIRN_STATUS& st = status_record;
  if (st.no_heartbeat || st.quit_request) quirn_exit(0);
  if (st.abort_request) quirn_exit(194);
  RUNTIME_LOCK l(s);
  if (!s.suspend_deferred) return;
  s.suspend_deferred = false;
  note_local_time_offset();
  st.suspended = 1;
  l.unlock();
  if (s.options.manage_descendants) stop_own_descendants();
  stop_all_threads(s);
  // A call into the runtime: a safe point for the exit, too.
  while (st.suspended) {
    if (s.worker_exit_request.load(std::memory_order_acquire) && claim_end_of_process(s))
      worker_exit(s, s.worker_exit_status.load(relaxed));
    sleep_seconds(1);
  }
}

namespace {
void set_viewer_text(char* field, std::atomic<bool>& pending, const char* text) {
  RUNTIME_STATE& s = runtime_state();
  if (s.standalone.load()) return;
  RUNTIME_LOCK l(s);
  bounded_copy(field, text, 256);
  pending = true;
}
}  // namespace

void quirn_set_web_graphics_url(const char* url) {
  set_viewer_text(runtime_state().web_graphics_url, runtime_state().web_graphics_url_pending, url);
}

void quirn_set_remote_desktop_addr(const char* addr) {
  set_viewer_text(runtime_state().remote_desktop_addr, runtime_state().remote_desktop_addr_pending,
                  addr);
}

void quirn_set_fraction_done(double fraction) { runtime_state().fraction_done.store(fraction, relaxed); }
double quirn_get_fraction_done() { return runtime_state().fraction_done.load(relaxed); }

void quirn_set_network_usage(double bytes_sent, double bytes_received) {
  runtime_state().bytes_sent.store(bytes_sent, relaxed);
  runtime_state().bytes_received.store(bytes_received, relaxed);
}

void quirn_request_network() {
  runtime_state().want_network = true;
  runtime_state().network_available = false;
}

int quirn_network_ready() { return runtime_state().network_available.load() ? 0 : 1; }
void quirn_release_network() { runtime_state().want_network = false; }
void quirn_set_timer_callback(void (*callback)()) { runtime_state().timer_callback = callback; }

double quirn_get_elapsed_time() { return runtime_state().running_interrupt_count.load(relaxed) * 0.1; }
double quirn_get_worker_cpu_time() { return runtime_state().worker_cpu_time.load(relaxed); }
double quirn_get_job_cpu_time() { return runtime_state().last_reported_cpu_time.load(relaxed); }

int quirn_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done) {
  const QUIRN_STATUS& st = status_record;
  // Replaced whole, without fsync: it is rewritten every second, and a reader
  // must never meet half of it.
  std::string text = formatted_text(
          "<graphics_status>\n"
          "    <updated_time>%f</updated_time>\n"
          "    <cpu_time>%f</cpu_time>\n"
          "    <elapsed_time>%f</elapsed_time>\n"
          "    <fraction_done>%f</fraction_done>\n"
          "    <quirn_status>\n"
          "        <no_heartbeat>%d</no_heartbeat>\n"
          "        <suspended>%d</suspended>\n"
          "        <quit_request>%d</quit_request>\n"
          "        <abort_request>%d</abort_request>\n"
          "        <network_suspended>%d</network_suspended>\n"
          "    </quirn_status>\n"
          "</graphics_status>\n",
          now_seconds(), cpu_time, elapsed_time, fraction_done, st.no_heartbeat.load(),
          st.suspended.load(), st.quit_request.load(), st.abort_request.load(),
          st.network_suspended.load());
  return write_file_whole(GRAPHICS_STATUS_FILE, text, false);
}

int quirn_parse_graphics_status(FILE* f, double& updated_time, double& cpu_time,
                                double& elapsed_time, double& fraction_done,
                                QUIRN_STATUS& status) {
  status = QUIRN_STATUS();
  TEXT_STREAM stream;
  stream.attach_file(f);
  XML_READER xp(&stream);
  int flag;
  while (!xp.next_tag()) {
    if (xp.tag_is("/graphics_status")) return 0;
    if (xp.read_double("updated_time", updated_time)) continue;
    if (xp.read_double("cpu_time", cpu_time)) continue;
    if (xp.read_double("elapsed_time", elapsed_time)) continue;
    if (xp.read_double("fraction_done", fraction_done)) continue;
    if (xp.read_int("no_heartbeat", flag)) status.no_heartbeat = flag;
    else if (xp.read_int("suspended", flag)) status.suspended = flag;
    else if (xp.read_int("quit_request", flag)) status.quit_request = flag;
    else if (xp.read_int("abort_request", flag)) status.abort_request = flag;
    else if (xp.read_int("network_suspended", flag)) status.network_suspended = flag;
  }
  return -112;
}

int quirn_read_graphics_status(double& updated_time, double& cpu_time, double& elapsed_time,
                               double& fraction_done, QUIRN_STATUS& status) {
  FILE* f = open_file_retrying(GRAPHICS_STATUS_FILE, "r");
  if (!f) return -108;
  int rc = quirn_parse_graphics_status(f, updated_time, cpu_time, elapsed_time, fraction_done, status);
  fclose(f);
  return rc;
}
