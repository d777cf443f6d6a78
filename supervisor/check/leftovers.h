// What an earlier run left in a slot directory that changes how the next run
// goes: its finish or temporary-exit file, its checkpoint, its VM folder, the
// guest's trigger and progress files in "shared", and a disk image that its
// final end deleted. One list, so that slotrun's warnings before a start and
// vmcarrier-check's findings agree. Looks only; nothing is changed.
#ifndef VMC_SUPERVISOR_CHECK_LEFTOVERS_H
#define VMC_SUPERVISOR_CHECK_LEFTOVERS_H

#include <string>
#include <vector>

struct LEFTOVER {
  std::string file;    // relative to the slot directory
  std::string effect;  // what it does to the next run, in plain words
};

// The leftovers in the slot directory slot, in a fixed order, for the job
// its "vbox_job.xml" describes (without one, only the client's files and the
// checkpoint count).
std::vector<LEFTOVER> find_leftovers(const std::string& slot);

#endif
