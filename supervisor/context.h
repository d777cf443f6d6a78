// Everything the supervisor owns for the run, handed from start-up to the
// loop: the run state, its copy of the init data, the checkpoint record, the
// VM object (never destroyed) and the door to the client runtime.
#ifndef VMC_SUPERVISOR_CONTEXT_H
#define VMC_SUPERVISOR_CONTEXT_H

#include "jobfiles/vbox_checkpoint.h"
#include "runtime/init_data.h"
#include "supervisor/runtime_port.h"
#include "supervisor/state.h"
#include "vm/vbox_base.h"

struct SUPERVISOR_CONTEXT {
  SUPERVISOR_STATE state;
  APP_INIT_DATA aid;
  VBOX_CHECKPOINT checkpoint;
  VBOX_BASE* vm = nullptr;
  RUNTIME_PORT* runtime = nullptr;
};

#endif
