#include "lib/stop_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <functional>
#include <thread>

#include "lib/proc.h"

namespace {

// Runs body in a child process, so that its signal setup stays there; the
// child's exit status is body's result.
int in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Each signal is noted instead of ending the process; the first one stays
// the one noted, and the process carries on.
TEST(StopSignals, EachIsNotedAndTheFirstStays) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(stop_signal_name(sig));
    EXPECT_EQ(in_child([sig] {
                if (install_stop_signal_handlers() != 0) return 1;
                if (stop_signal_received() != 0) return 2;
                raise(sig);
                raise(sig == SIGTERM ? SIGINT : SIGTERM);
                return stop_signal_received() == sig ? 0 : 3;
              }),
              0);
  }
}

// Taken by another thread (the runtime's timer thread, say) in the middle of
// its sleep, the signal is noted all the same, and the sleep goes on to its
// end instead of being cut short.
TEST(StopSignals, AnotherThreadMayTakeItWithoutHarm) {
  EXPECT_EQ(in_child([] {
              if (install_stop_signal_handlers() != 0) return 1;
              std::atomic<bool> asleep{false};
              double slept = 0;
              std::thread sleeper([&] {
                asleep = true;
                double start = real_now_seconds();
                real_sleep_seconds(0.3);
                slept = real_now_seconds() - start;
              });
              while (!asleep) std::this_thread::yield();
              pthread_kill(sleeper.native_handle(), SIGTERM);
              sleeper.join();
              if (stop_signal_received() != SIGTERM) return 2;
              return slept >= 0.28 ? 0 : 3;
            }),
            0);
}

// A signal ignored before (nohup, a background job) stays ignored.
TEST(StopSignals, AnIgnoredSignalStaysIgnored) {
  EXPECT_EQ(in_child([] {
              signal(SIGHUP, SIG_IGN);
              if (install_stop_signal_handlers() != 0) return 1;
              raise(SIGHUP);
              return stop_signal_received() == 0 ? 0 : 2;
            }),
            0);
}

// The note names the process that sent the signal, as the system tells it:
// a shell that is still there when the note is written.
TEST(StopSignals, TheNoteNamesTheSender) {
  char path[] = "/tmp/vmc_stop_signal_XXXXXX";
  int out = mkstemp(path);
  ASSERT_GE(out, 0);
  pid_t shell = 0;
  int status = in_child([&] {
    if (install_stop_signal_handlers() != 0) return 1;
    dup2(out, 2);
    int hold[2];
    if (pipe(hold) != 0) return 2;
    shell = fork();
    if (shell == 0) {
      dup2(hold[0], 0);
      close(hold[1]);
      execl("/bin/sh", "sh", "-c", "kill -TERM $PPID; read never", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(hold[0]);
    double deadline = real_now_seconds() + 30;
    while (stop_signal_received() == 0 && real_now_seconds() < deadline) real_sleep_seconds(0.01);
    close(hold[1]);
    waitpid(shell, nullptr, 0);
    dprintf(out, "sender %d\n", static_cast<int>(shell));
    return stop_signal_sender() == shell ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  FILE* f = fopen(path, "r");
  ASSERT_NE(f, nullptr);
  char text[1024] = "";
  size_t n = fread(text, 1, sizeof text - 1, f);
  text[n] = 0;
  fclose(f);
  unlink(path);
  std::string log = text;
  int pid = atoi(log.c_str() + log.find("sender ") + 7);
  EXPECT_NE(log.find("NOTE: vmcarrier got SIGTERM (sent by process " + std::to_string(pid) +
                     ", 'sh'); the job stops as when the client asks it to quit.\n"),
            std::string::npos)
      << log;
}

TEST(StopSignals, Names) {
  EXPECT_STREQ(stop_signal_name(SIGTERM), "SIGTERM");
  EXPECT_STREQ(stop_signal_name(SIGINT), "SIGINT");
  EXPECT_STREQ(stop_signal_name(SIGHUP), "SIGHUP");
  EXPECT_STREQ(stop_signal_name(SIGUSR1), "signal");
}

}  // namespace
