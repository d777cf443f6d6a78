// A checkpoint: a snapshot of the VM, then the checkpoint file with the times
// of that moment. The loop takes one when it is due; an ending takes one
// before the VM is saved or powered off for a temporary exit.
#ifndef VMC_SUPERVISOR_CHECKPOINTING_H
#define VMC_SUPERVISOR_CHECKPOINTING_H

#include "supervisor/context.h"

// 0 when the snapshot and the file are done, which is then logged as
// "Checkpoint completed."; otherwise the failure's result, and the
// checkpoint record stays as it was.
int take_checkpoint(SUPERVISOR_CONTEXT& ctx);

// Before a temporary exit the VM is stopped whatever the checkpoint's fate;
// the client hears of it only when it was written.
void checkpoint_before_exit(SUPERVISOR_CONTEXT& ctx);

#endif
