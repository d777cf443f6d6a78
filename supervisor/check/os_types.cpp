/*
 * Suggests the nearest guest OS id by running closest_of over VirtualBox's list.
 */
#include "supervisor/check/os_types.h"

#include <vector>

#include "supervisor/check/job_elements.h"

std::string closest_os_type(const std::string& id) {
  std::vector<const char*> ids;
  for (const OS_TYPE& t : virtualbox_os_types()) ids.push_back(t.id);
  return closest_of(ids, id);
}
