/*
 * Turns a job's settings into what VirtualBox is given: a CPU count as text, the VM's name and
 * media file names, and a verdict on the version string. Results go back through return values,
 * reference parameters and the VM object's fields. choose_vm_names reads the job's enable flags
 * from that object, so they must be set before the call.
 */
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/log_line.h"
#include "lib/text.h"
#include "vm/vbox/choices.h"
#include "vm/vbox_base.h"

std::string choose_cpu_count(double ncpus, double& nthreads) {
  if (ncpus > 1 || nthreads > 1) {
    if (nthreads > 32) {
      log_line(
          "WARNING: Virtualbox only allows up to 32 processors to be allocated to a VM, "
          "resetting to 32.  (%f allocated)",
          nthreads);
      nthreads = 32;
    }
    // A nonzero thread count wins over ncpus, and fractions round up: 8 CPUs with 2.5 threads give
    // 3, 6 CPUs with 0 threads give 6.
    double n = nthreads != 0 ? std::ceil(nthreads) : std::ceil(ncpus);
    char buf[32];
    snprintf(buf, sizeof buf, "%d", clamp_to_int(n));
    return buf;
  }
  return "1";
}

std::string vm_master_name_of(const APP_INIT_DATA& aid, bool standalone) {
  if (standalone) return "quirn_standalone";
  // Built from the result name alone, so a restarted job arrives at the same VM name.
  return "quirn_" + md5_string(aid.result_name, static_cast<int>(strlen(aid.result_name))).substr(0, 16);
}

void choose_vm_names(VBOX_BASE& vm, const APP_INIT_DATA& aid, bool standalone, int vm_image_number) {
  char buf[512];
  vm.vm_master_name = vm_master_name_of(aid, standalone);
  vm.image_filename = "vm_image.vdi";
  if (!standalone) {
    vm.vm_master_description = aid.result_name;
    // Number 0 keeps the plain vm_image.vdi; 3 gives vm_image_3.vdi.
    if (vm_image_number) {
      snprintf(buf, sizeof buf, "%s_%d.%s", "vm_image", vm_image_number, "vdi");
      vm.image_filename = buf;
    }
    if (vm.job.enable_floppyio) {
      snprintf(buf, sizeof buf, "%s_%d.%s", "vm_floppy", aid.slot, "img");
      vm.floppy_image_filename = buf;
    }
  } else {
    vm.vm_master_description = "standalone";
    if (vm.job.enable_floppyio) {
      snprintf(buf, sizeof buf, "%s.%s", "vm_floppy", "img");
      vm.floppy_image_filename = buf;
    }
  }
  if (vm.job.enable_cache_disk) vm.cache_disk_filename = "vm_cache.vdi";
  if (vm.job.enable_isocontextualization) vm.iso_image_filename = "vm_isocontext.iso";
}

bool version_refused(const VBOX_BASE& vm, std::string& log_text, std::string& reason) {
  // Matched as a substring, because the raw version can carry a revision, as in 4.2.6r82870.
  for (const char* bad : {"4.2.6", "4.2.18", "4.3.0"}) {
    if (vm.virtualbox_version_raw.find(bad) != std::string::npos) {
      log_text = "Incompatible version of VirtualBox detected. Please upgrade to a later version.";
      reason = "Incompatible version of VirtualBox detected; please upgrade.";
      return true;
    }
  }
  return false;
}
