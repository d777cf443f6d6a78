// Puts a fake VM in the state a timed-out hypervisor tool leaves: it
// counts as not answering until the object goes.
#ifndef VMC_SUPERVISOR_TESTING_UNANSWERED_HYPERVISOR_H
#define VMC_SUPERVISOR_TESTING_UNANSWERED_HYPERVISOR_H

#include "supervisor/testing/fake_vm.h"

struct UNANSWERED_HYPERVISOR {
  FAKE_VM& vm;
  explicit UNANSWERED_HYPERVISOR(FAKE_VM& v) : vm(v) { vm.unanswered = true; }
  ~UNANSWERED_HYPERVISOR() { vm.unanswered = false; }
};

#endif
