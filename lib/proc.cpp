#include "lib/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<CLOCK*> installed_clock{nullptr};

struct REAL_SLEEP_CALLS : SLEEP_CALLS {
  double now() override { return real_now_seconds(); }
  void sleep_whole(unsigned seconds) override { ::sleep(seconds); }
  void sleep_micro(unsigned microseconds) override { ::usleep(microseconds); }
};

}  // namespace

double real_now_seconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1000000.0;
}

void sleep_seconds_with(double s, SLEEP_CALLS& calls) {
  double deadline = calls.now() + s - 0.01;
  double remaining = s;
  for (;;) {
    if (remaining >= 1) {
      // Whole seconds; a request beyond what sleep() takes is resumed.
      double whole = std::floor(remaining);
      calls.sleep_whole(whole > UINT_MAX ? UINT_MAX : static_cast<unsigned>(whole));
    } else {
      // A negative or NaN remainder would wrap to a huge unsigned count.
      double us = remaining > 0 ? std::fmod(remaining * 1000000, 1000000) : 0;
      calls.sleep_micro(static_cast<unsigned>(us));
    }
    remaining = deadline - calls.now();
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
  unsigned long long v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<unsigned>(*p++ - '0');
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
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    if (snprintf(path, sizeof path, "%s/%s/stat", proc_root, d->d_name) >= static_cast<int>(sizeof path)) continue;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n;
    do {
      n = read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    PROCESS_ENTRY entry;
    if (!parse_proc_stat_line(buf, entry)) continue;
    table.emplace(entry.pid, std::move(entry));
  }
  closedir(dir);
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

double process_tree_cpu_time(int pid) {
  PROCESS_TABLE table;
  procinfo_setup(table);
  return process_tree_cpu_time(table, pid);
}

void list_descendants(PROCESS_TABLE& table, int pid, std::vector<int>& list) {
  list.clear();
  auto root = table.find(pid);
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
  for (int pid : list) kill(pid, SIGTERM);
}

void signal_descendants(bool resume) {
  std::vector<int> list;
  list_descendants(getpid(), list);
  for (int pid : list) kill(pid, resume ? SIGCONT : SIGTSTP);
}

int kill_process(int pid) {
  if (pid <= 0) return -164;
  if (kill(pid, SIGKILL) == 0 || errno == ESRCH) return 0;
  return -164;
}

bool process_exists(int pid) { return kill(pid, 0) == 0 || errno != ESRCH; }
