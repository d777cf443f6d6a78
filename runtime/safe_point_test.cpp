#include "runtime/safe_point.h"

#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <string>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

int program_function(int x) { return x * 3 + 1; }

// In the dynamic loader.
extern "C" void* __tls_get_addr(void*);

TEST(SafePoint, TheCLibraryTheLoaderAndTheAllocatorAreNot) {
  find_lock_holding_code();
  struct Case {
    const char* what;
    uintptr_t pc;
    bool safe;
  } cases[] = {
      {"the program", reinterpret_cast<uintptr_t>(&program_function), true},
      {"the C library", reinterpret_cast<uintptr_t>(&gnu_get_libc_version), false},
      {"the streams", reinterpret_cast<uintptr_t>(&fflush), false},
      {"the allocator", reinterpret_cast<uintptr_t>(&malloc), false},
      {"the loader", reinterpret_cast<uintptr_t>(&__tls_get_addr), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.pc, 0u);
    EXPECT_EQ(safe_point_address(c.pc), c.safe);
  }
}

// The same when the program is run through the loader by name, where the
// loader's load address is not given to the program (AT_BASE 0): this test
// program once more that way, with only the test above.
TEST(SafePoint, TheLoaderIsFoundWhenItRunsTheProgramByName) {
  if (getauxval(AT_BASE) == 0) GTEST_SKIP() << "run through the loader already";
  static std::string loader;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        if (info->dlpi_addr == getauxval(AT_BASE)) loader = info->dlpi_name;
        return 0;
      },
      nullptr);
  ASSERT_FALSE(loader.empty());
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  pid_t pid = fork();
  if (pid == 0) {
    execl(loader.c_str(), loader.c_str(), self, "--gtest_filter=SafePoint.TheCLibraryTheLoaderAndTheAllocatorAreNot",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The context a signal handler gets: this thread interrupted in its own
// code is at a safe point.
std::atomic<int> verdict{-1};
void note_verdict(int, siginfo_t*, void* context) { verdict = interrupted_at_safe_point(context); }

TEST(SafePoint, ASignalInTheProgramsOwnCodeIsAtOne) {
#if defined(__SANITIZE_THREAD__)
  // Its signals wait for a call into its runtime, and every access of the
  // loop below is one: the handler never sees the loop itself.
  GTEST_SKIP();
#endif
  find_lock_holding_code();
  struct sigaction sa = {}, old;
  sa.sa_sigaction = note_verdict;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  // Raised by another thread once this one spins in its own loop.
  static std::atomic<bool> spinning{false};
  static pthread_t self;
  self = pthread_self();
  spinning = false;
  verdict = -1;
  pthread_t sender;
  ASSERT_EQ(pthread_create(
                &sender, nullptr,
                [](void*) -> void* {
                  while (!spinning) sched_yield();
                  pthread_kill(self, SIGUSR1);
                  return nullptr;
                },
                nullptr),
            0);
  spinning = true;
  volatile unsigned long spins = 0;
  while (verdict.load(std::memory_order_relaxed) < 0) spins = spins + 1;
  pthread_join(sender, nullptr);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(verdict, 1);
  EXPECT_TRUE(interrupted_at_safe_point(nullptr));
}

}  // namespace
