// Field overrides for the init data that slotrun writes: "name=value" sets
// the element <name> of the document; "outer.name=value" the element <name>
// inside the first <outer> element (host_info.p_ncpus,
// global_preferences.cpu_usage_limit). A missing element is added at the end
// of its parent. The value is XML-escaped.
#ifndef VMC_SIM_CLIENT_INIT_OVERRIDES_H
#define VMC_SIM_CLIENT_INIT_OVERRIDES_H

#include <string>

// Applies one "path=value" to the document text. False, text unchanged, when
// the assignment is malformed or the parent element is missing.
bool apply_init_data_override(std::string& xml, const std::string& assignment);

#endif
