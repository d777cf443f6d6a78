#include "jobfiles/vbox_checkpoint.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lib/log_line.h"
#include "lib/fs.h"
#include "lib/text.h"
#include "lib/xml.h"

namespace {

// Creates path with the port when it does not exist yet; an existing file is
// never rewritten. A failed write leaves no file, so the next write tries
// again.
void write_port_file(const char* path, const char* format, int port) {
  int rc = create_file_whole(path, formatted_text(format, port));
  if (rc) log_line("VBOX_CHECKPOINT::write(): can't write %s (%d)", path, rc);
}

}  // namespace

double checkpoint_time(double seconds) {
  if (std::isnan(seconds)) return 0;
  return std::clamp(seconds, -checkpoint_time_limit, checkpoint_time_limit);
}

int VBOX_CHECKPOINT::parse(const std::string& dir, READER_SINK& sink) {
  FILE* f = open_file_retrying(path_in(dir, VBOX_CHECKPOINT_FILENAME).c_str(), "r");
  if (!f) return -108;
  TEXT_STREAM stream;
  stream.attach_file(f);
  XML_READER xp(&stream);
  if (!xp.open_document("vbox_checkpoint")) {
    fclose(f);
    return -112;
  }
  // A time that can't be read (too long for the reader, say) makes the file
  // unreadable rather than a time of 0: the caller then resumes the VM's
  // snapshot instead of starting the guest afresh.
  bool unreadable_time = false;
  while (!xp.next_tag()) {
    if (xp.got_tag) {
      if (xp.tag_is("/vbox_checkpoint")) {
        fclose(f);
        elapsed_time = checkpoint_time(elapsed_time);
        cpu_time = checkpoint_time(cpu_time);
        return unreadable_time ? -112 : 0;
      }
      if (xp.read_double("elapsed_time", elapsed_time)) continue;
      if (xp.read_double("cpu_time", cpu_time)) continue;
      if (xp.read_int("webapi_port", webapi_port)) continue;
      if (xp.read_int("remote_desktop_port", remote_desktop_port)) continue;
      if (xp.tag_is("elapsed_time") || xp.tag_is("cpu_time")) unreadable_time = true;
    }
    sink.message(STAMP_LOG_LINE, std::string("VBOX_CHECKPOINT::parse(): unexpected text ") + xp.tag_text);
  }
  fclose(f);
  return -112;
}

int VBOX_CHECKPOINT::write() {
  // Held as it is written, so that the record and the file agree.
  elapsed_time = checkpoint_time(elapsed_time);
  cpu_time = checkpoint_time(cpu_time);
  // A crash or a full disk at any moment leaves one whole checkpoint or the
  // other.
  int result = write_file_whole(VBOX_CHECKPOINT_FILENAME,
                                formatted_text("<vbox_checkpoint>\n"
                                               "    <elapsed_time>%f</elapsed_time>\n"
                                               "    <cpu_time>%f</cpu_time>\n"
                                               "    <webapi_port>%d</webapi_port>\n"
                                               "    <remote_desktop_port>%d</remote_desktop_port>\n"
                                               "</vbox_checkpoint>\n",
                                               elapsed_time, cpu_time, webapi_port, remote_desktop_port));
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
