// The one hypervisor of the program, made for the job: the supervisor knows
// the VM only through HYPERVISOR, and which hypervisor drives it is chosen
// here, not there.
#ifndef VMC_VM_VM_OBJECT_H
#define VMC_VM_VM_OBJECT_H

#include "runtime/runtime_port.h"
#include "vm/hypervisor.h"

// A new hypervisor, owned by the caller, that asks the client through
// runtime (which outlives it).
HYPERVISOR* new_hypervisor(RUNTIME_PORT& runtime);

#endif
