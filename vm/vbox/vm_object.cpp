#include "vm/vm_object.h"

#include "vm/vbox/vbox_vm.h"

VBOX_BASE* new_vm_object() { return new vboxmanage::VBOX_VM(); }
