// One end-to-end run: a fresh slot directory and VirtualBox home, a job file,
// a guest script as the disk image, optional host settings for the
// VirtualBox stand-in, then vmcarrier under slotrun, waited for with a
// deadline. Afterwards every process of the run is checked gone.
//
// A faster clock. A scenario that must cross one of the program's long
// waits (the 300 s online and power-off waits, a 60 s command limit, a
// minute of heartbeat checks, retry pauses) sets clock_scale, say 10. The
// run then uses the test build of vmcarrier (the same sources, with a clock
// seam that goes that many times faster), and slotrun and the VirtualBox
// stand-in go by the same clock: every time of the setup (deadline,
// client_args such as "--at 40 quit", guest "sleep" steps, fault lines'
// "slow", "stall", "hang" and "linger" seconds) stays in the program's own
// seconds, and so do the times in the log and the record (the deadline
// gets 30 s of real time more, for the real work the faster clock cannot
// shorten). Keep a scenario's
// real time under a minute on two cores: a 300 s wait needs a scale of 10
// or more; much more than 20 leaves too little real time to the
// VBoxManage runs under their limits, and a guest heartbeat file (its
// time stamp has whole real seconds) needs its interval to last 2 s or more
// of real time (20 s at 10). Start-up's VBoxManage runs take real time
// too: a client request ("--at") or a guest step that must come after
// the VM is up keeps its margin of real time when its time is multiplied by
// the scale (--at 3 suspend becomes --at 12 suspend at 4). clock_step ("AT BY") sets vmcarrier's
// wall clock (alone: slotrun and the stand-in keep theirs) BY seconds
// forward or back AT seconds into the run, as a host's clock is set.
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
  // Files made this long (sparse) after files are written: name -> bytes.
  std::map<std::string, long long> sized_files{};
  std::vector<std::string> client_args{};     // slotrun options
  std::vector<std::string> program_args{};    // vmcarrier options
  bool with_client = true;                  // false: vmcarrier alone (standalone)
  double deadline = 120;                    // seconds for the whole run
  long slot_tmpfs_kib = 0;                  // nonzero: the slot is a tmpfs of this size
  // Called about every 50 ms while the run goes on, with the slot's path.
  std::function<void(const std::string& slot)> during{};
  std::string root{};                       // an earlier result's root: run again in its slot and home
  std::string home{};                       // another result's VirtualBox home, shared with it
  // Waits of minutes, crossed in seconds (see "A faster clock" above).
  double clock_scale = 1;
  std::string clock_step{};                 // "AT BY": vmcarrier's wall clock steps BY s at AT s
  // A command put before the run's first program (absolute path first), e.g.
  // to run slotrun and all it starts in a pid namespace of their own.
  std::vector<std::string> wrapper{};
  // The run's processes that outlive it (a VM whose vmcarrier was killed)
  // are noted, not stopped, and not waited for: a next run in its root
  // meets them. The last run of the root stops them.
  bool keep_processes = false;
  // More of the run's environment, "NAME=value" each, as a host sets it.
  std::vector<std::string> environment{};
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
  // vmcarrier's peak resident memory (VmHWM), the highest seen while it ran;
  // 0 when it was never seen.
  long long peak_rss_kb = 0;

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

// A scenario run by a test; its folders are removed when the test has not
// failed, and kept for a look when it has.
struct SCENARIO_RUN {
  SCENARIO_RESULT r;
  explicit SCENARIO_RUN(const SCENARIO_SETUP& setup);
  ~SCENARIO_RUN();
  // The slot's path, vmcarrier's log and the client's output, for a failure.
  std::string trace() const;
};

// Empty when a run can have a pid namespace of its own here (root, and
// unshare allowed), else why not.
std::string pid_namespace_unavailable();
// The wrapper that runs a scenario in a pid namespace of its own, under a
// shell as its first process, which collects the orphans the stand-in's VM
// processes become.
std::vector<std::string> pid_namespace_wrapper();

// The processes whose working directory is slot and whose command line
// holds every one of parts (its arguments joined by blanks).
std::vector<int> processes_in_slot(const std::string& slot, const std::vector<std::string>& parts);
// The vmcarrier process that runs in slot; 0 when none does.
int carrier_in_slot(const std::string& slot);

// vmcarrier-check's report on slot: its standard output, kept in out_file.
std::string check_report(const std::string& slot, const std::string& out_file);

// The times of slotrun's recorded messages on one channel ("app_status").
std::vector<double> message_times(const std::string& record, const std::string& channel);
// The whole file at path; "" when it can't be read.
std::string text_of_file(const std::string& path);

// "a b c" split at blanks.
std::vector<std::string> words(const std::string& text);

// A guest script for the stand-in's disk image: its first line, then steps.
std::string guest_script(const std::string& steps);
// A job of a small Linux guest with the shared folder, and more elements.
std::string shared_job(const std::string& elements);
// The VM folder that the log's "Create VM. (" names; "" when none.
std::string created_vm_folder(const SCENARIO_RESULT& r);

#endif
