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

#include <atomic>
#include <map>
#include <string>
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
// True while a clock is installed; inline, for loops that use the real
// clock's calls directly otherwise.
namespace clock_seam {
extern std::atomic<CLOCK*> installed;
}
inline bool clock_installed() { return clock_seam::installed.load(std::memory_order_acquire) != nullptr; }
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
  long long start_time = 0;   // clock ticks after boot (field 22)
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
// With a start_time of 0 or above, a pid whose process started at another
// time is another process: 0.
double process_tree_cpu_time(int pid, const char* proc_root = "/proc", long long start_time = -1);
double process_tree_cpu_time(PROCESS_TABLE& table, int pid);

// All descendants of pid, depth first, each child followed by its own.
void list_descendants(int pid, std::vector<int>& list);
void list_descendants(PROCESS_TABLE& table, int pid, std::vector<int>& list);

void terminate_descendants();            // SIGTERM to each descendant
// SIGCONT when resume, else SIGTSTP, then SIGSTOP to each that has no handler
// for SIGTSTP, so that they stop whatever their process group.
void signal_descendants(bool resume);

// SIGKILL; 0 (also when gone) or -164. A pid of 0 or below names a process
// group or every process, never one process: refused with -164.
int kill_process(int pid);
bool process_exists(int pid);  // false only on ESRCH

// When the process of pid started, in clock ticks after boot (field 22 of
// its stat file); -1 when there is none.
long long process_start_time(int pid, const char* proc_root = "/proc");
// Now on that clock (CLOCK_BOOTTIME in clock ticks): a process started after
// this moment has a start time of at least this value.
long long boot_clock_ticks();

// One process known by its identity, not by its number, which the system
// gives to another process once this one has ended: a pidfd that refers to
// it alone, and its start time. Every query and signal goes through the
// pidfd (through the start time where the kernel has no pidfd), so nothing
// ever reaches a stranger that took the pid. Not copyable.
struct PROCESS_HANDLE {
  int pid = 0;                 // 0: none held
  long long start_time = -1;   // clock ticks after boot
  int fd = -1;                 // the pidfd; -1 where the kernel gives none
  bool ended = false;          // known to have ended, for good
  // A watching sleep has just seen it alive: the next look needs no call.
  bool seen_alive = false;

  PROCESS_HANDLE() = default;
  PROCESS_HANDLE(const PROCESS_HANDLE&) = delete;
  PROCESS_HANDLE& operator=(const PROCESS_HANDLE&) = delete;
  ~PROCESS_HANDLE();
};

// Takes hold of the process that now has pid. A process that started
// before started_after (ticks, boot_clock_ticks) cannot be the one meant,
// nor can one that has already ended: the handle then holds pid as ended.
void hold_process(PROCESS_HANDLE& h, int pid, long long started_after);
// Lets go: the handle holds none.
void release_process(PROCESS_HANDLE& h);
// True once the process has ended (or none is held).
bool process_ended(PROCESS_HANDLE& h);
// Sends sig to the process itself; 0 when sent or when it has ended
// already, -164 on failure.
int signal_process(PROCESS_HANDLE& h, int sig);
// setpriority of the process; 0 when done or when it has ended, else -1.
int set_process_priority(PROCESS_HANDLE& h, int value);
// User plus system seconds of the process and its live descendants; 0 once
// it has ended.
double process_tree_cpu_time(PROCESS_HANDLE& h);
// The arguments of the process (its command line, split at its NULs);
// false once it has ended or when they can't be read, so that what comes
// back is never a later process's that took the pid.
bool process_arguments(PROCESS_HANDLE& h, std::vector<std::string>& args);
// The moment epoch_seconds of the real wall clock on the boot clock
// (boot_clock_ticks), as a process started then has it for its start time.
long long boot_clock_ticks_at(double epoch_seconds);
// A descriptor that a watching sleep waits on as well, until it first
// becomes readable; the sleep then goes on without it. quiet: the whole
// sleep watched it, and it never became readable.
struct ALSO_WATCHED {
  int fd = -1;
  bool quiet = false;
};
// sleep_seconds(s) that also watches the process: with the real clock one
// wait in the kernel does both, so the first process_ended after it needs
// no call of its own. With a clock installed, a plain sleep_seconds (and
// also is never quiet).
void sleep_watching(PROCESS_HANDLE& h, double s, ALSO_WATCHED* also = nullptr);

#endif
