// vmcarrier-check [SLOT_DIR]: checks a job's slot directory before it ships.
// Exit status 0 when clean, 1 with warnings, 2 with errors (or bad usage).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "supervisor/check/job_check.h"
#include "supervisor/check/leftovers.h"
#include "vmcarrier_version.h"

namespace {

const char kUsage[] =
    "usage: vmcarrier-check [SLOT_DIR]\n"
    "       vmcarrier-check --help | --version\n"
    "\n"
    "Checks a job before it ships: reads the slot directory's vbox_job.xml (and its\n"
    "init_data.xml when there is one) as vmcarrier would, tells every fault in plain\n"
    "words, naming the element, then prints the VBoxManage commands that creating\n"
    "the VM would run. SLOT_DIR is the working directory when none is given. No\n"
    "VirtualBox is run and nothing in the slot directory is changed.\n"
    "\n"
    "Exit status: 0 when clean, 1 with warnings only, 2 with errors, for a slot\n"
    "directory that can't be entered, or for bad usage.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("vmcarrier-check %s\n", VMC_VERSION);
    return 0;
  }
  if (argc > 2) {
    fputs(kUsage, stderr);
    return 2;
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
