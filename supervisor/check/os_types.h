// The checker's help with guest OS types: the id VirtualBox knows that is
// nearest to a misspelt one. The list itself is VirtualBox's (vm/vbox/os_types.h).
#ifndef VMC_SUPERVISOR_CHECK_OS_TYPES_H
#define VMC_SUPERVISOR_CHECK_OS_TYPES_H

#include <string>

#include "vm/vbox/os_types.h"

// The known id nearest to a misspelt one; empty when none is near.
std::string closest_os_type(const std::string& id);

#endif
