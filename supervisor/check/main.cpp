// vmcarrier-check [SLOT_DIR]: checks a job's slot directory before it ships.
// Exit status 0 when clean, 1 with warnings, 2 with errors (or bad usage).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "supervisor/check/job_check.h"
#include "supervisor/check/leftovers.h"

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
  // What an earlier run left, in slotrun's words; a file the check has
  // already spoken of keeps its one finding.
  for (const LEFTOVER& l : find_leftovers(".")) {
    bool told = false;
    for (const CHECK_FINDING& f : report.findings) told = told || f.element == l.file;
    if (!told) report.findings.push_back({CHECK_WARNING, l.file, "left by an earlier run: " + l.effect});
  }
  print_report(report, stdout);
  return report.exit_status();
}
