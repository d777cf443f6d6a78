// Shared pieces of the fuzz targets: a private working directory (the
// program reads and writes its files relative to it), a clock that never
// waits, a VBoxManage runner that answers every command with the fuzz input,
// and a FILE over the input's bytes.
#ifndef VMC_FUZZ_FUZZ_SUPPORT_H
#define VMC_FUZZ_FUZZ_SUPPORT_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/proc.h"
#include "vm/vbox/command_runner.h"

// Moves the process into a fresh directory, once: under $VMC_FUZZ_TMP when
// set (scripts/fuzz sets it and removes it afterwards), else under /dev/shm
// or /tmp. It is left behind for a look after a crash.
inline const std::string& fuzz_enter_work_dir() {
  static const std::string dir = [] {
    const char* base = getenv("VMC_FUZZ_TMP");
    if (!base || !*base) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/vmc_fuzz_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()) || chdir(buf.data()) != 0) abort();
    return std::string(buf.data());
  }();
  return dir;
}

// Time moves only when slept; nothing is recorded, so runs of millions of
// inputs stay flat in memory.
struct FUZZ_CLOCK : CLOCK {
  double t = 1700000000.0;
  double now() override { return t; }
  void sleep(double seconds) override {
    if (seconds > 0) t += seconds;
  }
};

inline void fuzz_install_clock() {
  static FUZZ_CLOCK clock;
  set_clock(&clock);
}

// Every command "runs" and prints answer, with the given exit status.
struct ANSWERING_RUNNER : COMMAND_RUNNER {
  std::string answer;
  int exit_status = 0;
  int runs = 0;
  int run(const std::vector<std::string>&, std::string& output, int& status) override {
    ++runs;
    output = answer;
    status = exit_status;
    return 0;
  }
};

// Writes the bytes to path, replacing it. False when it can't.
inline bool fuzz_write_file(const char* path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path, "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

// A read-only FILE over the bytes (an empty input reads as end of file).
inline FILE* fuzz_open_bytes(const uint8_t* data, size_t size) {
  // fmemopen refuses a zero size; a fresh "w+" stream of its own reads EOF.
  if (size == 0) return fmemopen(nullptr, 1, "w+");
  return fmemopen(const_cast<uint8_t*>(data), size, "r");
}

// Traces of vbm_popen pile up in the working directory; dropped after each
// input.
inline void fuzz_drop_traces() {
  unlink("vbox_trace.txt");
  unlink("vbox_replay.txt");
}

#endif
