// A dry run of VM creation: the creation plan runs on a VM object of its own,
// set up the way start-up sets it, whose tool answers every VBoxManage
// command as a freshly installed VirtualBox would (refusing a guest OS type
// it does not know, and a medium whose file is missing) and keeps the
// command lines and log lines in memory. Nothing reaches a real VirtualBox,
// waits between retries take no time, and nothing is written.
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
  std::string log;                    // creation's log lines
};

// Creates the VM of job in slot_path (absolute) with the init data aid;
// standalone picks the VM names of a run without a client. True: a dry run
// needs nothing that can fail.
bool dry_run_create_vm(const VBOX_JOB& job, const APP_INIT_DATA& aid, bool standalone,
                       const std::string& slot_path, DRY_RUN& run);

#endif
