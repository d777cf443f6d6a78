#include "supervisor/options.h"

#include <cstdlib>
#include <cstring>

#include "lib/text.h"

void parse_command_line(int argc, const char* const* argv, SUPERVISOR_STATE& state,
                        bool& register_only) {
  // One pass compares the argument at the position with every option in turn;
  // a value-taking option moves the position, so the later comparisons of
  // the same pass look at its value.
  int i = 1;
  while (i < argc) {
    if (!strcmp(argv[i], "--trickle") && i + 1 < argc) state.trickle_period = atof(argv[++i]);
    if (!strcmp(argv[i], "--nthreads") && i + 1 < argc) state.nthreads = atof(argv[++i]);
    if (!strcmp(argv[i], "--memory_size_mb") && i + 1 < argc) state.memory_size_override = atof(argv[++i]);
    if (!strcmp(argv[i], "--vmimage") && i + 1 < argc) state.vm_image_number = text_to_int(argv[++i]);
    if (!strcmp(argv[i], "--register_only")) register_only = true;
    ++i;
  }
}
