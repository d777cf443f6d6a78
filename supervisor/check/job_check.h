// The job checker: a slot directory's "vbox_job.xml" (and "init_data.xml"
// when present) read with the program's own readers, and every finding told
// in plain words with the element it is about: unknown elements, values the
// reader refuses, clamps or drops, files the job needs that are missing,
// guest file names that leave "shared", options that do nothing together,
// and what this host can't give. Then the VBoxManage command lines that
// creating the VM would run, from a dry run.
#ifndef VMC_SUPERVISOR_CHECK_JOB_CHECK_H
#define VMC_SUPERVISOR_CHECK_JOB_CHECK_H

#include <cstdio>
#include <string>
#include <vector>

#include "vm/vm_check.h"
#include "supervisor/check/host_facts.h"

enum CHECK_SEVERITY { CHECK_WARNING = 1, CHECK_ERROR = 2 };

struct CHECK_FINDING {
  CHECK_SEVERITY severity;
  std::string element;  // the element or file it is about
  std::string text;
};

struct CHECK_REPORT {
  std::vector<CHECK_FINDING> findings;
  std::vector<std::string> notes;  // what the check assumed
  bool dry_run_done = false;
  DRY_RUN dry_run;
  // A QEMU job's: what starting it would run, and the QMP steps.
  std::vector<std::string> qemu_plan;

  // 0 clean, 1 warnings only, 2 errors.
  int exit_status() const;
};

// Checks the slot directory slot (an absolute path: the dry run's command
// lines name it), as seen from a host with these facts.
void check_slot(const std::string& slot, const HOST_FACTS& host, CHECK_REPORT& report);

// The report for people.
void print_report(const CHECK_REPORT& report, FILE* out);
// One finding as the report prints it: "error: <element>: text" (a file
// without the brackets), control characters shown as "?".
std::string check_finding_line(const CHECK_FINDING& finding);

#endif
