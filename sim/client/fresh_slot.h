// A slot directory filled with a clean copy of a job's inputs, for a trial
// that must not see what an earlier trial left. Only a slot that is new,
// empty, or filled this way before (it holds the mark ".slotrun_fresh") is
// emptied: a directory of other files is refused, never cleared. The mark
// counts the fillings, so that each trial in the slot can have a name of its
// own (a VM that an earlier trial left registered is then not this trial's).
#ifndef VMC_SIM_CLIENT_FRESH_SLOT_H
#define VMC_SIM_CLIENT_FRESH_SLOT_H

#include <string>

extern const char kFreshSlotMark[];

// Empties slot (creating it when missing) and copies the files and folders
// of inputs into it, symbolic links as links. False with the reason in error
// when the slot holds other files, when one folder lies inside the other, or
// when a copy fails.
bool fill_fresh_slot(const std::string& inputs, const std::string& slot, std::string& error);

// How often the slot was filled so; 0 for a slot never filled.
int fresh_slot_trial(const std::string& slot);

#endif
