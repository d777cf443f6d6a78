// Looking up the elements of "vbox_job.xml" that the job reader knows (its
// own tables, jobfiles/vbox_job.h), and the nearest known name to a misspelt
// one.
#ifndef VMC_SUPERVISOR_CHECK_JOB_ELEMENTS_H
#define VMC_SUPERVISOR_CHECK_JOB_ELEMENTS_H

#include <string>
#include <vector>

#include "jobfiles/vbox_job.h"

// The element called name, or null.
const JOB_ELEMENT* find_job_element(const std::vector<JOB_ELEMENT>& list, const std::string& name);

// The known name closest to name by edit distance (letters inserted,
// removed, changed or two swapped), when it is near enough to be a slip of
// the keyboard; empty otherwise.
std::string closest_name(const std::vector<JOB_ELEMENT>& list, const std::string& name);
// The same over any list of names, letter case aside.
std::string closest_of(const std::vector<const char*>& names, const std::string& name);

#endif
