// A dry run of VM creation: create_vm runs on a VM object set up the way
// start-up sets it, while a recording runner answers every VBoxManage command
// as a freshly installed VirtualBox would (refusing a guest OS type it does
// not know, and a medium whose file is missing). Nothing reaches a real VirtualBox, waits between retries take no
// time, and the slot directory is left as it was: the trace, replay and
// floppy files that creation writes go to a scratch folder removed afterwards.
#ifndef VMC_SUPERVISOR_CHECK_DRY_RUN_H
#define VMC_SUPERVISOR_CHECK_DRY_RUN_H

#include <string>
#include <vector>

#include "jobfiles/vbox_job.h"
#include "runtime/init_data.h"

// VirtualBox's result for a medium whose file is missing: VBOX_E_FILE_ERROR.
const int medium_missing = static_cast<int>(0x80BB0004u);

// The VirtualBox version the dry run speaks for.
extern const char* const dry_run_vbox_version;

struct DRY_RUN {
  int result = 0;                     // create_vm's
  std::vector<std::string> commands;  // command lines as vmcarrier shows them
  std::string log;                    // create_vm's log lines
};

// Creates the VM of job in slot_path (absolute) with the init data aid;
// standalone picks the VM names of a run without a client. The working
// directory is the same on return. Returns false, with the reason in
// run.log, when the scratch folder can't be made.
bool dry_run_create_vm(const VBOX_JOB& job, const APP_INIT_DATA& aid, bool standalone,
                       const std::string& slot_path, DRY_RUN& run);

#endif
