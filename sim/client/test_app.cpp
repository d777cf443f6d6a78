// A tiny job application on the runtime, for slotrun's end-to-end tests.
//   report: reports status, sends a trickle, announces a URL, asks for an
//           upload, waits for its status, then finishes with a message.
//   quit:   waits for the client's quit and exits temporarily (1 s); a later
//           run in the same slot finishes at once with status 3.
#include <cstdio>
#include <cstring>

#include "lib/fs.h"
#include "lib/proc.h"
#include "runtime/app_runtime.h"
#include "runtime/timer.h"
#include "runtime/trickle.h"

namespace {

const double kDeadline = 60;

int report() {
  double until = now_seconds() + kDeadline;
  while (quirn_report_status(0, 1.5, 0.5, 0.25, 0, 0) != 0) {
    if (now_seconds() > until) quirn_finish(10);
    sleep_seconds(0.1);
  }
  if (quirn_send_trickle_up("test_variety", "<hello>trickle</hello>") != 0) quirn_finish(11);
  quirn_set_web_graphics_url("http://localhost:8080");
  FILE* f = fopen("result.dat", "w");
  if (f) fclose(f);
  if (quirn_upload_file("result.dat") != 0) quirn_finish(12);
  while (quirn_upload_file_status("result.dat") != 0) {
    if (now_seconds() > until) quirn_finish(13);
    sleep_seconds(0.1);
  }
  quirn_finish_with_message(0, "all done", true);
}

int wait_for_quit() {
  if (path_exists("first_run_done")) quirn_finish(3);
  double until = now_seconds() + kDeadline;
  while (!quirn_status().quit_request) {
    if (now_seconds() > until) quirn_finish(14);
    sleep_seconds(0.1);
  }
  FILE* f = fopen("first_run_done", "w");
  if (f) fclose(f);
  quirn_request_temporary_exit(1, "quit seen", false);
  return 15;
}

}  // namespace

int main(int argc, char** argv) {
  RUNTIME_OPTIONS options{};
  options.main_program = 1;
  options.check_heartbeat = 1;
  options.handle_process_control = 1;
  if (int rc = quirn_runtime_init(options)) return 20 + (rc < 0 ? -rc % 10 : rc % 10);
  const char* mode = argc > 1 ? argv[1] : "report";
  if (strcmp(mode, "quit") == 0) return wait_for_quit();
  return report();
}
