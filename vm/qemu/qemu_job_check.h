// A QEMU job checked before it ships, for vmcarrier-check: the files its
// start needs, the elements a QEMU VM ignores, and what starting it would
// run (the overlay's qemu-img line, QEMU's command line) and the QMP steps
// of its life, on this host's accelerator choice. Nothing is run or written.
#ifndef VMC_VM_QEMU_QEMU_JOB_CHECK_H
#define VMC_VM_QEMU_QEMU_JOB_CHECK_H

#include <string>
#include <vector>

#include "jobfiles/vbox_job.h"
#include "vm/qemu/qemu_accel.h"

struct QEMU_JOB_FINDING {
  bool error = false;   // the start would fail; else a warning
  std::string element;  // the element or file it is about
  std::string text;
};

struct QEMU_JOB_CHECK {
  std::vector<QEMU_JOB_FINDING> findings;
  std::vector<std::string> lines;  // the plan, one command or step a line
};

// slot is absolute; memory_mb and cpus as start-up would give them.
void check_qemu_job(const VBOX_JOB& job, const std::string& slot, const std::string& vm_name, int memory_mb,
                    int cpus, const QEMU_ACCEL_CHOICE& accel, QEMU_JOB_CHECK& check);

// The elements only a QEMU job reads, that a VirtualBox job names in vain.
std::vector<std::string> qemu_only_elements(const VBOX_JOB& job);

#endif
