/*
 * Ends a QEMU that outlived its program, going by the pid file in the slot. stop_left_qemu holds
 * the process, compares its start time, has left_qemu_stranger judge its command line, and only
 * then signals it and waits. The pid file is removed once its process has ended; with a stranger
 * or a QEMU that runs on, it stays.
 */
#include "sim/client/left_qemu.h"

#include <signal.h>

#include "lib/fs.h"
#include "lib/proc.h"
#include "vm/qemu/qemu_command_line.h"
#include "vm/qemu/qemu_process.h"
#include "vm/qemu/qemu_vm.h"

std::string left_qemu_stranger(const std::vector<std::string>& args, const std::string& slot) {
  if (args.empty()) return "no command line";
  std::string program = args[0].substr(args[0].rfind('/') + 1);
  if (program.rfind("qemu-system", 0) != 0) return "not QEMU but " + program;
  // Commas in the slot's path are escaped as on QEMU's command line, and the closing comma ends
  // the file name, so a longer name that begins alike does not match.
  std::string drive = "file=" + qemu_option_value(path_in(slot, qemu_overlay_filename)) + ",";
  for (const std::string& a : args) {
    if (a.rfind(drive, 0) == 0) return "";
  }
  return "a QEMU of another disk than this slot's";
}

namespace {

bool wait_end(PROCESS_HANDLE& h, double seconds) {
  double deadline = monotonic_seconds() + seconds;
  while (!process_ended(h) && monotonic_seconds() < deadline) sleep_watching(h, 0.1);
  // Asked once more, as the process may have ended during the last sleep.
  return process_ended(h);
}

}  // namespace

LEFT_QEMU stop_left_qemu(const std::string& slot, double patience) {
  LEFT_QEMU left;
  std::string pid_file = path_in(slot, qemu_pid_filename);
  std::string text;
  if (read_file_string(pid_file.c_str(), text, 256, false) != 0) return left;
  long long start_time = -1;
  if (!parse_qemu_pid_file(text, left.pid, start_time)) return left;
  PROCESS_HANDLE h;
  hold_process(h, left.pid, start_time);
  std::vector<std::string> args;
  if (process_ended(h)) {
    // Its QEMU has ended; the file tells of nothing now.
    remove_file(pid_file.c_str());
    return left;
  }
  if (h.start_time != start_time) {
    left.outcome = LEFT_QEMU_OUTCOME::stranger;
    left.why = "started at another time than the file's QEMU";
    return left;
  }
  if (!process_arguments(h, args)) {
    // The process may end between the two looks; unreadable arguments then mean an end, not a
    // stranger.
    if (process_ended(h)) {
      remove_file(pid_file.c_str());
      return left;
    }
    left.outcome = LEFT_QEMU_OUTCOME::stranger;
    left.why = "its command line can't be read";
    return left;
  }
  left.why = left_qemu_stranger(args, slot);
  if (!left.why.empty()) {
    left.outcome = LEFT_QEMU_OUTCOME::stranger;
    return left;
  }
  // QEMU takes SIGTERM as a quit; a kill is the last resort.
  signal_process(h, SIGTERM);
  if (!wait_end(h, patience)) {
    signal_process(h, SIGKILL);
    wait_end(h, patience);
  }
  left.outcome = process_ended(h) ? LEFT_QEMU_OUTCOME::stopped : LEFT_QEMU_OUTCOME::not_stopped;
  if (left.outcome == LEFT_QEMU_OUTCOME::stopped) remove_file(pid_file.c_str());
  return left;
}
