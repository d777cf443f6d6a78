// One end-to-end run: a fresh slot directory and VirtualBox home, a job file,
// a guest script as the disk image, optional host settings for the
// VirtualBox stand-in, then vmcarrier under slotrun, waited for with a
// deadline. Afterwards every process of the run is checked gone.
#ifndef VMC_TESTS_E2E_SCENARIO_H
#define VMC_TESTS_E2E_SCENARIO_H

#include <functional>
#include <map>
#include <string>
#include <vector>

struct SCENARIO_SETUP {
  std::string job{};                          // vbox_job.xml
  std::string guest{};                        // the disk image's guest script
  std::string host_settings{};                // $VBOX_USER_HOME/vboxsim.conf
  std::map<std::string, std::string> files{};  // more slot files, by name
  std::map<std::string, std::string> links{};  // symbolic links: name -> target
  std::vector<std::string> client_args{};     // slotrun options
  std::vector<std::string> program_args{};    // vmcarrier options
  bool with_client = true;                  // false: vmcarrier alone (standalone)
  double deadline = 120;                    // seconds for the whole run
  long slot_tmpfs_kib = 0;                  // nonzero: the slot is a tmpfs of this size
  // Called about every 50 ms while the run goes on, with the slot's path.
  std::function<void(const std::string& slot)> during{};
};

struct SCENARIO_RESULT {
  bool finished_in_time = false;
  int exit_status = -1;  // of slotrun (vmcarrier's last exit status) or vmcarrier
  std::string root, slot, home;
  std::string log{};       // vmcarrier's log (stderr.txt in the slot)
  std::string commands{};  // vbox_replay.txt
  std::string record{};    // slotrun's JSON record
  std::string client_output{};
  bool has_finish = false, has_temporary_exit = false;
  std::string finish, temporary_exit;
  std::vector<int> leftover_pids;  // processes of the run still alive at the end
  bool slot_mounted = false;       // the slot is a tmpfs until unmount_slot

  std::string file(const std::string& slot_relative) const;
  bool exists(const std::string& slot_relative) const;
  // How often text occurs in the log.
  int log_count(const std::string& text) const;
};

// Runs the scenario; the temporary folders stay until the result is
// destroyed by remove_scenario (kept when KEEP_E2E is set in the
// environment, for a look after a failure).
SCENARIO_RESULT run_scenario(const SCENARIO_SETUP& setup);
void remove_scenario(SCENARIO_RESULT& result);
// Empty when the slot can be a tmpfs here (root, and mount allowed), else why
// not.
std::string slot_tmpfs_unavailable();
// Unmounts a tmpfs slot (and everything in it); nothing for any other.
void unmount_slot(SCENARIO_RESULT& result);

// vmcarrier-check's report on slot: its standard output, kept in out_file.
std::string check_report(const std::string& slot, const std::string& out_file);

// "a b c" split at blanks.
std::vector<std::string> words(const std::string& text);

#endif
