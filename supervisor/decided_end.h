// A final end, written down once decided and before the VM is cleaned up,
// so that a start after a kill in between completes that end (the clean-up,
// then the finish file) instead of running the job again. The file names
// the job it ends (its result name), so that one left in a slot that another
// job gets never ends that job. It is whole or absent: written under another
// name, then renamed into place; it is removed once the finish file is in
// place.
#ifndef VMC_SUPERVISOR_DECIDED_END_H
#define VMC_SUPERVISOR_DECIDED_END_H

#include <string>

#include "supervisor/ending.h"

extern const char DECIDED_END_FILE[];

// Writes the process half of a finish end (status, message, notice) and the
// job's name as a whole file: 0, or write_file_whole's failure.
int record_decided_end(const ENDING& e, const std::string& job);

enum class DECIDED {
  none,         // no whole file
  this_job,     // e is the end recorded for this job
  another_job,  // the file ends another job (named in other_job)
};

// The finish end recorded by an earlier start, for job. A file of the first
// form names no job; it is this job's when the slot still has this job's VM
// folder (vm_folder), which its start wrote it beside, else another's.
DECIDED read_decided_end(ENDING& e, const std::string& job, const std::string& vm_folder, std::string& other_job);

void forget_decided_end();

#endif
