#include "jobfiles/vbox_checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "lib/log_line.h"
#include "lib/fs.h"
#include "lib/xml.h"

namespace {

const char* const temp_name = VBOX_CHECKPOINT_FILENAME ".tmp";

// Creates path with the port when it does not exist yet. O_EXCL (mode "wx")
// closes the window between the test and the creation, so an existing file
// is never rewritten.
void write_port_file(const char* path, const char* format, int port) {
  if (path_exists(path)) return;
  FILE* f = open_file_retrying(path, "wx");
  if (!f) return;
  fprintf(f, format, port);
  fclose(f);
}

// Makes the rename itself durable.
void sync_directory() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

int VBOX_CHECKPOINT::parse() {
  FILE* f = open_file_retrying(VBOX_CHECKPOINT_FILENAME, "r");
  if (!f) return -108;
  TEXT_STREAM stream;
  stream.attach_file(f);
  XML_READER xp(&stream);
  if (!xp.open_document("vbox_checkpoint")) {
    fclose(f);
    return -112;
  }
  while (!xp.next_tag()) {
    if (xp.got_tag) {
      if (xp.tag_is("/vbox_checkpoint")) {
        fclose(f);
        return 0;
      }
      if (xp.read_double("elapsed_time", elapsed_time)) continue;
      if (xp.read_double("cpu_time", cpu_time)) continue;
      if (xp.read_int("webapi_port", webapi_port)) continue;
      if (xp.read_int("remote_desktop_port", remote_desktop_port)) continue;
    }
    log_line("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.tag_text);
  }
  fclose(f);
  return -112;
}

int VBOX_CHECKPOINT::write() {
  // The new state goes to a fresh file beside the old one and replaces it by
  // rename, so a crash at any moment leaves one whole checkpoint or the other.
  int result = 0;
  remove_file(temp_name);
  FILE* f = open_file_retrying(temp_name, "wx");
  if (!f) {
    result = -108;
  } else {
    int n = fprintf(f,
                    "<vbox_checkpoint>\n"
                    "    <elapsed_time>%f</elapsed_time>\n"
                    "    <cpu_time>%f</cpu_time>\n"
                    "    <webapi_port>%d</webapi_port>\n"
                    "    <remote_desktop_port>%d</remote_desktop_port>\n"
                    "</vbox_checkpoint>\n",
                    elapsed_time, cpu_time, webapi_port, remote_desktop_port);
    if (n < 0) {
      result = -105;
    } else if (fflush(f) != 0) {
      result = -216;
    } else if (fsync(fileno(f)) != 0) {
      result = -217;
    }
    if (fclose(f) != 0 && result == 0) result = -241;
    if (result == 0 && rename(temp_name, VBOX_CHECKPOINT_FILENAME) != 0) result = -109;
    if (result == 0) {
      sync_directory();
    } else {
      remove_file(temp_name);
    }
  }
  if (result) log_line("VBOX_CHECKPOINT::write(): can't write %s (%d)", VBOX_CHECKPOINT_FILENAME, result);

  write_port_file(VBOX_WEBAPI_FILENAME, "<webapi>\n  <host_port>%d</host_port>\n</webapi>\n",
                  webapi_port);
  write_port_file(VBOX_REMOTE_DESKTOP_FILENAME,
                  "<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
                  remote_desktop_port);
  return result;
}

int VBOX_CHECKPOINT::update(double elapsed, double cpu) {
  elapsed_time = elapsed;
  cpu_time = cpu;
  return write();
}
