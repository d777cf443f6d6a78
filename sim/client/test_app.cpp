// A tiny job application on the runtime, for slotrun's end-to-end tests.
//   report: reports status, sends a trickle, announces a URL, asks for an
//           upload, waits for its status, then finishes with a message.
//   quit:   waits for the client's quit and exits temporarily (1 s); a later
//           run in the same slot finishes at once with status 3.
//   flags:  waits until it has seen the network suspended, a suspend, a
//           reread of the init data, a trickle-down file and a quit, writing
//           each to "observed.txt", then finishes with status 0.
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/fs.h"
#include "lib/proc.h"
#include "runtime/app_runtime.h"
#include "runtime/init_data.h"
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

void note(const char* text) {
  FILE* f = fopen("observed.txt", "a");
  if (!f) quirn_finish(16);
  fprintf(f, "%s\n", text);
  fclose(f);
}

int watch_flags() {
  QUIRN_STATUS& st = quirn_status();
  bool network = false, suspend = false, reread = false, trickle_down = false;
  double until = now_seconds() + kDeadline;
  while (!(network && suspend && reread && trickle_down && st.quit_request)) {
    if (now_seconds() > until) quirn_finish(17);
    if (!network && st.network_suspended) {
      network = true;
      note("network suspended");
    }
    if (!suspend && st.suspended) {
      suspend = true;
      note("suspended");
    }
    if (!reread && st.reread_app_info) {
      reread = true;
      st.reread_app_info = 0;
      quirn_read_init_data_file();
      char line[300];
      snprintf(line, sizeof line, "reread wu_name %s", quirn_init_data().wu_name);
      note(line);
    }
    char name[256];
    if (!trickle_down && quirn_receive_trickle_down(name, sizeof name)) {
      trickle_down = true;
      std::string text = "trickle down ";
      note((text + name).c_str());
    }
    sleep_seconds(0.05);
  }
  note("quit");
  quirn_finish(0);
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
  if (strcmp(mode, "flags") == 0) return watch_flags();
  return report();
}
