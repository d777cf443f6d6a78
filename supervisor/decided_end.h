// A final end, written down once decided and before the VM is cleaned up,
// so that a start after a kill in between completes that end (the clean-up,
// then the finish file) instead of running the job again. The file is whole
// or absent: written under another name, then renamed into place.
#ifndef VMC_SUPERVISOR_DECIDED_END_H
#define VMC_SUPERVISOR_DECIDED_END_H

#include "supervisor/ending.h"

extern const char DECIDED_END_FILE[];

// Writes the process half of a finish end (status, message, notice) as a
// whole file: 0, or write_file_whole's failure.
int record_decided_end(const ENDING& e);

// The finish end recorded by an earlier start; false when there is none or
// it is not whole.
bool read_decided_end(ENDING& e);

void forget_decided_end();

#endif
