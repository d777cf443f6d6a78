#include "runtime/own_processes.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

struct DIRENT64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

// A decimal name, or -1.
int number_of(const char* name) {
  if (!*name) return -1;
  long v = 0;
  for (const char* p = name; *p; p++) {
    if (*p < '0' || *p > '9' || v > 100000000) return -1;
    v = v * 10 + (*p - '0');
  }
  return int(v);
}

// Calls f(number) for each decimal entry of the directory; false when it
// can't be read.
template <typename F>
bool each_number(const char* dir, F&& f) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  alignas(8) char buf[2048];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      auto* e = reinterpret_cast<DIRENT64*>(buf + at);
      int v = number_of(e->name);
      if (v > 0) f(v);
      at += e->reclen;
    }
  }
  close(fd);
  return true;
}

void append_number(char*& p, int v) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *p++ = digits[--n];
}

// The parent of pid from its stat file (after the last ')'), or -1.
int parent_of(int pid) {
  char path[32] = "/proc/";
  char* p = path + strlen(path);
  append_number(p, pid);
  memcpy(p, "/stat", 6);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  ssize_t n;
  do {
    n = read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return -1;
  text[n] = 0;
  const char* close_paren = strrchr(text, ')');
  // ") S PPID ..."
  if (!close_paren || close_paren + 4 >= text + n) return -1;
  const char* q = close_paren + 4;
  int v = 0;
  if (*q < '0' || *q > '9') return -1;
  while (*q >= '0' && *q <= '9') v = v * 10 + (*q++ - '0');
  return v;
}

// Whether pid has a handler for sig, from the SigCgt mask of its status
// file; false when that can't be read.
bool catches(int pid, int sig) {
  char path[32] = "/proc/";
  char* p = path + strlen(path);
  append_number(p, pid);
  memcpy(p, "/status", 8);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  size_t n = 0;
  for (;;) {
    ssize_t r = read(fd, text + n, sizeof text - 1 - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += size_t(r);
    if (n == sizeof text - 1) break;
  }
  close(fd);
  text[n] = 0;
  const char* q = strstr(text, "\nSigCgt:");
  if (!q) return false;
  q += strlen("\nSigCgt:");
  while (*q == ' ' || *q == '\t') q++;
  uint64_t mask = 0;
  for (;; q++) {
    int d = *q >= '0' && *q <= '9' ? *q - '0' : *q >= 'a' && *q <= 'f' ? *q - 'a' + 10 : -1;
    if (d < 0) break;
    mask = mask << 4 | uint64_t(d);
  }
  return sig >= 1 && sig <= 64 && (mask >> (sig - 1) & 1);
}

bool holds(const int* list, int n, int v) {
  for (int i = 0; i < n; i++) {
    if (list[i] == v) return true;
  }
  return false;
}

}  // namespace

int list_own_threads(int* tids, int max) {
  int n = 0;
  each_number("/proc/self/task", [&](int tid) {
    if (n < max) tids[n++] = tid;
  });
  return n;
}

int list_own_descendants(int* pids, int max) {
  // The process table, again until a pass finds no new descendant: a child
  // may have a lower number than its parent once numbers wrap.
  const int self = int(getpid());
  int n = 0;
  for (bool grew = true; grew && n < max;) {
    grew = false;
    each_number("/proc", [&](int pid) {
      if (n >= max || pid == self || holds(pids, n, pid)) return;
      int parent = parent_of(pid);
      if (parent == self || (parent > 0 && holds(pids, n, parent))) {
        pids[n++] = pid;
        grew = true;
      }
    });
  }
  return n;
}

void signal_own_descendants(int sig, int then_sig) {
  int pids[1024];
  int n = list_own_descendants(pids, 1024);
  for (int i = 0; i < n; i++) kill(pids[i], sig);
  if (then_sig) {
    for (int i = 0; i < n; i++) kill(pids[i], then_sig);
  }
}

void stop_own_descendants() {
  int pids[1024];
  int n = list_own_descendants(pids, 1024);
  for (int i = 0; i < n; i++) kill(pids[i], SIGTSTP);
  // The kernel drops a SIGTSTP of default action in an orphaned process
  // group, a daemon's children's, and an ignored one stops nothing: those
  // are stopped outright. A program with a handler stops itself.
  for (int i = 0; i < n; i++) {
    if (!catches(pids[i], SIGTSTP)) kill(pids[i], SIGSTOP);
  }
}
