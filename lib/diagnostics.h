// Diagnostics: redirects standard error (and output) into files of the slot
// directory with size-limited rotation, installs a crash handler that prints
// the signal and a stack trace using only async-signal-safe calls and ends the
// process with the crash exit code, remembers a few values of the init data,
// and provides the runtime's message stamp and a trace line writer.
#ifndef VMC_LIB_DIAGNOSTICS_H
#define VMC_LIB_DIAGNOSTICS_H

#include <cstddef>

enum {
  diag_archive_stderr = 0x8,
  diag_archive_stdout = 0x10,
  diag_stderr_append = 0x20,
  diag_stdout_append = 0x40,
  diag_stderr_truncate = 0x80,
  diag_stdout_truncate = 0x100,
  diag_trace_to_stderr = 0x200,
  diag_trace_to_stdout = 0x400,
  diag_read_init_data = 0x1000,
  diag_files_in_home = 0x2000,
};

// The flags the supervisor and the runtime pass.
enum { diag_default_flags = 551 };

// Initialises with flags | diag_read_init_data and the base names "stdout"
// and "stderr". 0, -178 (twice, or conflicting bits) or -108.
int quirn_diagnostics_init(int flags);
// The same with "stdoutgfx" and "stderrgfx", for a graphics program.
int diagnostics_init_graphics(int flags);
void diagnostics_end();
bool diagnostics_initialized();

void diagnostics_set_crash_exit_code(int code);  // 193 to begin with
void diagnostics_mark_aborted();
bool diagnostics_is_aborted();
int diagnostics_flags(int mask);

const char* diagnostics_client_dir();
const char* diagnostics_symstore();
const char* diagnostics_proxy_text();
bool diagnostics_proxy_enabled();
void diagnostics_set_symstore(const char* text);

// SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS and SIGPIPE, unless ignored; the
// handler runs on the alternate signal stack, which the calling thread gets.
int diagnostics_install_crash_handlers();  // always 0
// Gives the calling thread an alternate signal stack unless it has one, so
// that a stack overflow on it still gets its crash report. For threads that
// live as long as the process: the stack is never freed. 0 or -1.
int diagnostics_install_signal_stack();
// Writes the signal's line; for SIGHUP and SIGPIPE returns, otherwise writes
// the stack trace and "Exiting..." and ends the process with _exit(crash exit
// code). Uses only async-signal-safe calls.
void diagnostics_crash_handler(int signal);
void diagnostics_set_handler(int signal, void (*handler)(int));
void diagnostics_set_size_limits(double stdout_limit, double stderr_limit);
// Rotates a redirected file whose size, as measured now, is over its limit.
int diagnostics_rotate_if_too_big();       // 0 or -108
// Called after each write to standard error: once enough bytes went out
// since the last look, measures the stderr file and rotates it when too big.
void diagnostics_note_stderr_write(size_t bytes);
void diagnostics_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "%H:%M:%S (pid):" into buf, cut to size and terminated.
char* message_stamp(char* buf, size_t size);

#endif
