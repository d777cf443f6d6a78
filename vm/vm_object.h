// The one VM object of the program, made for the hypervisor this build
// drives. The supervisor knows the VM only through VBOX_BASE; another way of
// driving a hypervisor is chosen here, not there.
#ifndef VMC_VM_VM_OBJECT_H
#define VMC_VM_VM_OBJECT_H

#include "vm/vbox_base.h"

// A new VM object, owned by the caller.
VBOX_BASE* new_vm_object();

#endif
