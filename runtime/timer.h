// The runtime's timer: a thread that ticks every 0.1 s, takes the client's
// heartbeat, control and trickle-down messages off the shared channels into
// the QUIRN_STATUS flags, and once a second counts down to the next
// checkpoint, checks that the client lives and sends the queued notices and
// viewer addresses. A worker tick keeps the process CPU time current: the
// SIGALRM handler every 0.1 s with direct action (the timer thread reads the
// time itself in a second without one: SIGALRM blocked or taken by the
// application), otherwise the timer thread itself once a second, before it
// reports that time.
// Also the status report, checkpoint timing, critical sections, network
// request handshake and the graphics status file.
//
// With direct action a suspend stands every thread of the application
// still, wherever it is: the timer thread raises the worker tick on each,
// and the tick parks its thread until the resume. A parked thread may hold
// any lock (a stream's, the allocator's, the loader's, the application's),
// so while the job is suspended the timer thread takes none: no stream, no
// allocation, no directory stream, no application callback; descendants
// and threads are found with plain system calls. The quit, abort or lost
// client is carried out by the worker tick at a safe point (outside the C
// library, the loader and the allocator; see safe_point.h), streams
// flushed; when no thread comes to one within a bound, or an exit under
// way does not end within another, the timer thread ends the process
// itself, in plain system calls. No end cuts a critical section, and none
// overtakes a finish that has begun.
//
// Every variable the timer thread shares with other threads is atomic; each
// status flag has one writer (the timer thread; reread_app_info is also
// cleared by the application). The one runtime mutex guards control-message
// handling against the end of a critical section, and the few texts the two
// sides exchange.
#ifndef VMC_RUNTIME_TIMER_H
#define VMC_RUNTIME_TIMER_H

#include <atomic>
#include <cstdio>

#define GRAPHICS_STATUS_FILE "graphics_status.xml"

// The client's requests as the timer thread has recorded them. The fields
// read and write like plain ints and doubles (sequentially consistent); a
// copy is a snapshot field by field.
struct QUIRN_STATUS {
  std::atomic<int> no_heartbeat{0};
  std::atomic<int> suspended{0};
  std::atomic<int> quit_request{0};
  std::atomic<int> reread_app_info{0};
  std::atomic<int> abort_request{0};
  std::atomic<double> wss{0};
  std::atomic<double> max_wss{0};
  std::atomic<int> network_suspended{0};

  QUIRN_STATUS() = default;
  QUIRN_STATUS(const QUIRN_STATUS& other) { *this = other; }
  QUIRN_STATUS& operator=(const QUIRN_STATUS& other);
};

// The process-wide record, for reading its flags (and clearing
// reread_app_info).
QUIRN_STATUS& quirn_status();
int quirn_copy_status(QUIRN_STATUS& out);  // always 0

// Sends the status message on app_status: CPU seconds so far and at the last
// checkpoint, fraction done, then other_pid, bytes sent and bytes received
// when not 0. 0 when sent (and in standalone mode), -103 when the client has
// not taken the previous one (the new one is dropped).
int quirn_report_status(int other_pid, double cpu_time, double checkpoint_cpu_time,
                        double fraction_done, double bytes_sent, double bytes_received);
int quirn_report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);

// True once the countdown to the next checkpoint has run out; each true
// result enters a critical section.
bool quirn_checkpoint_due();
// Restarts the countdown, records the CPU time, leaves the critical section.
int quirn_checkpoint_done();
// Raises the countdown to at least seconds; later countdowns never start
// below it.
void quirn_set_minimum_checkpoint_period(int seconds);

void quirn_begin_critical_section();
// With direct_process_action, carries out a quit, abort, lost client or
// deferred suspend that arrived inside the section.
void quirn_end_critical_section();

// Announced once each, on two different seconds, URL first. Ignored in
// standalone mode; cut to 255 characters.
void quirn_set_web_graphics_url(const char* url);
void quirn_set_remote_desktop_addr(const char* addr);

void quirn_set_fraction_done(double fraction);
double quirn_get_fraction_done();  // -1 until set
void quirn_set_network_usage(double bytes_sent, double bytes_received);
void quirn_request_network();
int quirn_network_ready();  // 0 when the network is available, else 1
void quirn_release_network();
// Called once a second on the timer thread (32 KiB stack).
void quirn_set_timer_callback(void (*callback)());

double quirn_get_elapsed_time();     // seconds of ticks while not suspended
double quirn_get_worker_cpu_time();  // process CPU seconds at the last worker tick
double quirn_get_job_cpu_time();     // the last reported CPU time

// "graphics_status.xml" with the time, the three values and five flags,
// replaced whole or not at all: 0 or the error of write_file_whole.
int quirn_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done);
// Reads it back (flags zeroed first). 0, -108 (missing), -112 (no end tag).
int quirn_read_graphics_status(double& updated_time, double& cpu_time, double& elapsed_time,
                               double& fraction_done, QUIRN_STATUS& status);
int quirn_parse_graphics_status(FILE* f, double& updated_time, double& cpu_time,
                                double& elapsed_time, double& fraction_done,
                                QUIRN_STATUS& status);

// The machinery, for start-up and for tests that drive time themselves.
// One tick of the timer thread; false when the ticks are over: an exit is
// handed to the worker tick, and the thread only bounds it from then on.
bool quirn_timer_tick();
// Sets timer stopped; on any other thread than the timer thread, also waits
// (at most 5 s) for a tick under way to end, so that none runs on into the
// process's exit.
void stop_timer_ticks();
// The SIGALRM handler's work, on a thread that called it (a safe point).
void quirn_worker_tick();
// The same on a thread the tick interrupted: at_safe_point when it stood
// outside the C library (it may be parked anywhere, but carries out an exit
// only there).
void worker_tick(bool at_safe_point);
// The timer thread (32 KiB stack, SIGALRM blocked): 0 or pthread_create's
// error number.
int start_timer_thread();
// The SIGALRM handler and the 0.1 s interval timer: 0 or -1. Without
// direct action (and with the timer thread running) SIGALRM is blocked on
// the calling thread, no interval timer is started, and the timer thread
// runs the worker tick itself on the ticks that report the CPU time (once a
// second, and the finishing tick).
int start_worker_signals();
int start_interval_timer();

#endif
