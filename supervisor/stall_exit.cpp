/*
 * Arms the watchdog and, when it fires, ends the process by system calls: log the place, kill the
 * running tool, leave the temporary exit file, then _exit.
 */
#include "supervisor/stall_exit.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "lib/log_line.h"
#include "runtime/app_runtime.h"
#include "runtime/watchdog.h"
#include "vm/tool_process.h"

namespace {

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    // Gives up on an error, since a process about to end has nobody to tell.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void start_stall_watchdog() {
  watchdog_set_bound(longest_tool_step());
  start_watchdog(exit_after_stall);
}

void exit_after_stall(const std::string& where, double seconds) {
  char text[512];
  snprintf(text, sizeof text, "ERROR: No progress for %.0f seconds; stopped at: ", seconds);
  write_all(2, log_header() + text + where + "\n");
  // A negative pid signals the whole process group. Zero means no tool is running and must be
  // skipped: kill(0) would hit this process's own group.
  if (int group = running_process_group()) kill(-group, SIGKILL);
  char content[128];
  snprintf(content, sizeof content, "%d\nvmcarrier made no progress. Will exit and restart in %d sec.\n",
           stall_exit_delay, stall_exit_delay);
  // Written whole under another name first, so the client never reads half.
  const char* partial = TEMPORARY_EXIT_FILE ".partial";
  int fd = open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    write_all(fd, content);
    close(fd);
    rename(partial, TEMPORARY_EXIT_FILE);
  }
  _exit(0);
}
