// vmcarrier-check [SLOT_DIR]: checks a job's slot directory before it ships.
// Exit status 0 when clean, 1 with warnings, 2 with errors (or bad usage).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "supervisor/check/job_check.h"

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0))) {
    fprintf(stderr, "usage: vmcarrier-check [SLOT_DIR]\n");
    return argc > 2 ? 2 : 0;
  }
  const char* slot = argc == 2 ? argv[1] : ".";
  if (chdir(slot) != 0) {
    fprintf(stderr, "vmcarrier-check: can't enter %s: %s\n", slot, strerror(errno));
    return 2;
  }
  CHECK_REPORT report;
  check_slot(read_host_facts(), report);
  print_report(report, stdout);
  return report.exit_status();
}
