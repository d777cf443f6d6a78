// The floor of the protocol's cost: a thread that wakes every 0.1 s and a
// main thread that wakes every second, doing nothing else. bench/overhead
// runs one beside each slot and compares their CPU time on the same window.
//
// overhead_floor --protocol WAIT CPU TICK PID FOLDER makes the system calls
// the supervision needs and nothing else, for bench/overhead --protocol: the
// 0.1 s thread sleeps to absolute deadlines and reads the monotonic clock
// after each (TICK abs), or reads a periodic timerfd (TICK timerfd), and
// reads the process CPU time once a second (CPU getrusage or clock:
// clock_gettime of the process CPU clock); the main thread waits its second on a pidfd of process PID and an
// inotify watch of FOLDER (WAIT ppoll, or epoll: one epoll set kept), and
// every 10 s reads PID's children list and stat file. WAIT+N or TICK+N
// also touch N pages of memory (one line each) after each wake-up of that
// thread, as a program's own data and code would, to tell what cold memory
// costs beside the system calls. CPU+zmm: both threads leave an AVX-512
// register (zmm16, which no vzeroupper clears) in use from their start,
// as the C library's string functions do, so that every switch of the
// thread saves and restores that state.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void sleep_for(long nanoseconds) {
  struct timespec t = {nanoseconds / 1000000000, nanoseconds % 1000000000};
  while (nanosleep(&t, &t) != 0) {
  }
}

volatile double cpu_seconds;

volatile long late_ticks;

// Pages to touch after a wake-up: one line each, a page apart.
char touched[2][256 * 4096];

void touch_pages(int which, int pages) {
  for (int i = 0; i < pages; i++) {
    volatile char* p = &touched[which][static_cast<size_t>(i) * 4096 + static_cast<size_t>(i % 64) * 64];
    *p = static_cast<char>(*p + 1);
  }
}

// "form+N": N, the pages to touch (at most 256).
int pages_of(const char* form) {
  const char* plus = strchr(form, '+');
  int n = plus ? atoi(plus + 1) : 0;
  return n < 0 ? 0 : n > 256 ? 256 : n;
}

// Leaves zmm16 holding a value not its initial one (where the processor has
// AVX-512).
#if defined(__x86_64__)
__attribute__((target("avx512f"))) void load_zmm16() {
  static const long long ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  asm volatile("vmovdqu64 %0, %%zmm16" : : "m"(ones) : "xmm16");
}
#endif

void dirty_zmm(bool wanted) {
#if defined(__x86_64__)
  if (wanted && __builtin_cpu_supports("avx512f")) load_zmm16();
#else
  (void)wanted;
#endif
}

void protocol_ticks(bool clock, bool timerfd, int pages, bool zmm) {
  dirty_zmm(zmm);
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  int tfd = -1;
  if (timerfd) {
    tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    itimerspec period = {{0, 100000000}, {0, 100000000}};
    timerfd_settime(tfd, 0, &period, nullptr);
  }
  for (int n = 1;; n++) {
    if (timerfd) {
      uint64_t expired = 0;
      while (read(tfd, &expired, sizeof expired) != sizeof expired) {
      }
      if (expired > 1) late_ticks = late_ticks + 1;
    } else {
      deadline.tv_nsec += 100000000;
      if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_nsec -= 1000000000;
        deadline.tv_sec++;
      }
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0) {
      }
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > deadline.tv_sec + 1) late_ticks = late_ticks + 1;
    }
    touch_pages(0, pages);
    if (n % 10) continue;
    if (clock) {
      timespec t;
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
      cpu_seconds = t.tv_sec + t.tv_nsec / 1e9;
    } else {
      rusage ru;
      getrusage(RUSAGE_SELF, &ru);
      cpu_seconds = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    }
  }
}

void read_proc_file(const std::string& path) {
  char buf[4096];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
}

int protocol(const char* wait, const char* cpu, const char* tick, int pid, const char* folder) {
  bool epoll = strncmp(wait, "epoll", 5) == 0;
  int main_pages = pages_of(wait);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (pidfd < 0 || watch < 0 || inotify_add_watch(watch, folder, IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                                                                   IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
    perror("overhead_floor --protocol");
    return 1;
  }
  int set = -1;
  if (epoll) {
    set = epoll_create1(EPOLL_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = pidfd;
    epoll_ctl(set, EPOLL_CTL_ADD, pidfd, &e);
    e.data.fd = watch;
    epoll_ctl(set, EPOLL_CTL_ADD, watch, &e);
  }
  bool zmm = strstr(cpu, "+zmm") != nullptr;
  std::thread ticks(protocol_ticks, strncmp(cpu, "clock", 5) == 0, strncmp(tick, "timerfd", 7) == 0, pages_of(tick), zmm);
  dirty_zmm(zmm);
  ticks.detach();
  std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  for (int n = 1;; n++) {
    const timespec second = {1, 0};
    bool ended = false, changed = false;
    if (epoll) {
      epoll_event e[2];
      int got = epoll_pwait2(set, e, 2, &second, nullptr);
      for (int i = 0; i < got; i++) (e[i].data.fd == pidfd ? ended : changed) = true;
    } else {
      pollfd p[2] = {{pidfd, POLLIN, 0}, {watch, POLLIN, 0}};
      if (ppoll(p, 2, &second, nullptr) > 0) {
        ended = p[0].revents != 0;
        changed = p[1].revents != 0;
      }
    }
    if (ended) return 0;
    touch_pages(1, main_pages);
    if (changed) {
      char events[4096];
      while (read(watch, events, sizeof events) > 0) {
      }
    }
    if (n % 10 == 0) {
      read_proc_file(children);
      read_proc_file(stat);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && strcmp(argv[1], "--protocol") == 0)
    return protocol(argv[2], argv[3], argv[4], atoi(argv[5]), argv[6]);
  if (argc != 1) {
    fprintf(stderr, "usage: overhead_floor [--protocol ppoll|epoll[+N] getrusage|clock[+zmm] abs|timerfd[+N] PID FOLDER]\n");
    return 2;
  }
  std::thread tick([] {
    for (;;) sleep_for(100000000);
  });
  for (;;) sleep_for(1000000000);
}
