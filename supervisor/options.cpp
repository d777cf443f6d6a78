/*
 * Reads job settings from argv into the supervisor's state, and answers a request for the usage
 * text or the version. main asks print_program_information first and returns when it answers,
 * before any job start-up.
 */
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
    // The i + 1 < argc test keeps the value inside argv, and atof turns text that is no number
    // into 0. The order of these lines matters: for "--trickle --nthreads 4" the first takes
    // "--nthreads" as 0 and moves i onto it, then the second matches it and takes 4. For
    // "--nthreads --trickle 5" the --trickle test has already run in that pass, so 5 is skipped as
    // unknown.
    if (!strcmp(argv[i], "--trickle") && i + 1 < argc) state.trickle_period = atof(argv[++i]);
    if (!strcmp(argv[i], "--nthreads") && i + 1 < argc) state.nthreads = atof(argv[++i]);
    if (!strcmp(argv[i], "--memory_size_mb") && i + 1 < argc) state.memory_size_override = atof(argv[++i]);
    if (!strcmp(argv[i], "--vmimage") && i + 1 < argc) state.vm_image_number = text_to_int(argv[++i]);
    if (!strcmp(argv[i], "--register_only")) register_only = true;
    ++i;
  }
}

bool print_program_information(int argc, const char* const* argv, const char* version, FILE* out) {
  if (argc < 2) return false;
  if (!strcmp(argv[1], "--version")) {
    fprintf(out, "vmcarrier %s\n", version);
    return true;
  }
  // The whole argument must match, so "--helpme" is left to the job.
  if (strcmp(argv[1], "--help") != 0) return false;
  fputs(
      "usage: vmcarrier [--trickle SECONDS] [--nthreads N] [--memory_size_mb MB]\n"
      "                 [--vmimage N] [--register_only]\n"
      "       vmcarrier --help | --version\n"
      "\n"
      "Runs one job of the QUIRN client inside a VirtualBox VM. The client starts it\n"
      "with the job's slot directory as working directory; to try a job without a\n"
      "client, use slotrun. vmcarrier-check checks a job before it ships.\n"
      "\n"
      "  --trickle SECONDS    send a cpu_time trickle-up every SECONDS of run time\n"
      "  --nthreads N         give the VM N virtual CPUs (rounded up, at most 32)\n"
      "  --memory_size_mb MB  give the VM MB megabytes of memory, not the job's\n"
      "  --vmimage N          use the disk image vm_image_N.vdi\n"
      "  --register_only      create and register the VM, then end with status -108\n"
      "  --help               print this and exit\n"
      "  --version            print the version and exit\n",
      out);
  return true;
}
