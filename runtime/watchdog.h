// The main thread's watchdog. The main thread marks its progress with a
// short text saying where it is; once a second the runtime's timer thread
// checks that the last mark is not older than the bound, and otherwise
// hands where the main thread stood to the stall handler, once. It works
// while the main thread is blocked, whatever blocks it.
#ifndef VMC_RUNTIME_WATCHDOG_H
#define VMC_RUNTIME_WATCHDOG_H

#include <string>

// Progress: monotonic_seconds() and where (at most 255 bytes kept). Cheap enough
// for every VBoxManage run and every loop iteration.
void watchdog_mark(const std::string& where);
// The same for where followed by n, as "supervision loop, iteration 7":
// the text is composed only when a stall is reported, so a mark a second
// costs no formatting. where must outlive the mark (a literal).
void watchdog_mark_counted(const char* where, long n);

// Seconds without a mark after which the main thread counts as stalled; 0,
// the initial value, turns the check off. Setting it counts as a mark and
// arms the check again.
void watchdog_set_bound(double seconds);
double watchdog_bound();

// The check, at monotonic_seconds(): true, once per arming, when the last mark is
// older than the bound; then where and seconds say where the main thread
// stood and for how long. Meant to be called about once a second: a gap of
// more than 30 s between two checks (or time going back) is taken for the
// host asleep or its clock set, and not counted.
bool watchdog_stalled(std::string& where, double& seconds);

// Runs the check on the timer thread's once-a-second tick and calls on_stall
// (on that thread) when it fires; on_stall is expected to end the process.
void start_watchdog(void (*on_stall)(const std::string& where, double seconds));

#endif
