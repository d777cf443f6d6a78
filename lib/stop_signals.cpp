/*
 * The handler stores just a signal number, and ordinary code polls it later through
 * stop_signal_received, so the logging happens outside signal context.
 */
#include "lib/stop_signals.h"

#include <signal.h>

#include <atomic>

#include "lib/log_line.h"

namespace {

volatile sig_atomic_t received = 0;

extern "C" void note_stop_signal(int signal) {
  // Zero means none yet: a SIGINT that follows a SIGTERM leaves SIGTERM stored.
  if (received == 0) received = signal;
}

}  // namespace

int install_stop_signal_handlers() {
  int result = 0;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) {
      result = -1;
      continue;
    }
    // With SA_SIGINFO set the handler is held in sa_sigaction, so sa_handler is compared with
    // SIG_IGN only without that flag.
    if (old.sa_handler == SIG_IGN && !(old.sa_flags & SA_SIGINFO)) continue;
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    // System calls it interrupts are restarted where the kernel can; the
    // program's waits resume by themselves after the others.
    action.sa_flags = SA_RESTART;
    if (sigaction(sig, &action, nullptr) != 0) result = -1;
  }
  return result;
}

int stop_signal_received() {
  int signal = received;
  static std::atomic<bool> logged{false};
  // exchange returns the previous value, so when several threads poll at once just one logs.
  if (signal != 0 && !logged.exchange(true))
    log_line("NOTE: vmcarrier got %s; the job stops as when the client asks it to quit.", stop_signal_name(signal));
  return signal;
}

const char* stop_signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}
