// The application's start and end in its contract with the client:
// quirn_runtime_init takes the slot lock, reads the init data, attaches the
// shared segment (or runs standalone), and starts the timer thread and the
// 0.1 s worker tick. Every end of the process goes through here, leaving the
// client a file: "quirn_finish_called" with the exit status, or
// "quirn_temporary_exit" with the delay after which to start the job again.
#ifndef VMC_RUNTIME_APP_RUNTIME_H
#define VMC_RUNTIME_APP_RUNTIME_H

#include "runtime/message_channel.h"

#define LOCKFILE_NAME "quirn_lockfile"
#define FINISH_CALLED_FILE "quirn_finish_called"
#define TEMPORARY_EXIT_FILE "quirn_temporary_exit"

// Each field is 0 (off) or nonzero (on).
struct RUNTIME_OPTIONS {
  int reserved;                // kept, never consulted
  int main_program;            // owns the slot: lock file and finish file
  int check_heartbeat;         // watch the heartbeat channel and the client
  int handle_process_control;  // read the control_request channel
  int send_status_msgs;        // the timer sends status once a second
  int direct_process_action;   // act on suspend/quit/abort/lost client itself
  int worker_process;          // kept, no effect
  int manage_descendants;      // signal descendant processes on exit/suspend
};

// 0, or the diagnostics' error, or the timer thread's pthread_create error,
// or -1 when the SIGALRM handler or the interval timer can't be installed.
// With the lock held by another process twice in 35 s, the process ends with
// a temporary exit of 600 s.
int quirn_runtime_init(const RUNTIME_OPTIONS& options);
// True when the init data could not be read or the segment not attached.
bool quirn_standalone_mode();
// The runtime's copy of the options.
const RUNTIME_OPTIONS& quirn_runtime_options();
// The attached segment, or null in standalone mode.
SHARED_SEGMENT* quirn_shared_segment();

// Ends the job for good: waits 2 s for the last tick, writes
// "quirn_finish_called" (main program only): "%d\n", then with a message
// "%s\n" and "notice" or an empty line. Exits with status. The file is
// replaced whole or not at all; when it can't be written the exit goes on
// without it.
[[noreturn]] void quirn_finish(int status);
[[noreturn]] void quirn_finish_with_message(int status, const char* message, bool notice);
// Called by the finish once "quirn_finish_called" is in place, before the
// exit, and not when it could not be written: for a file of the
// application's own that must stay until the finish file is there. Null
// for none.
void quirn_set_finish_written_hook(void (*hook)());
// Writes "quirn_temporary_exit": "%d\n" with the delay, then the message line
// and, with a message and notice, "notice". Exits with 0. When the file can't
// be written whole none is left and the error of write_file_whole comes back
// (-108 when it can't be created); the process keeps running.
int quirn_request_temporary_exit(int delay, const char* message, bool notice);
// Stops the timer (waiting for a tick under way), releases and removes the
// lock file, terminates descendants when asked, flushes and exits with status.
[[noreturn]] void quirn_exit(int status);

#endif
