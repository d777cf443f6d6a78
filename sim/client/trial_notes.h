// What slotrun tells of a trial besides the channels: the WARNING and NOTE
// lines that the program logged during one run, for its summary; when the
// first automatic checkpoint will come and which setting decides it; and
// the VMs a trial left in its slot.
#ifndef VMC_SIM_CLIENT_TRIAL_NOTES_H
#define VMC_SIM_CLIENT_TRIAL_NOTES_H

#include <string>
#include <vector>

// The messages of the log lines (date and process id taken off) in log that
// begin with "WARNING:" or "NOTE:", in order, each once, with " (N times)"
// when it came more often. Lines that continue a message are left out.
std::vector<std::string> warning_and_note_lines(const std::string& log);

struct CHECKPOINT_SETTINGS {
  double checkpoint_period = 0;           // the init data's
  double minimum_checkpoint_interval = 0;  // the job's
  bool automatic = true;                   // no <disable_automatic_checkpoints/>
  double offset = 0;                       // vmcarrier's, from its process id
  bool known = false;                      // the job file was read
};

// When the first checkpoint comes, in seconds of the job's running time,
// and what decides it, in one line.
std::string first_checkpoint_words(const CHECKPOINT_SETTINGS& s);

// The VM folders ("quirn_" names holding their settings file) in slot.
std::vector<std::string> trial_vm_names(const std::string& slot);

#endif
