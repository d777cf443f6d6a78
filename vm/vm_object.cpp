#include "vm/vm_object.h"

#include <unistd.h>

#include <climits>
#include <memory>

#include "jobfiles/vbox_job.h"
#include "lib/log_line.h"
#include "lib/reader_sink.h"
#include "lib/status_codes.h"
#include "vm/qemu/qemu_vm.h"
#include "vm/vbox/vbox_hypervisor.h"
#include "vm/vbox/vbox_vm.h"

namespace {

// A job for a hypervisor this program doesn't drive ends at the first
// question, before any VM is made; VirtualBox is not run in its place.
class UNKNOWN_HYPERVISOR : public VBOX_HYPERVISOR {
 public:
  UNKNOWN_HYPERVISOR(std::string name, RUNTIME_PORT& runtime)
      : VBOX_HYPERVISOR(std::make_unique<vboxmanage::VBOX_VM>(runtime)), name_(std::move(name)) {}
  HV_RESULT find(std::string&) override {
    log_line("ERROR: The job names the hypervisor \"%s\", which vmcarrier does not drive (virtualbox or qemu).",
             escape_percent(name_).c_str());
    return {HV_CAUSE::other, err_invalid_param};
  }

 private:
  std::string name_;
};

}  // namespace

HYPERVISOR* new_hypervisor(RUNTIME_PORT& runtime) {
  // Only for its hypervisor: start-up reads the job file again and tells
  // what it finds there.
  VBOX_JOB job;
  READER_MESSAGES untold;
  job.parse(".", untold);
  switch (job_hypervisor(job)) {
    case JOB_HYPERVISOR::virtualbox:
      break;
    case JOB_HYPERVISOR::qemu: {
      char slot[PATH_MAX];
      if (getcwd(slot, sizeof slot) == nullptr) slot[0] = '\0';
      return new_qemu_vm(job, slot).release();
    }
    case JOB_HYPERVISOR::unknown:
      return new UNKNOWN_HYPERVISOR(job.hypervisor, runtime);
  }
  return new VBOX_HYPERVISOR(std::make_unique<vboxmanage::VBOX_VM>(runtime));
}
