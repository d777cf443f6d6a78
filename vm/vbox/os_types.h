// The guest OS type ids that VirtualBox's "createvm --ostype" takes, with
// the description "showvminfo" shows for each: every x86 id of the releases
// from 3.1 to 7.2, old and new. VirtualBox refuses an id it does not know
// (matching letter case aside), so a job's os_name must be one of these. The
// checker and the VirtualBox stand-in both read this one list.
#ifndef VMC_VM_VBOX_OS_TYPES_H
#define VMC_VM_VBOX_OS_TYPES_H

#include <string>
#include <vector>

// createvm's result for an id VirtualBox does not know: VBOX_E_OBJECT_NOT_FOUND.
const int os_type_refused = static_cast<int>(0x80BB0001u);

struct OS_TYPE {
  const char* id;
  const char* description;
};

const std::vector<OS_TYPE>& virtualbox_os_types();

// The type of this id, letter case aside; null when VirtualBox knows none.
const OS_TYPE* find_os_type(const std::string& id);

#endif
