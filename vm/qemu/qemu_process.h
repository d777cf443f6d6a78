// QEMU as a process: started directly (no shell) in a session of its own,
// so that it is nobody's terminal job and outlives a vmcarrier that is
// killed, as a VirtualBox VM does; the next start finds it by the pid file
// the backend keeps. Its standard output and error go to a log file, its
// input is /dev/null, and of this process's files it gets only a saved
// state to read when one is given (as its descriptor 3).
#ifndef VMC_VM_QEMU_QEMU_PROCESS_H
#define VMC_VM_QEMU_QEMU_PROCESS_H

#include <string>
#include <vector>

// Starts argv (argv[0] found on PATH as a shell finds it). 0 with pid set;
// else the errno of what failed: ENOENT when no such program is found.
int start_qemu_process(const std::vector<std::string>& argv, const std::string& log_path, int incoming_fd,
                       int& pid);

// Collects pid once it has ended, when it is a child of this process: true
// with its wait status; false when it is not this process's child (a VM an
// earlier run started) or still runs.
bool collect_qemu_exit(int pid, int& wait_status);

// The pid file: "PID START_TIME" and a line end, the start time in clock
// ticks after boot as /proc has it, so that a later pid of the same number
// is known for another process.
std::string qemu_pid_file_text(int pid, long long start_time);
bool parse_qemu_pid_file(const std::string& text, int& pid, long long& start_time);

#endif
