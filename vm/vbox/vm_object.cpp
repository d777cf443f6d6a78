/*
 * Builds a caller-owned hypervisor around a VM that keeps runtime by reference.
 */
#include "vm/vm_object.h"

#include <memory>

#include "vm/vbox/vbox_hypervisor.h"
#include "vm/vbox/vbox_vm.h"

HYPERVISOR* new_hypervisor(RUNTIME_PORT& runtime) {
  return new VBOX_HYPERVISOR(std::make_unique<vboxmanage::VBOX_VM>(runtime));
}
