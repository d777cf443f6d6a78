/*
 * Judges each VirtualBox command by the text it prints and repeats it while the failure may pass.
 * vbm_popen adds the prefix once, then loops: run_once sends the arguments to the current runner
 * and turns the output into a result code, and vbox_trace records the attempt if asked. The code
 * alone decides whether to stop, wait or wait longer. The only state kept between calls is the
 * installed runner pointer.
 */
#include "vm/command_runner.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lib/fs.h"
#include "lib/proc.h"
#include "vm/process_runner.h"

namespace {

COMMAND_RUNNER* installed_runner = nullptr;

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

bool is_multiattach_refusal(const std::string& output) {
  return contains(output, "Cannot attach medium") && contains(output, "the media type") &&
         contains(output, "MultiAttach") &&
         contains(output, "can only be attached to machines that were created with VirtualBox 4.0 or later");
}

}  // namespace

void set_command_runner(COMMAND_RUNNER* runner) { installed_runner = runner; }

COMMAND_RUNNER& command_runner() {
  static PROCESS_RUNNER process_runner;
  return installed_runner ? *installed_runner : process_runner;
}

int vbox_result_code(const std::string& output) {
  if (contains(output, "RPC_S_SERVER_UNAVAILABLE")) return vbox_e_rpc_unavailable;
  size_t start = output.find("(0x");
  if (start == std::string::npos) return 0;
  // Steps over the parenthesis only, so "(0x80BB0007)" yields "0x80BB0007", which strtoull reads
  // in base 16 with its prefix.
  start += 1;
  size_t end = output.find(')', start);
  std::string number = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // strtoull sets errno on overflow but never clears it, so an old value would look like a
  // failure.
  errno = 0;
  char* rest = nullptr;
  unsigned long long value = strtoull(number.c_str(), &rest, 16);
  // "0x" alone converts as a bare 0 and leaves the x behind: no number.
  if (rest == number.c_str() || *rest != '\0' || errno != 0 || number.size() <= 2) return 0;
  // Going through unsigned int keeps the low 32 bits, so 0x80BB0007 becomes -2135228409, equal to
  // vbox_e_session_locked.
  return static_cast<int>(static_cast<unsigned int>(value));
}

void vbox_trace(const std::string& command, const std::string& output, int result) {
  if (FILE* f = fopen("vbox_replay.txt", "ae")) {
    fprintf(f, "%s\n", command.c_str());
    fclose(f);
  }
  if (FILE* f = fopen("vbox_trace.txt", "ae")) {
    std::string header = log_header();
    fprintf(f, "%s\nCommand: %s\nExit Code: %d\nOutput:\n%s\n", header.c_str(), command.c_str(),
            result, output.c_str());
    fclose(f);
  }
}

namespace {

int run_once(const VBOX_COMMAND& command, std::string& output) {
  output.clear();
  int exit_status = 0;
  int err = command_runner().run(command.argv(), output, exit_status);
  if (err != 0) {
    log_line("vbm_popen popen failed! (%d).", err);
    return -108;
  }
  return vbox_result_code(output);
}

}  // namespace

int vbm_popen(VBOX_COMMAND& command, std::string& output, const char* item, bool print_error,
              bool retry_failures, bool log_trace) {
  std::string notes;
  int attempts = 0;
  double delay = 1;
  command.add_prefix();
  int result = 0;
  // At most six runs with five sleeps between them. A locked session waits 1, 2, 4, 8 and 16 s, 31
  // s in all; other retried failures wait 1 s each time.
  for (;;) {
    result = run_once(command, output);
    if (log_trace) vbox_trace(command.text(), output, result);
    if (result == 0) break;
    if (result == vbox_e_session_locked) {
      // Waiting does not cure this refusal; attach_multiattach_disk needs the output at once to
      // close the medium.
      if (is_multiattach_refusal(output)) break;
      if (!contains(notes, "Another VirtualBox management")) {
        notes +=
            "Another VirtualBox management application has locked the session for\n"
            "this VM. QUIRN cannot properly monitor this VM\n"
            "and so this job will be aborted.\n\n";
      }
      if (attempts != 0) delay *= 2;
    }
    if (result == vbox_e_service_failed) {
      if (!contains(notes, "Unable to communicate with VirtualBox")) {
        notes +=
            "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
            "be reinstalled.\n\n";
      }
      if (attempts != 0) delay *= 2;
    }
    // A locked session and a service failure are retried even when the caller asked for no
    // retries.
    if (!retry_failures && result != vbox_e_session_locked && result != vbox_e_service_failed) break;
    if (attempts > 4) break;
    ++attempts;
    sleep_seconds(delay);
  }
  if (result != 0 && print_error) {
    if (!notes.empty()) output += "\nNotes:\n\n" + notes;
    log_line("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item, result,
             command.text().c_str(), output.c_str());
  }
  return result;
}
