// vmcarrier: runs one job of the QUIRN client inside a virtual machine.
#include "lib/diagnostics.h"
#include "lib/stop_signals.h"
#include "runtime/app_runtime.h"
#include "supervisor/context.h"
#include "supervisor/loop.h"
#include "supervisor/options.h"
#include "supervisor/stall_exit.h"
#include "supervisor/startup.h"
#include "vm/tool_process.h"
#include "vm/vm_object.h"
#include "vmcarrier_version.h"

int main(int argc, char** argv) {
  // Asked about the program, not for a job: nothing starts in this directory.
  if (print_program_information(argc, argv, VMC_VERSION, stdout)) return 0;
  // Lives until the process ends, as does the VM object below.
  static SUPERVISOR_CONTEXT ctx;
  quirn_diagnostics_init(diag_default_flags);
  install_stop_signal_handlers();
  RUNTIME_OPTIONS options{};
  options.main_program = 1;
  options.check_heartbeat = 1;
  options.handle_process_control = 1;
  quirn_runtime_init(options);
  start_stall_watchdog();
  ctx.runtime = &quirn_runtime_port();
  ctx.vm = new_hypervisor(*ctx.runtime);
  // A hypervisor tool that a killed predecessor left would race this start.
  if (take_over_tool_record(tool_record_filename) != 0) end_process(hypervisor_unanswered_end(ctx.vm->name()));

  ENDING e = start_up(ctx, argc, argv);
  if (e.kind != ENDING::none) carry_out(e, ctx);
  supervise(ctx);
}
