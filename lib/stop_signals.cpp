#include "lib/stop_signals.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "lib/log_line.h"

namespace {

volatile sig_atomic_t received = 0;
volatile sig_atomic_t sender = 0;

extern "C" void note_stop_signal(int signal, siginfo_t* info, void*) {
  if (received != 0) return;
  // Only a signal that a process sent names one.
  if (info && info->si_code <= 0) sender = info->si_pid;
  received = signal;
}

// "process 1234, 'systemd'" as the system tells it; without the name once
// the sender is gone.
std::string sender_words(int pid) {
  std::string words = "process " + std::to_string(pid);
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/comm", pid);
  if (FILE* f = fopen(path, "re")) {
    char name[64] = "";
    if (fgets(name, sizeof name, f)) {
      std::string n = name;
      while (!n.empty() && (n.back() == '\n' || n.back() == '\r')) n.pop_back();
      if (!n.empty()) words += ", '" + escape_percent(n) + "'";
    }
    fclose(f);
  }
  return words;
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
    if (old.sa_handler == SIG_IGN && !(old.sa_flags & SA_SIGINFO)) continue;
    struct sigaction action {};
    action.sa_sigaction = note_stop_signal;
    sigemptyset(&action.sa_mask);
    // System calls it interrupts are restarted where the kernel can; the
    // program's waits resume by themselves after the others.
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    if (sigaction(sig, &action, nullptr) != 0) result = -1;
  }
  return result;
}

int stop_signal_received() {
  int signal = received;
  static std::atomic<bool> logged{false};
  if (signal != 0 && !logged.exchange(true)) {
    int from = sender;
    std::string by = from > 0 ? " (sent by " + sender_words(from) + ")" : "";
    log_line("NOTE: vmcarrier got %s%s; the job stops as when the client asks it to quit.", stop_signal_name(signal),
             by.c_str());
  }
  return signal;
}

int stop_signal_sender() { return received != 0 ? sender : 0; }

const char* stop_signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}
