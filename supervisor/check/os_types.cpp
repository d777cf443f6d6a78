/*
 * Lends the hypervisor's ids to closest_of as C strings and returns its pick.
 */
#include "supervisor/check/os_types.h"

#include <vector>

#include "supervisor/check/job_elements.h"

std::string closest_os_type(const std::string& id) {
  std::vector<std::string> known = os_type_ids();
  // These pointers hold only while known lives unchanged.
  std::vector<const char*> ids;
  for (const std::string& k : known) ids.push_back(k.c_str());
  return closest_of(ids, id);
}
