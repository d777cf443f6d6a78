// The hypervisor's tool as a process, for callers outside the VM layer that
// need no runner: the process group of the one running now, the record that
// finds one a killed earlier run left, and how long its ordinary work may
// hold the main thread.
#ifndef VMC_VM_TOOL_PROCESS_H
#define VMC_VM_TOOL_PROCESS_H

// The process group of the program a PROCESS_RUNNER is waiting for, 0 when
// none; any thread may read it.
int running_process_group();

// The longest wait for a tool that an earlier run of the program left
// running, once it is killed.
const double predecessor_tool_wait = 60;
const char tool_record_filename[] = "vbox_tool_running";

// From now on the running tool is recorded in path ("PID START_TIME", removed
// when it ends), so that a run after this one was killed can find it. First
// the record an earlier run left there: a tool it names that still runs
// (the same process: its start time matches) is killed with its group and
// waited for. 0, or -182 when it did not end within predecessor_tool_wait;
// the record then stays for the next start.
int take_over_tool_record(const char* path);

// The longest stall of the main thread that the tool's ordinary work
// explains under its default time limits (vbox_longest_step).
double longest_tool_step();

#endif
