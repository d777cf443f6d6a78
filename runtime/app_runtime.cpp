#include "runtime/app_runtime.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/diagnostics.h"
#include "lib/fs.h"
#include "lib/proc.h"
#include "lib/text.h"
#include "runtime/init_data.h"
#include "runtime/own_processes.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"

namespace {

const int kLockWaitSeconds = 35;

int acquire_lock(RUNTIME_STATE& s) {
  int rc = s.lock.acquire(LOCKFILE_NAME);
  if (rc == 0) s.lock_fd.store(s.lock.fd);
  return rc;
}

void take_slot_lock(RUNTIME_STATE& s) {
  int rc = acquire_lock(s);
  if (rc == 0) return;
  runtime_message("Can't acquire lockfile (%d) - waiting %ds\n", rc, kLockWaitSeconds);
  sleep_seconds(kLockWaitSeconds);
  rc = acquire_lock(s);
  if (rc == 0) return;
  runtime_message("Can't acquire lockfile (%d) - exiting\n", rc);
  quirn_request_temporary_exit(
      600, "Waiting to acquire slot directory lock.  Another instance may be running.", false);
}

// The segment must hold all eight channels: a shorter one would fault on
// the first access to a far channel.
SHARED_SEGMENT* attach_segment(int key) {
  void* p = nullptr;
  size_t size = 0;
  if (key == -1) {
    if (attach_shmem_mmap(MMAP_FILE_NAME, &p, &size)) return nullptr;
    if (size < sizeof(SHARED_SEGMENT)) {
      detach_shmem_mmap(p, size);
      return nullptr;
    }
  } else {
    if (attach_shmem(key, &p, &size)) return nullptr;
    if (size < sizeof(SHARED_SEGMENT)) {
      detach_shmem(p);
      return nullptr;
    }
  }
  return static_cast<SHARED_SEGMENT*>(p);
}

}  // namespace

int quirn_runtime_init(const RUNTIME_OPTIONS& options) {
  RUNTIME_STATE& s = runtime_state();
  s.options = options;
  if (!diagnostics_initialized()) {
    int rc = quirn_diagnostics_init(diag_default_flags);
    if (rc) return rc;
  }
  QUIRN_STATUS& st = quirn_status();
  st.no_heartbeat = 0;
  st.suspended = 0;
  st.quit_request = 0;
  st.abort_request = 0;

  if (s.options.main_program) {
    take_slot_lock(s);
    // What whole-file writes killed mid-way left: no writer of this slot
    // runs before this start.
    if (s.lock_fd.load() >= 0) remove_stale_temp_files(".");
  }

  int rc = quirn_read_init_data_file();
  if (rc) {
    s.standalone = true;
  } else if (s.standalone) {
    runtime_message("Standalone mode, so not using shared memory.\n");
  } else if (!s.segment.load()) {
    SHARED_SEGMENT* seg = attach_segment(quirn_init_data().shm_key);
    if (seg) {
      s.segment.store(seg);
    } else {
      runtime_message("Can't set up shared mem: %d. Will run in standalone mode.\n", -1);
      s.standalone = true;
    }
  }

  const APP_INIT_DATA& aid = quirn_init_data();
  s.initial_cpu_time = aid.wu_cpu_time;
  s.last_reported_cpu_time = aid.wu_cpu_time;
  s.last_checkpoint_cpu_time = aid.wu_cpu_time;
  s.client_pid = aid.client_pid;
  s.fraction_done_start = aid.fraction_done_start;
  s.fraction_done_end = aid.fraction_done_end;
  s.fraction_done = -1;
  s.time_until_checkpoint = checkpoint_countdown_start();
  if (s.standalone) s.options.check_heartbeat = 0;
  s.heartbeat_giveup_count = s.interrupt_count + 300;

  if (!s.timer_thread_started.load()) {
    rc = start_timer_thread();
    if (rc) return rc;
  }
  if (start_worker_signals()) return -1;
  if (start_interval_timer()) return -1;
  return 0;
}

bool quirn_standalone_mode() { return runtime_state().standalone.load(); }

const RUNTIME_OPTIONS& quirn_runtime_options() { return runtime_state().options; }

SHARED_SEGMENT* quirn_shared_segment() { return runtime_state().segment.load(); }

namespace {

void (*finish_written_hook)() = nullptr;

}  // namespace

void quirn_set_finish_written_hook(void (*hook)()) { finish_written_hook = hook; }

void quirn_finish(int status) { quirn_finish_with_message(status, nullptr, false); }

void quirn_finish_with_message(int status, const char* message, bool notice) {
  RUNTIME_STATE& s = runtime_state();
  // First: from here on no quit, abort or lost client overtakes the finish,
  // nor does a suspend park it.
  s.finishing = true;
  s.fraction_done = 1;
  runtime_message("called quirn_finish(%d)\n", status);
  sleep_seconds(2);
  s.timer_stopped = true;
  if (s.options.main_program) {
    std::string text = formatted_text("%d\n", status);
    if (message) text += formatted_text("%s\n%s\n", message, notice ? "notice" : "");
    // Whole or none: an empty or torn file would give the client no status.
    int rc = write_file_whole(FINISH_CALLED_FILE, text);
    if (rc) runtime_message("Can't write %s (%d)\n", FINISH_CALLED_FILE, rc);
    if (rc == 0 && finish_written_hook) finish_written_hook();
  }
  quirn_exit(status);
}

int quirn_request_temporary_exit(int delay, const char* message, bool notice) {
  std::string text = formatted_text("%d\n", delay);
  if (message) {
    text += formatted_text("%s\n", message);
    if (notice) text += "notice\n";
  }
  // Whole or none; when it can't be written the caller decides how to end.
  int rc = write_file_whole(TEMPORARY_EXIT_FILE, text);
  if (rc) return rc;
  quirn_exit(0);
}

void quirn_exit(int status) {
  RUNTIME_STATE& s = runtime_state();
  // One exit at a time (an exit handler of this thread's own may come back
  // here); with direct action the timer thread ends it itself should the
  // streams or the exit handlers hold it too long, and no critical section
  // begins meanwhile.
  static thread_local bool exiting_here = false;
  if (!begin_exit_of_process(s, status, kExitHandlersTicks) && !exiting_here) wait_for_the_end();
  exiting_here = true;
  if (s.options.direct_process_action) claim_end_of_process(s);
  // The timer does nothing more while the process winds down, and no tick
  // (nor the application's timer callback) is under way when exit() runs
  // the static destructors.
  stop_timer_ticks();
  if (s.options.main_program) {
    // The exchange decides between this path and the worker tick's exit.
    if (s.lock_fd.exchange(-1) >= 0 && s.lock.locked) {
      int rc = s.lock.release(LOCKFILE_NAME);
      if (rc) {
        runtime_message("Can't unlock lockfile (%d)\n", rc);
        perror("file unlock failed");
      }
    }
  }
  // Stopped ones are continued, or the SIGTERM would wait in them for ever.
  if (s.options.manage_descendants) signal_own_descendants(SIGTERM, SIGCONT);
  diagnostics_end();
  fflush(nullptr);
  diagnostics_set_crash_exit_code(status);
  exit(status);
}
