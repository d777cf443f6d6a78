// Puts a fake VM in the state a timed-out VBoxManage leaves: VirtualBox
// counts as not answering until the object goes.
#ifndef VMC_SUPERVISOR_TESTING_UNANSWERED_VBOX_H
#define VMC_SUPERVISOR_TESTING_UNANSWERED_VBOX_H

#include "supervisor/testing/fake_vm.h"

struct UNANSWERED_VBOX {
  FAKE_VM& vm;
  explicit UNANSWERED_VBOX(FAKE_VM& v) : vm(v) { vm.unanswered = true; }
  ~UNANSWERED_VBOX() { vm.unanswered = false; }
};

#endif
