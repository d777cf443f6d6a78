// Process and time utilities: the program's only clocks and sleep, a
// snapshot of the /proc process table with parent links and CPU times, and
// signals to single processes and to the calling process's descendants.
//
// Two readings: wall time (now_seconds) for time stamps and for the elapsed
// times that job files carry, and a clock that never steps
// (monotonic_seconds) for every duration, deadline and wait, so that a host
// whose clock is set neither freezes a wait nor cuts a limit short. Both and
// sleep_seconds go through a replaceable CLOCK so that tests can drive long
// waits without waiting (see FAKE_CLOCK in fake_clock.h).
#ifndef VMC_LIB_PROC_H
#define VMC_LIB_PROC_H

#include <map>
#include <vector>

// Seconds since the epoch, microsecond resolution. Steps when the host's
// clock is set.
double now_seconds();
// Seconds since some fixed point, never stepping. The host's CLOCK_MONOTONIC:
// it stands still while the host sleeps, and so do the VM, its guest, the
// tools and the client, so a host's sleep is charged to no wait (hours
// asleep are no VBoxManage timeout, no lost heartbeat, no spent start-up
// wait); a clock that counted the sleep would end them all on waking.
double monotonic_seconds();
// Returns after s seconds of monotonic_seconds have passed; resumes after
// interruptions and ends about 0.01 s early on purpose.
void sleep_seconds(double s);

// The source of now_seconds, monotonic_seconds and sleep_seconds.
struct CLOCK {
  virtual ~CLOCK() = default;
  virtual double now() = 0;
  // A clock that is never set reads the same for both.
  virtual double monotonic() { return now(); }
  virtual void sleep(double seconds) = 0;
};
// Replaces the process-wide clock; null restores the real one. The caller
// keeps ownership and must keep it alive while installed.
void set_clock(CLOCK* clock);
// The real clock's own operations, whatever clock is installed.
double real_now_seconds();
double real_monotonic_seconds();
void real_sleep_seconds(double s);

// The primitive calls of the real sleep, replaceable so that its loop can be
// checked without waiting.
struct SLEEP_CALLS {
  virtual ~SLEEP_CALLS() = default;
  virtual double monotonic() = 0;                        // the clock that never steps
  virtual void sleep_whole(unsigned seconds) = 0;        // sleep(3)
  virtual void sleep_micro(unsigned microseconds) = 0;   // usleep(3)
};
// The real sleep's loop over the given calls: deadline monotonic + s - 0.01;
// whole seconds while at least 1 s remains, else the microseconds of the fraction
// (0 when nothing remains); repeats until the deadline has passed, so an
// interrupted call is resumed for what is left. Always at least one call.
void sleep_seconds_with(double s, SLEEP_CALLS& calls);

struct PROCESS_ENTRY {
  int pid = 0;
  int parent_pid = 0;
  double user_time = 0;    // seconds
  double system_time = 0;  // seconds
  int threads = 0;
  std::vector<int> children;  // increasing pid
  bool visited = false;
};
typedef std::map<int, PROCESS_ENTRY> PROCESS_TABLE;

// Parses one line of a /proc/PID/stat file. The command name runs to the last
// ')' on the line, since it may itself hold ')' and blanks. False when fewer
// than the 39 leading fields convert.
bool parse_proc_stat_line(const char* line, PROCESS_ENTRY& entry);

// Fills the table from proc_root (normally "/proc") and links each entry to
// its parent's children. Processes that vanish or don't parse are left out;
// an unreadable root gives an empty table and a line on stderr. Always 0.
int procinfo_setup(PROCESS_TABLE& table, const char* proc_root = "/proc");

// User plus system seconds of pid and all its live descendants; 0 if not
// found. The first form follows the kernel's children lists from pid down
// (proc_root/PID/task/TID/children of every thread), so its cost follows the
// tree, not the host; where the kernel keeps no such lists it falls back to a
// full procinfo_setup scan, with the same sum. The second form walks a table.
double process_tree_cpu_time(int pid, const char* proc_root = "/proc");
double process_tree_cpu_time(PROCESS_TABLE& table, int pid);

// All descendants of pid, depth first, each child followed by its own.
void list_descendants(int pid, std::vector<int>& list);
void list_descendants(PROCESS_TABLE& table, int pid, std::vector<int>& list);

void terminate_descendants();            // SIGTERM to each descendant
void signal_descendants(bool resume);    // SIGCONT when resume, else SIGTSTP

// SIGKILL; 0 (also when gone) or -164. A pid of 0 or below names a process
// group or every process, never one process: refused with -164.
int kill_process(int pid);
bool process_exists(int pid);  // false only on ESRCH

#endif
