// What the job checker tells of the job's VM, given by the hypervisor that
// would create it: the results its creation ends with for the faults the
// checker foresees, the guest OS types it knows, why it would give a 64-bit
// guest no hardware acceleration on this host, and a dry run of the
// creation, which reaches no hypervisor and writes nothing.
#ifndef VMC_VM_VM_CHECK_H
#define VMC_VM_VM_CHECK_H

#include <string>
#include <vector>

#include "jobfiles/vbox_job.h"
#include "runtime/init_data.h"
#include "vm/hypervisor.h"

// Creation's results for a medium whose file is missing, for a guest OS type
// the hypervisor does not know, and for a 64-bit guest on a host that can't
// accelerate it.
extern const int creation_medium_missing;
extern const int creation_os_type_refused;
extern const int creation_no_acceleration;
// What a result of creation (or of the start) means to the supervisor.
HV_RESULT creation_result(int code);

// An id the hypervisor knows as a guest OS type, letter case aside: true,
// with the id as it lists it and its description.
bool known_os_type(const std::string& id, std::string& listed, std::string& description);
// Every id it knows.
std::vector<std::string> os_type_ids();

// The name of the job's VM (and of its folder in the slot).
std::string job_vm_name(const APP_INIT_DATA& aid, bool standalone);

// Why creation switches hardware acceleration off on this host (the first
// reason that holds), for the CPU count start-up gives a client without
// --nthreads; none when it does not.
enum class NO_ACCELERATION { none, no_cpu_extensions, under_hypervisor, failed_before, legacy_one_cpu };
NO_ACCELERATION acceleration_refusal(const APP_INIT_DATA& aid);

// A dry run of VM creation: the creation runs, set up the way start-up sets
// it, against a hypervisor freshly installed (that refuses a guest OS type it
// does not know, and a medium whose file is missing), and its command lines
// and log lines are kept in memory. Waits between retries take no time.
struct DRY_RUN {
  int result = 0;                     // creation's
  std::vector<std::string> commands;  // command lines as vmcarrier shows them
  std::string log;                    // creation's log lines
};

// The hypervisor's version the dry run speaks for.
extern const char* const dry_run_version;

// Creates the VM of job in slot_path (absolute) with the init data aid;
// standalone picks the VM names of a run without a client. True: a dry run
// needs nothing that can fail.
bool dry_run_create_vm(const VBOX_JOB& job, const APP_INIT_DATA& aid, bool standalone,
                       const std::string& slot_path, DRY_RUN& run);

#endif
