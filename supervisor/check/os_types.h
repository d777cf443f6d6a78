// The checker's help with guest OS types: the id the hypervisor knows that
// is nearest to a misspelt one. The list itself is the hypervisor's
// (vm/vm_check.h).
#ifndef VMC_SUPERVISOR_CHECK_OS_TYPES_H
#define VMC_SUPERVISOR_CHECK_OS_TYPES_H

#include <string>

#include "vm/vm_check.h"

// The known id nearest to a misspelt one; empty when none is near.
std::string closest_os_type(const std::string& id);

#endif
