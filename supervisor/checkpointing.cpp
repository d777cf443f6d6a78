#include "supervisor/checkpointing.h"

#include <algorithm>

#include "lib/log_line.h"

namespace {

// The next start restores the snapshot only when the checkpoint's CPU time is
// above 0. A VM whose CPU time reads 0 (younger than a clock tick, or its
// process unknown) has still run, so its checkpoint gets the least time the
// file keeps.
const double least_checkpoint_cpu_time = 0.000001;

}  // namespace

// The loop reads the CPU time only every tenth iteration, so it is read again
// for the checkpoint, as the snapshot is taken: the record holds the times of
// that moment, the elapsed time and the CPU time alike, and not what a
// snapshot that runs long adds to the VM process's CPU time meanwhile.
int take_checkpoint(SUPERVISOR_CONTEXT& ctx) {
  SUPERVISOR_STATE& s = ctx.state;
  s.current_cpu_time = ctx.vm->cpu_time() + s.starting_cpu_time;
  HV_RESULT taken = ctx.vm->checkpoint(s.elapsed_time);
  if (taken.failed()) return taken.code;
  VBOX_CHECKPOINT next = ctx.checkpoint;
  int r = next.update(s.elapsed_time, std::max(s.current_cpu_time, least_checkpoint_cpu_time));
  if (r) return r;
  ctx.checkpoint = next;
  // Without automatic checkpoints no snapshot was taken: only the file.
  if (!ctx.job.disable_automatic_checkpoints) log_line("Checkpoint completed.");
  return 0;
}

void checkpoint_before_exit(SUPERVISOR_CONTEXT& ctx) {
  int r = take_checkpoint(ctx);
  if (r) {
    log_line("WARNING: Checkpoint failed before the temporary exit. (%d)", r);
    return;
  }
  ctx.runtime->checkpoint_done();
}
