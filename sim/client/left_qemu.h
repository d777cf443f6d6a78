// The QEMU that a killed program left running in its slot. QEMU runs in a
// session of its own and outlives the program, so the client's clean-up
// stops it, found by the slot's pid file "qemu.pid" ("PID START_TIME"). Only
// the process that file means is signalled: the same start time, a
// qemu-system program, and a disk that is this slot's overlay; any other
// process that has the pid is a stranger and is left alone.
#ifndef VMC_SIM_CLIENT_LEFT_QEMU_H
#define VMC_SIM_CLIENT_LEFT_QEMU_H

#include <string>
#include <vector>

enum class LEFT_QEMU_OUTCOME {
  none,         // no pid file, or its process has ended
  stopped,      // the slot's QEMU ended after SIGTERM (or SIGKILL)
  not_stopped,  // the slot's QEMU runs on after both
  stranger,     // the pid is another process's: left alone
};

struct LEFT_QEMU {
  LEFT_QEMU_OUTCOME outcome = LEFT_QEMU_OUTCOME::none;
  int pid = 0;
  std::string why;  // for a stranger: why it is not the slot's QEMU
};

// Why a process of these arguments is not the QEMU of the absolute slot
// path, or "" when it is.
std::string left_qemu_stranger(const std::vector<std::string>& args, const std::string& slot);

// Stops the QEMU the slot's pid file names and then removes the file;
// patience is the seconds given to SIGTERM, and as much again to SIGKILL.
LEFT_QEMU stop_left_qemu(const std::string& slot, double patience = 30);

#endif
