// vmcarrier-check [SLOT_DIR]: checks a job's slot directory before it ships.
// Exit status 0 when clean, 1 with warnings, 2 with errors (or bad usage).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
    "the VM would run (for a QEMU job: the qemu-img and QEMU command lines and the\n"
    "QMP steps of its start, checkpoints and stop). SLOT_DIR is the working\n"
    "directory when none is given. No hypervisor is run and nothing in the slot\n"
    "directory is changed.\n"
    "\n"
    "Exit status: 0 when clean, 1 with warnings only, 2 with errors, for a slot\n"
    "directory that can't be entered, or for bad usage.\n";

}  // namespace

namespace {

// The slot as an absolute path with no links, as the dry run's command lines
// name it; false, with errno set, when it is not a directory one could enter.
bool slot_path(const char* slot, std::string& path) {
  struct stat st;
  if (stat(slot, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  if (access(slot, X_OK) != 0) return false;
  char real[PATH_MAX];
  if (!realpath(slot, real)) return false;
  path = real;
  return true;
}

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
  std::string path;
  if (!slot_path(slot, path)) {
    fprintf(stderr, "vmcarrier-check: can't enter %s: %s\n", slot, strerror(errno));
    return 2;
  }
  CHECK_REPORT report;
  check_slot(path, read_host_facts(), report);
  // What an earlier run left, in slotrun's words; a file the check has
  // already spoken of keeps its one finding.
  for (const LEFTOVER& l : find_leftovers(path)) {
    bool told = false;
    for (const CHECK_FINDING& f : report.findings) told = told || f.element == l.file;
    if (!told) report.findings.push_back({CHECK_WARNING, l.file, "left by an earlier run: " + l.effect});
  }
  print_report(report, stdout);
  return report.exit_status();
}
