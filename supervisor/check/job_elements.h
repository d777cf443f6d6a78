// The elements of "vbox_job.xml" that the job reader knows, with the kind of
// value each holds, and the nearest known name to a misspelt one. The list
// follows the reader's own; a test fails when the two part.
#ifndef VMC_SUPERVISOR_CHECK_JOB_ELEMENTS_H
#define VMC_SUPERVISOR_CHECK_JOB_ELEMENTS_H

#include <string>
#include <vector>

enum JOB_VALUE_KIND { JOB_TEXT, JOB_NUMBER, JOB_INT, JOB_FLAG, JOB_TEXT_LIST, JOB_RULE };

struct JOB_ELEMENT {
  const char* name;
  JOB_VALUE_KIND kind;
};

// Children of "vbox_job", in the reader's order of testing.
const std::vector<JOB_ELEMENT>& job_elements();
// Children of "port_forward".
const std::vector<JOB_ELEMENT>& port_forward_elements();
// The element called name, or null.
const JOB_ELEMENT* find_job_element(const std::vector<JOB_ELEMENT>& list, const std::string& name);

// The known name closest to name by edit distance (letters inserted,
// removed, changed or two swapped), when it is near enough to be a slip of
// the keyboard; empty otherwise.
std::string closest_name(const std::vector<JOB_ELEMENT>& list, const std::string& name);
// The same over any list of names, letter case aside.
std::string closest_of(const std::vector<const char*>& names, const std::string& name);

#endif
