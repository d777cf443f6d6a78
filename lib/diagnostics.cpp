/*
 * Sends the process's stdout and stderr to text files, keeps those files within a size limit, and
 * reports fatal signals with a stack trace before ending the process. Initialization builds the
 * file names, archives old text, redirects the streams, installs the signal handlers and then
 * reads settings from init_data.xml, in that order. The flags given there are kept in flag_word
 * and steer the later tracing and rotation. Trace lines written to stderr add to a shared byte
 * counter, which now and then triggers a measurement of the real file and, past the limit, a copy
 * to the .old file and a fresh start.
 */
#include "lib/diagnostics.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "lib/fs.h"
#include "lib/text.h"
#include "lib/xml.h"

namespace {

const int kNameSize = 4096;
const double kDefaultLimit = 2.0 * 1024 * 1024;

bool initialized = false;
int flag_word = 0;
char stdout_txt[kNameSize];
char stdout_old[kNameSize];
char stderr_txt[kNameSize];
char stderr_old[kNameSize];
// The redirected streams (stderr, stdout themselves), null when not redirected.
FILE* stderr_stream = nullptr;
FILE* stdout_stream = nullptr;
// Handed to setvbuf, so it must live as long as stdout does; hence static storage.
char stdout_buffer[8192];
double stderr_count = 0;
double stdout_count = 0;
double stdout_limit = kDefaultLimit;
double stderr_limit = kDefaultLimit;
char client_dir[4096];
char symstore[256];
bool proxy_enabled = false;
char proxy_text[256];
std::atomic<bool> aborted{false};
// Read by the crash handler on any thread.
std::atomic<int> crash_exit_code{193};
// The stderr file is measured after this many bytes of lines, so that its
// size, whoever wrote it, decides the rotation, at one fstat per batch. The
// first line measures: the file may come from an earlier run.
const size_t kMeasureStep = 16 << 10;
std::atomic<size_t> unmeasured_bytes{kMeasureStep};
std::mutex rotation_mutex;

// Points an open standard stream at a file. The file is opened before the
// stream is touched, so a failure leaves the stream where it was.
bool redirect(FILE* stream, const char* name, bool append) {
  int target = fileno(stream);
  if (target < 0) return false;
  // Text still buffered belongs to the old destination, so it is pushed out before the descriptor
  // changes.
  fflush(stream);
  int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
  if (fd < 0) return false;
  if (fd == target) {
    // The standard descriptor was closed and open reused it: keep it inheritable.
    fcntl(fd, F_SETFD, 0);
  } else {
    int rc;
    do {
      // dup2 replaces the target in one step, so other threads never find the descriptor closed.
      // The copy doesn't inherit O_CLOEXEC, so child programs still get the standard stream while
      // the temporary descriptor stays private.
      rc = dup2(fd, target);
    } while (rc < 0 && errno == EINTR);
    close(fd);
    if (rc < 0) return false;
  }
  // An error or end-of-file mark left from the old destination would otherwise stick to the
  // stream.
  clearerr(stream);
  return true;
}

bool redirect_stderr(bool append) {
  if (!redirect(stderr, stderr_txt, append)) return false;
  // Unbuffered, so each message is in the file even when the process ends through _exit, which
  // flushes no stdio buffers.
  setvbuf(stderr, nullptr, _IONBF, 0);
  stderr_stream = stderr;
  return true;
}

bool redirect_stdout(bool append) {
  if (!redirect(stdout, stdout_txt, append)) return false;
  setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
  stdout_stream = stdout;
  return true;
}

// Scans line by line, so an element is found only when its tag and text share a line. A file that
// can't be opened leaves the settings as they were. The proxy text is put together after the loop
// because host and port may come in either order.
void read_init_data() {
  FILE* f = open_file_retrying("init_data.xml", "r");
  if (!f) return;
  char host[256] = "";
  int port = 0;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    if (strstr(line, "</app_init_data>")) break;
    if (strstr(line, "<quirn_dir>")) {
      find_element_text(line, "<quirn_dir>", client_dir, sizeof client_dir);
    } else if (strstr(line, "<symstore>")) {
      find_element_text(line, "<symstore>", symstore, sizeof symstore);
    } else if (strstr(line, "<use_http_proxy/>")) {
      proxy_enabled = true;
    } else if (strstr(line, "<http_server_name>")) {
      find_element_text(line, "<http_server_name>", host, sizeof host);
    } else if (const char* p = strstr(line, "<http_server_port>")) {
      errno = 0;
      // Base 0 also accepts hexadecimal and octal: "0x1F90" gives 8080 and "010" gives 8. Parsing
      // stops at the "<" of the closing tag. errno is cleared first because strtol sets it only on
      // failure.
      long v = strtol(p + strlen("<http_server_port>"), nullptr, 0);
      // A value past int's range is a failed conversion too, not a wrapped port.
      if (errno == 0 && v >= INT_MIN && v <= INT_MAX) port = static_cast<int>(v);
    }
  }
  fclose(f);
  if (proxy_enabled) {
    char text[sizeof host + 16];
    snprintf(text, sizeof text, "%s:%d", host, port);
    bounded_copy(proxy_text, text, sizeof proxy_text);
  }
}

// Returns 0, -178 for a repeated call or contradictory flags, or -108 when a stream can't be
// redirected. After a success, a further call is refused until diagnostics_end.
int initialize(int flags, const char* stdout_base, const char* stderr_base) {
  if (initialized) return -178;
  flag_word = flags;
  initialized = true;
  stdout_txt[0] = stdout_old[0] = stderr_txt[0] = stderr_old[0] = 0;
  proxy_enabled = false;
  proxy_text[0] = 0;
  symstore[0] = 0;

  if ((flags & diag_stderr_append) && (flags & diag_stderr_truncate)) return -178;
  if ((flags & diag_stdout_append) && (flags & diag_stdout_truncate)) return -178;

  const char* home = (flags & diag_files_in_home) ? getenv("HOME") : nullptr;
  if (home) {
    char dir[kNameSize];
    snprintf(dir, sizeof dir, "%s/.QUIRN", home);
    if (!is_directory(dir)) create_directory(dir);
    // The precisions bound the result: 2048 + 1 + 256 + 4 characters and the terminator make 2310
    // bytes, well inside kNameSize.
    snprintf(stdout_txt, kNameSize, "%.*s/%.*s.txt", 2048, dir, 256, stdout_base);
    snprintf(stdout_old, kNameSize, "%.*s/%.*s.old", 2048, dir, 256, stdout_base);
    snprintf(stderr_txt, kNameSize, "%.*s/%.*s.txt", 2048, dir, 256, stderr_base);
    snprintf(stderr_old, kNameSize, "%.*s/%.*s.old", 2048, dir, 256, stderr_base);
  } else {
    // Without HOME the files stay in the working directory.
    snprintf(stdout_txt, kNameSize, "%s.txt", stdout_base);
    snprintf(stdout_old, kNameSize, "%s.old", stdout_base);
    snprintf(stderr_txt, kNameSize, "%s.txt", stderr_base);
    snprintf(stderr_old, kNameSize, "%s.old", stderr_base);
  }

  // Archiving has to come before the redirection, since opening in truncate mode erases the text
  // that is to be kept.
  if (flags & diag_archive_stderr) copy_file(stderr_txt, stderr_old);
  if (flags & diag_archive_stdout) copy_file(stdout_txt, stdout_old);

  if (flags & diag_stderr_append) {
    double size = 0;
    // In append mode the count starts at what an earlier run left, so old text counts toward the
    // limit; a file that can't be measured counts as empty.
    stderr_count = get_file_size(stderr_txt, size) == 0 ? size : 0;
    if (!redirect_stderr(true)) return -108;
  }
  if (flags & diag_stderr_truncate) {
    stderr_count = 0;
    if (!redirect_stderr(false)) return -108;
  }
  if (flags & diag_stdout_append) {
    double size = 0;
    stdout_count = get_file_size(stdout_txt, size) == 0 ? size : 0;
    if (!redirect_stdout(true)) return -108;
  }
  if (flags & diag_stdout_truncate) {
    stdout_count = 0;
    if (!redirect_stdout(false)) return -108;
  }

  diagnostics_install_crash_handlers();

  if (flags & diag_read_init_data) read_init_data();
  return 0;
}

// Async-signal-safe output: only write(2) on the standard error descriptor.
// A standard error that is a pipe without a reader raises SIGPIPE on every
// write, and the SIGPIPE report would raise it again as soon as it returns:
// so SIGPIPE is blocked while writing, the one a write raised is taken back,
// and the rest of the text is dropped.
void write_text(const char* s) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigset_t pending;
  // A SIGPIPE that was already pending came from elsewhere and must still be delivered, so it is
  // remembered here and not taken back below.
  bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
  size_t n = strlen(s);
  while (n > 0) {
    ssize_t w = write(STDERR_FILENO, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EPIPE && !was_pending) {
      const struct timespec none = {0, 0};
      // The zero timeout makes this a poll: it removes the pending SIGPIPE without ever waiting.
      sigtimedwait(&pipe_only, nullptr, &none);
    }
    if (w <= 0) break;
    // write may take only part of the text; the loop goes on with the rest.
    s += w;
    n -= static_cast<size_t>(w);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Formats by hand because printf-style functions are not async-signal-safe. Digits are filled in
// from the end of the buffer: for -15 it stores '5', then '1', then '-', and prints from there.
void write_decimal(int v) {
  char digits[16];
  char* p = digits + sizeof digits;
  *--p = 0;
  // Negating as unsigned also works for INT_MIN, whose magnitude 2147483648 doesn't fit in an int.
  unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
  // The body runs at least once, so 0 prints as "0".
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *--p = '-';
  write_text(p);
}

}  // namespace

int quirn_diagnostics_init(int flags) {
  return initialize(flags | diag_read_init_data, "stdout", "stderr");
}

int diagnostics_init_graphics(int flags) {
  return initialize(flags | diag_read_init_data, "stdoutgfx", "stderrgfx");
}

// Only allows another initialization; the streams stay redirected and the signal handlers stay
// installed.
void diagnostics_end() { initialized = false; }
bool diagnostics_initialized() { return initialized; }
void diagnostics_set_crash_exit_code(int code) { crash_exit_code = code; }
void diagnostics_mark_aborted() { aborted = true; }
bool diagnostics_is_aborted() { return aborted; }
// Gives back the matching bits themselves, not just 0 or 1.
int diagnostics_flags(int mask) { return flag_word & mask; }

const char* diagnostics_client_dir() { return client_dir; }
const char* diagnostics_symstore() { return symstore; }
const char* diagnostics_proxy_text() { return proxy_text; }
bool diagnostics_proxy_enabled() { return proxy_enabled; }

void diagnostics_set_symstore(const char* text) {
  // The first value wins: a symstore already read from init_data.xml is not replaced.
  if (symstore[0] == 0) bounded_copy(symstore, text, sizeof symstore);
}

// SIGHUP and SIGPIPE are reported and the process goes on; every other signal ends it. On the
// returning paths errno is restored, because the interrupted code may be about to examine it after
// a call of its own.
void diagnostics_crash_handler(int signal) {
  int errno_saved = errno;
  switch (signal) {
    case SIGHUP:
      write_text("SIGHUP: terminal line hangup\n");
      errno = errno_saved;
      return;
    case SIGPIPE:
      write_text("SIGPIPE: write on a pipe with no reader\n");
      errno = errno_saved;
      return;
    case SIGINT: write_text("SIGINT: interrupt program\n"); break;
    case SIGILL: write_text("SIGILL: illegal instruction\n"); break;
    case SIGABRT: write_text("SIGABRT: abort called\n"); break;
    case SIGBUS: write_text("SIGBUS: bus error\n"); break;
    case SIGSEGV: write_text("SIGSEGV: segmentation violation\n"); break;
    case SIGSYS: write_text("SIGSYS: system call given invalid argument\n"); break;
    default:
      write_text("unknown signal ");
      write_decimal(signal);
      write_text("\n");
      break;
  }
  // The process ends below: a broken standard error raises no more reports.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  void* frames[64];
  int n = backtrace(frames, 64);
  write_text("Stack trace (");
  write_decimal(n);
  write_text(" frames):\n");
  // Writes straight to the descriptor, whereas backtrace_symbols would allocate memory, which
  // could deadlock if the signal arrived inside malloc.
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  write_text("\nExiting...\n");
  // _exit skips atexit handlers and stdio flushing, which could block on locks the interrupted
  // code holds. The code is 193 unless diagnostics_set_crash_exit_code changed it.
  _exit(crash_exit_code.load());
}

int diagnostics_install_crash_handlers() {
  // backtrace loads its unwinder on first use, which may allocate; do that
  // here rather than inside the handler.
  void* warm[1];
  backtrace(warm, 1);
  diagnostics_install_signal_stack();
  for (int sig : {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) continue;
    // A signal the process was told to ignore stays ignored. sa_handler may share storage with
    // sa_sigaction, so it is meaningful only when SA_SIGINFO is clear.
    if (old.sa_handler == SIG_IGN && !(old.sa_flags & SA_SIGINFO)) continue;
    diagnostics_set_handler(sig, diagnostics_crash_handler);
    struct sigaction on_stack;
    if (sigaction(sig, nullptr, &on_stack) != 0) continue;
    // After a stack overflow the normal stack has no room for a handler, so the report can only
    // run on the alternate one.
    on_stack.sa_flags |= SA_ONSTACK;
    sigaction(sig, &on_stack, nullptr);
  }
  return 0;
}

// An alternate stack belongs to one thread, so this covers only the caller; other threads need
// their own call. One that is already set up is kept. Returns 0, or -1 when none could be
// installed.
int diagnostics_install_signal_stack() {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return 0;
  // The handler's backtrace needs a few KB; pages never touched cost no
  // memory. A guard page below catches an overflow of the signal stack too.
  const size_t size = 64 * 1024;
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* p = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                 -1, 0);
  if (p == MAP_FAILED) return -1;
  mprotect(p, page, PROT_NONE);
  stack_t stack = {};
  // Stacks grow downward here, so the guard page sits at the low end and the usable 64 KB begin
  // one page above it.
  stack.ss_sp = static_cast<char*>(p) + page;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(p, size + page);
    return -1;
  }
  return 0;
}

// Starts from the current action, so its signal mask and other flags, SA_ONSTACK among them, carry
// over. A signal number that sigaction rejects changes nothing.
void diagnostics_set_handler(int signal, void (*handler)(int)) {
  struct sigaction action;
  if (sigaction(signal, nullptr, &action) != 0) return;
  action.sa_handler = handler;
  action.sa_flags &= ~SA_SIGINFO;  // a one-argument handler
  sigaction(signal, &action, nullptr);
}

// Zero means "leave this limit as it is".
void diagnostics_set_size_limits(double stdout_max, double stderr_max) {
  if (stdout_max != 0) stdout_limit = stdout_max;
  if (stderr_max != 0) stderr_limit = stderr_max;
}

namespace {

// The byte count becomes the size of the file behind the stream.
void measure(FILE* stream, double& count) {
  struct stat st;
  // Flushing first makes buffered bytes part of the measured size. If any step fails, the previous
  // count stands.
  if (stream && fflush(stream) == 0 && fstat(fileno(stream), &st) == 0) count = static_cast<double>(st.st_size);
}

}  // namespace

// Handles only streams opened in append mode, stderr first; a failure there returns -108 before
// stdout is looked at. The lock keeps two threads from copying and truncating at once: the second
// one measures the file again and normally finds it small. A file exactly at the limit is left
// alone.
int diagnostics_rotate_if_too_big() {
  std::lock_guard<std::mutex> lock(rotation_mutex);
  if (flag_word & diag_stderr_append) measure(stderr_stream, stderr_count);
  if ((flag_word & diag_stderr_append) && stderr_count > stderr_limit) {
    if (!stderr_stream) return -108;
    fflush(stderr_stream);
    // The copy must be finished before the redirection below, which reopens the same file
    // truncated.
    copy_file(stderr_txt, stderr_old);
    stderr_count = 0;
    if (!redirect_stderr(false)) return -108;
  }
  if (flag_word & diag_stdout_append) measure(stdout_stream, stdout_count);
  if ((flag_word & diag_stdout_append) && stdout_count > stdout_limit) {
    if (!stdout_stream) return -108;
    fflush(stdout_stream);
    copy_file(stdout_txt, stdout_old);
    stdout_count = 0;
    if (!redirect_stdout(false)) return -108;
  }
  return 0;
}

void diagnostics_note_stderr_write(size_t bytes) {
  if (!(flag_word & diag_stderr_append)) return;
  // fetch_add returns the value before the addition, so bytes is added again for the comparison.
  // With 16000 noted, 300 more make 16300 and return; another 100 make 16400, past 16384, and the
  // file is measured.
  if (unmeasured_bytes.fetch_add(bytes) + bytes < kMeasureStep) return;
  unmeasured_bytes = 0;
  diagnostics_rotate_if_too_big();
}

// Does nothing unless a trace flag is set, and writes to both streams when both are. Messages
// longer than 4095 characters are cut.
void diagnostics_trace(const char* format, ...) {
  if (!(flag_word & (diag_trace_to_stderr | diag_trace_to_stdout))) return;
  time_t t = time(nullptr);
  struct tm tm;
  char stamp[64] = "";
  if (localtime_r(&t, &tm)) asctime_r(&tm, stamp);
  // asctime_r ends its text with a newline, which would split the trace line inside the brackets.
  // If the local time isn't available the stamp stays empty.
  for (char* p = stamp; *p; p++) {
    if (*p == '\n' || *p == '\r') {
      *p = 0;
      break;
    }
  }
  char message[4096];
  va_list ap;
  va_start(ap, format);
  vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  if (flag_word & diag_trace_to_stderr) {
    int n = fprintf(stderr, "[%s] TRACE: %s\n", stamp, message);
    if (n > 0) {
      stderr_count += n;
      diagnostics_note_stderr_write(static_cast<size_t>(n));
    }
  }
  if (flag_word & diag_trace_to_stdout) {
    int n = fprintf(stdout, "[%s] TRACE: %s\n", stamp, message);
    // Only counted here; stdout is checked against its limit when diagnostics_rotate_if_too_big
    // runs, which first replaces this count with the measured size.
    if (n > 0) stdout_count += n;
  }
}

// Fills buf with the time and process id, such as "14:03:22 (4711):", and returns it so the call
// can be used as an argument. When a time call fails, the text names that call instead. With size
// 0 nothing is written, not even a terminator.
char* message_stamp(char* buf, size_t size) {
  if (size == 0) return buf;
  time_t t = time(nullptr);
  if (t == static_cast<time_t>(-1)) {
    bounded_copy(buf, "time() failed", size);
    return buf;
  }
  struct tm tm;
  if (!localtime_r(&t, &tm)) {
    bounded_copy(buf, "localtime() failed", size);
    return buf;
  }
  char clock[64];
  if (strftime(clock, sizeof clock, "%H:%M:%S", &tm) == 0) {
    bounded_copy(buf, "strftime() failed", size);
    return buf;
  }
  snprintf(buf, size, "%s (%d):", clock, static_cast<int>(getpid()));
  return buf;
}
