// The command line of vmcarrier. Each option takes the next argument as its
// value whatever it holds; unknown arguments are ignored.
#ifndef VMC_SUPERVISOR_OPTIONS_H
#define VMC_SUPERVISOR_OPTIONS_H

#include <cstdio>

#include "supervisor/state.h"

// Fills trickle_period, nthreads, memory_size_override and vm_image_number;
// register_only is set by "--register_only".
void parse_command_line(int argc, const char* const* argv, SUPERVISOR_STATE& state,
                        bool& register_only);

// "--help" or "--version" as the first argument asks about the program, not
// for a job: prints the usage or "vmcarrier VERSION" to out and returns true.
// Any other command line returns false and prints nothing.
bool print_program_information(int argc, const char* const* argv, const char* version, FILE* out);

#endif
