#include "lib/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace clock_seam {
std::atomic<CLOCK*> installed{nullptr};
}

namespace {

std::atomic<CLOCK*>& installed_clock = clock_seam::installed;

struct REAL_SLEEP_CALLS : SLEEP_CALLS {
  double monotonic() override { return real_monotonic_seconds(); }
  void sleep_whole(unsigned seconds) override { ::sleep(seconds); }
  void sleep_micro(unsigned microseconds) override { ::usleep(microseconds); }
};

}  // namespace

double real_now_seconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1000000.0;
}

double real_monotonic_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// With s = 2.5 the first pass sleeps 2 whole seconds; 2.5 - 0.01 - 2 = 0.49 s then remain, and the
// second pass asks for about 490000 microseconds.
void sleep_seconds_with(double s, SLEEP_CALLS& calls) {
  double deadline = calls.monotonic() + s - 0.01;
  // The first pass uses the full s, without the 0.01 s taken off: 0.005 still asks for 5000
  // microseconds although its deadline already lies in the past.
  double remaining = s;
  for (;;) {
    if (remaining >= 1) {
      // Whole seconds; a request beyond what sleep() takes is resumed.
      double whole = std::floor(remaining);
      // Capped before the cast, because converting a double beyond the range of unsigned is
      // undefined.
      calls.sleep_whole(whole > UINT_MAX ? UINT_MAX : static_cast<unsigned>(whole));
    } else {
      // A negative or NaN remainder would wrap to a huge unsigned count.
      double us = remaining > 0 ? std::fmod(remaining * 1000000, 1000000) : 0;
      calls.sleep_micro(static_cast<unsigned>(us));
    }
    remaining = deadline - calls.monotonic();
    // Negated so that a NaN, which fails every ordered comparison, ends the loop as well.
    if (!(remaining > 0)) break;
  }
}

void real_sleep_seconds(double s) {
  REAL_SLEEP_CALLS calls;
  sleep_seconds_with(s, calls);
}

void set_clock(CLOCK* clock) { installed_clock.store(clock, std::memory_order_release); }

double now_seconds() {
  CLOCK* c = installed_clock.load(std::memory_order_acquire);
  return c ? c->now() : real_now_seconds();
}

double monotonic_seconds() {
  CLOCK* c = installed_clock.load(std::memory_order_acquire);
  return c ? c->monotonic() : real_monotonic_seconds();
}

void sleep_seconds(double s) {
  CLOCK* c = installed_clock.load(std::memory_order_acquire);
  if (c)
    c->sleep(s);
  else
    real_sleep_seconds(s);
}

namespace {

// Reads one integer field (optional sign, at least one digit) after blanks.
bool next_integer(const char*& p, long long& value) {
  while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  // Unsigned, so that a field too large for it wraps instead of overflowing a signed type. A field
  // of 18446744073709551615 fits and comes out as -1 after the cast.
  unsigned long long v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<unsigned>(*p++ - '0');
  // The digits must run up to a blank or the end of the text, so "2x" is refused rather than read
  // as 2.
  if (*p && *p != ' ' && *p != '\t' && *p != '\n') return false;
  value = static_cast<long long>(negative ? 0 - v : v);
  return true;
}

}  // namespace

bool parse_proc_stat_line(const char* line, PROCESS_ENTRY& entry) {
  const char* p = line;
  long long pid;
  if (!next_integer(p, pid)) return false;
  while (*p == ' ') ++p;
  if (*p != '(') return false;
  const char* close = strrchr(p, ')');
  if (!close) return false;
  p = close + 1;
  while (*p == ' ') ++p;
  if (!*p || *p == '\n') return false;
  ++p;  // state character
  // Fields 4 to 39, from the parent id to the processor number.
  long long fields[36];
  for (int i = 0; i < 36; ++i) {
    if (!next_integer(p, fields[i])) return false;
  }
  entry.pid = static_cast<int>(pid);
  entry.parent_pid = static_cast<int>(fields[0]);
  entry.user_time = static_cast<double>(fields[10]) / 100;
  entry.system_time = static_cast<double>(fields[11]) / 100;
  entry.threads = static_cast<int>(fields[16]);
  entry.start_time = fields[18];
  entry.children.clear();
  entry.visited = false;
  return true;
}

int procinfo_setup(PROCESS_TABLE& table, const char* proc_root) {
  table.clear();
  DIR* dir = opendir(proc_root);
  if (!dir) {
    fprintf(stderr, "procinfo_setup(): can't open %s\n", proc_root);
    return 0;
  }
  char path[PATH_MAX];
  char buf[1024];
  while (struct dirent* d = readdir(dir)) {
    // Process directories have numeric names; others, such as "self" and "net", are skipped.
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    if (snprintf(path, sizeof path, "%s/%s/stat", proc_root, d->d_name) >= static_cast<int>(sizeof path)) continue;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n;
    do {
      n = read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    // A process can end between the open and the read, which then fails.
    if (n <= 0) continue;
    buf[n] = 0;
    PROCESS_ENTRY entry;
    if (!parse_proc_stat_line(buf, entry)) continue;
    table.emplace(entry.pid, std::move(entry));
  }
  closedir(dir);
  // A second pass, since a parent may be read after its child. The map runs in pid order, which is
  // what puts each children list in increasing order.
  for (auto& [pid, entry] : table) {
    auto parent = table.find(entry.parent_pid);
    if (parent != table.end()) parent->second.children.push_back(pid);
  }
  return 0;
}

double process_tree_cpu_time(PROCESS_TABLE& table, int pid) {
  auto root = table.find(pid);
  if (root == table.end()) return 0;
  double user = root->second.user_time, system = root->second.system_time;
  root->second.visited = true;
  // Depth first with an explicit stack: (entry, next child index).
  std::vector<std::pair<PROCESS_ENTRY*, size_t>> stack;
  stack.emplace_back(&root->second, 0);
  while (!stack.empty()) {
    // References into the vector: the index must be advanced before emplace_back, which may move
    // the elements. The entry pointers stay valid, because map nodes don't move.
    auto& [e, i] = stack.back();
    if (i >= e->children.size()) {
      stack.pop_back();
      continue;
    }
    auto child = table.find(e->children[i++]);
    if (child == table.end()) continue;
    if (child->second.visited) {
      stack.pop_back();  // stop going through this list
      continue;
    }
    user += child->second.user_time;
    system += child->second.system_time;
    child->second.visited = true;
    stack.emplace_back(&child->second, 0);
  }
  return user + system;
}

namespace {

// Reads the stat file open on fd from its start; false when its process
// is gone (a reaped process's file reads as an error) or it doesn't parse.
bool read_stat_fd(int fd, PROCESS_ENTRY& entry) {
  char buf[1024];
  ssize_t n;
  do {
    n = pread(fd, buf, sizeof buf - 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buf[n] = 0;
  return parse_proc_stat_line(buf, entry);
}

int open_stat(const char* proc_root, int pid) {
  char path[PATH_MAX];
  if (snprintf(path, sizeof path, "%s/%d/stat", proc_root, pid) >= static_cast<int>(sizeof path)) return -1;
  return open(path, O_RDONLY | O_CLOEXEC);
}

// Reads the stat file of pid under proc_root; false when gone or unparsable.
bool read_proc_stat(const char* proc_root, int pid, PROCESS_ENTRY& entry) {
  int fd = open_stat(proc_root, pid);
  if (fd < 0) return false;
  bool ok = read_stat_fd(fd, entry);
  close(fd);
  return ok;
}

// Appends the pids of one children file (blank separated, any length) to
// list; false when the file can't be opened, errno telling why.
bool read_children_file(const char* path, std::vector<int>& list) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  long long value = 0;
  // Kept across reads together with value, so a pid split at the end of the buffer is joined
  // again.
  bool in_number = false;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c >= '0' && c <= '9') {
        // Stops growing once above INT_MAX, so a long run of digits can't overflow; the range
        // check at the end of the number then drops it.
        if (value <= INT_MAX) value = value * 10 + (c - '0');
        in_number = true;
      } else {
        if (in_number && value > 0 && value <= INT_MAX) list.push_back(static_cast<int>(value));
        value = 0;
        in_number = false;
      }
    }
  }
  // The last pid may have no blank after it.
  if (in_number && value > 0 && value <= INT_MAX) list.push_back(static_cast<int>(value));
  close(fd);
  return true;
}

// Appends the children of every thread of pid to list. A child forked by a
// thread other than the main one is listed under that thread only, so the
// threads are listed unless the process has just one. The main thread's
// list is read first, and false returned when it can't be opened.
bool read_process_children(const char* proc_root, int pid, int threads, std::vector<int>& list) {
  char path[PATH_MAX];
  if (snprintf(path, sizeof path, "%s/%d/task/%d/children", proc_root, pid, pid) >= static_cast<int>(sizeof path))
    return true;
  if (!read_children_file(path, list)) return false;
  if (threads == 1) return true;
  int len = snprintf(path, sizeof path, "%s/%d/task", proc_root, pid);
  if (len < 0 || len >= static_cast<int>(sizeof path)) return true;
  int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return true;
  char main_tid[16];
  snprintf(main_tid, sizeof main_tid, "%d", pid);
  alignas(struct dirent64) char entries[2048];
  for (;;) {
    ssize_t n = getdents64(dir, entries, sizeof entries);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(entries + off);
      off += d->d_reclen;
      if (d->d_name[0] < '0' || d->d_name[0] > '9' || strcmp(d->d_name, main_tid) == 0) continue;
      if (snprintf(path + len, sizeof path - len, "/%s/children", d->d_name) >= static_cast<int>(sizeof path) - len)
        continue;
      read_children_file(path, list);
    }
  }
  close(dir);
  return true;
}

}  // namespace

double process_tree_cpu_time(int pid, const char* proc_root, long long start_time) {
  // The root's stat file stays open for the walk: read again at its end, it
  // tells whether the process is still the one meant, without a second open.
  int root_fd = open_stat(proc_root, pid);
  if (root_fd < 0) return 0;
  PROCESS_ENTRY entry;
  if (!read_stat_fd(root_fd, entry) || (start_time >= 0 && entry.start_time != start_time)) {
    close(root_fd);
    return 0;
  }
  double user = entry.user_time, system = entry.system_time;
  // Pending pids; each process appears in one parent's list only.
  std::vector<int> pending;
  if (!read_process_children(proc_root, pid, entry.threads, pending)) {
    close(root_fd);
    // A kernel without children lists: the full scan.
    PROCESS_TABLE table;
    procinfo_setup(table, proc_root);
    auto root = table.find(pid);
    if (start_time >= 0 && (root == table.end() || root->second.start_time != start_time)) return 0;
    return process_tree_cpu_time(table, pid);
  }
  // Sorted; the kernel's lists form a tree, but a pid reused during the walk
  // must neither count twice nor loop.
  std::vector<int> seen = {pid};
  while (!pending.empty()) {
    int p = pending.back();
    pending.pop_back();
    auto at = std::lower_bound(seen.begin(), seen.end(), p);
    if (at != seen.end() && *at == p) continue;
    seen.insert(at, p);
    // Gone or unparsable: left out with its descendants, as the scan does.
    if (!read_proc_stat(proc_root, p, entry)) continue;
    user += entry.user_time;
    system += entry.system_time;
    read_process_children(proc_root, p, entry.threads, pending);
  }
  // The process may have ended during the walk and its pid gone to another,
  // whose children were then read.
  bool same = start_time < 0 || (read_stat_fd(root_fd, entry) && entry.start_time == start_time);
  close(root_fd);
  return same ? user + system : 0;
}

void list_descendants(PROCESS_TABLE& table, int pid, std::vector<int>& list) {
  list.clear();
  auto root = table.find(pid);
  // A root already marked by an earlier walk gives an empty list.
  if (root == table.end() || root->second.visited) return;
  root->second.visited = true;
  std::vector<std::pair<PROCESS_ENTRY*, size_t>> stack;
  stack.emplace_back(&root->second, 0);
  while (!stack.empty()) {
    auto& [e, i] = stack.back();
    if (i >= e->children.size()) {
      stack.pop_back();
      continue;
    }
    int c = e->children[i++];
    // Added before the visited check, so a loop still names its closing pid: with 50 and 51 as
    // each other's parent, the walk from 50 lists 51, then 50, and ends.
    list.push_back(c);
    auto child = table.find(c);
    if (child == table.end() || child->second.visited) continue;
    child->second.visited = true;
    stack.emplace_back(&child->second, 0);
  }
}

void list_descendants(int pid, std::vector<int>& list) {
  PROCESS_TABLE table;
  procinfo_setup(table);
  list_descendants(table, pid, list);
}

void terminate_descendants() {
  std::vector<int> list;
  list_descendants(getpid(), list);
  // The result is ignored, since a listed process may have ended by now.
  for (int pid : list) kill(pid, SIGTERM);
}

namespace {

// Whether pid has a handler for sig (its status file's SigCgt mask).
bool catches_signal(int pid, int sig) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* f = fopen(path, "re");
  if (!f) return false;
  char line[256];
  unsigned long long mask = 0;
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) found = sscanf(line, "SigCgt: %llx", &mask) == 1;
  fclose(f);
  return found && sig >= 1 && sig <= 64 && (mask >> (sig - 1) & 1);
}

}  // namespace

void signal_descendants(bool resume) {
  std::vector<int> list;
  list_descendants(getpid(), list);
  for (int pid : list) kill(pid, resume ? SIGCONT : SIGTSTP);
  if (resume) return;
  // The kernel drops a SIGTSTP of default action in an orphaned process
  // group, and an ignored one stops nothing: those are stopped outright.
  for (int pid : list) {
    if (!catches_signal(pid, SIGTSTP)) kill(pid, SIGSTOP);
  }
}

int kill_process(int pid) {
  if (pid <= 0) return -164;
  // ESRCH means there is nothing left to kill and counts as success; another error, such as EPERM,
  // gives -164.
  if (kill(pid, SIGKILL) == 0 || errno == ESRCH) return 0;
  return -164;
}

// Signal 0 makes the kernel check the target without delivering anything. A child that has ended
// but isn't yet reaped still counts as existing.
bool process_exists(int pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

long long process_start_time(int pid, const char* proc_root) {
  PROCESS_ENTRY entry;
  if (pid <= 0 || !read_proc_stat(proc_root, pid, entry)) return -1;
  return entry.start_time;
}

long long boot_clock_ticks() {
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  return static_cast<long long>(ts.tv_sec) * hz + ts.tv_nsec / (1000000000L / hz);
}

namespace {

// A pidfd is readable once its process has ended.
bool pidfd_readable(int fd, int timeout_ms = 0) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

}  // namespace

PROCESS_HANDLE::~PROCESS_HANDLE() { release_process(*this); }

void release_process(PROCESS_HANDLE& h) {
  if (h.fd >= 0) close(h.fd);
  h.fd = -1;
  h.pid = 0;
  h.start_time = -1;
  h.ended = false;
  h.seen_alive = false;
}

void hold_process(PROCESS_HANDLE& h, int pid, long long started_after) {
  release_process(h);
  if (pid <= 0) return;
  h.pid = pid;
  h.fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (h.fd < 0 && errno == ESRCH) {
    h.ended = true;
    return;
  }
  // Read after the pidfd was opened: while its process has not ended, the
  // pid is still its own, so this is its start time.
  h.start_time = process_start_time(pid);
  if (h.start_time < 0 || h.start_time < started_after || (h.fd >= 0 && pidfd_readable(h.fd))) h.ended = true;
}

bool process_ended(PROCESS_HANDLE& h) {
  if (h.pid == 0 || h.ended) return true;
  if (h.seen_alive) {
    h.seen_alive = false;
    return false;
  }
  if (h.fd >= 0 ? pidfd_readable(h.fd) : process_start_time(h.pid) != h.start_time) h.ended = true;
  return h.ended;
}

bool process_arguments(PROCESS_HANDLE& h, std::vector<std::string>& args) {
  args.clear();
  if (process_ended(h)) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/cmdline", h.pid);
  std::string text;
  if (FILE* f = fopen(path, "re")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
    fclose(f);
  }
  // Read while the pid was still its own: it has not ended since.
  if (process_ended(h)) return false;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return !args.empty();
}

long long boot_clock_ticks_at(double epoch_seconds) {
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  return boot_clock_ticks() - static_cast<long long>((real_now_seconds() - epoch_seconds) * static_cast<double>(hz));
}

int signal_process(PROCESS_HANDLE& h, int sig) {
  if (h.pid == 0 || h.ended) return 0;
  if (h.fd >= 0) {
    if (syscall(SYS_pidfd_send_signal, h.fd, sig, nullptr, 0) == 0) return 0;
    if (errno != ESRCH) return -164;
    h.ended = true;
    return 0;
  }
  if (process_ended(h)) return 0;
  return kill(h.pid, sig) == 0 || errno == ESRCH ? 0 : -164;
}

int set_process_priority(PROCESS_HANDLE& h, int value) {
  // No pidfd form exists: the process is checked just before, so only one
  // that ended in between could let the pid reach another.
  if (process_ended(h)) return 0;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(h.pid), value);
}

double process_tree_cpu_time(PROCESS_HANDLE& h) {
  if (h.pid == 0 || h.ended) return 0;
  return process_tree_cpu_time(h.pid, "/proc", h.start_time);
}

void sleep_watching(PROCESS_HANDLE& h, double s, ALSO_WATCHED* also) {
  if (also) also->quiet = false;
  if (installed_clock.load(std::memory_order_acquire) || h.pid == 0 || h.ended || h.fd < 0) {
    sleep_seconds(s);
    return;
  }
  // The real sleep's loop, each wait in the kernel also on the pidfd until
  // the process is seen to end, and on the other descriptor until it is
  // readable.
  struct WATCHING_CALLS : SLEEP_CALLS {
    PROCESS_HANDLE& h;
    int also_fd;
    explicit WATCHING_CALLS(PROCESS_HANDLE& handle, int fd) : h(handle), also_fd(fd) {}
    double monotonic() override { return real_monotonic_seconds(); }
    void wait(const struct timespec& t) {
      if (h.ended) {
        also_fd = -1;
        nanosleep(&t, nullptr);
        return;
      }
      pollfd p[2] = {{h.fd, POLLIN, 0}, {also_fd, POLLIN, 0}};
      if (ppoll(p, also_fd >= 0 ? 2 : 1, &t, nullptr) > 0) {
        // The rest of the sleep watches neither: the process has ended.
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) h.ended = true;
        if (p[1].revents || h.ended) also_fd = -1;
      }
    }
    void sleep_whole(unsigned seconds) override { wait({static_cast<time_t>(seconds), 0}); }
    void sleep_micro(unsigned microseconds) override {
      wait({static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000});
    }
  } calls(h, also ? also->fd : -1);
  sleep_seconds_with(s, calls);
  h.seen_alive = !h.ended;
  if (also && also->fd >= 0) also->quiet = calls.also_fd >= 0;
}
