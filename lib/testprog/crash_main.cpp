// A program that crashes on purpose, to check the crash report end to end:
// it initialises diagnostics as the supervisor does, optionally stores a
// crash exit code, and takes a segmentation fault.
//
//   vmc_crash_prog raise|fault [exit-code]
//
// "raise" sends itself SIGSEGV; "fault" writes to a page it cannot write.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/diagnostics.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s raise|fault [exit-code]\n", argv[0]);
    return 2;
  }
  int rc = quirn_diagnostics_init(diag_default_flags);
  if (rc) {
    fprintf(stderr, "diagnostics init failed: %d\n", rc);
    return 3;
  }
  if (argc > 2) diagnostics_set_crash_exit_code(atoi(argv[2]));
  if (strcmp(argv[1], "fault") == 0) {
    long page = sysconf(_SC_PAGESIZE);
    void* p = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 4;
    *static_cast<volatile char*>(p) = 1;
  } else {
    raise(SIGSEGV);
  }
  fprintf(stderr, "still running after SIGSEGV\n");
  return 5;
}
