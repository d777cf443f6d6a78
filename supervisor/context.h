// Everything the supervisor owns for the run, handed from start-up to the
// loop: the run state, its copy of the init data, the job, the checkpoint
// record, the hypervisor (never destroyed) with the VM as the last look saw
// it, and the door to the client runtime.
#ifndef VMC_SUPERVISOR_CONTEXT_H
#define VMC_SUPERVISOR_CONTEXT_H

#include "jobfiles/vbox_checkpoint.h"
#include "jobfiles/vbox_job.h"
#include "runtime/init_data.h"
#include "runtime/runtime_port.h"
#include "supervisor/state.h"
#include "vm/hypervisor.h"

struct SUPERVISOR_CONTEXT {
  SUPERVISOR_STATE state;
  APP_INIT_DATA aid;
  VBOX_JOB job;
  VBOX_CHECKPOINT checkpoint;
  HYPERVISOR* vm = nullptr;
  VM_OBSERVATION seen;  // the last look's
  RUNTIME_PORT* runtime = nullptr;
};

#endif
