// The state that survives a restart of the job: elapsed and CPU time of the
// last snapshot and the host ports given to the VM, in "vbox_checkpoint.xml"
// in the slot directory (read from the directory the caller names, written
// in the working one), and the two port files "vbox_webapi.xml" and
// "vbox_remote_desktop.xml" left for other programs on the host.
//
// The checkpoint is replaced atomically: a crash or a full disk at any moment
// leaves either the previous or the new file, never a torn one. The port
// files are created once, when absent, and never rewritten; a failed creation
// leaves none, so the next write tries again.
#ifndef VMC_JOBFILES_VBOX_CHECKPOINT_H
#define VMC_JOBFILES_VBOX_CHECKPOINT_H

#include <string>

#include "lib/reader_sink.h"

#define VBOX_CHECKPOINT_FILENAME "vbox_checkpoint.xml"
#define VBOX_WEBAPI_FILENAME "vbox_webapi.xml"
#define VBOX_REMOTE_DESKTOP_FILENAME "vbox_remote_desktop.xml"

// The largest time, in seconds, either way, that the file holds: far beyond
// any job (31 million years), and short in "%f" form (23 characters), which
// the reader takes whole; "%f" of a time from 1e248 up would be longer than
// the 255 characters the reader takes.
const double checkpoint_time_limit = 1e15;
// A time as the file holds it: clamped to the limit, 0 for a NaN.
double checkpoint_time(double seconds);

struct VBOX_CHECKPOINT {
  double elapsed_time = 0;
  double cpu_time = 0;
  int webapi_port = 0;          // 0 = none
  int remote_desktop_port = 0;  // 0 = none

  // Reads the checkpoint file of directory dir; what it skips is told to
  // sink. 0 when read to "/vbox_checkpoint"; -108 when it won't open; -112
  // when the root is wrong, the input ends early or a time can't be read.
  // Fields the file does not mention keep their values; times are held as
  // checkpoint_time gives them, so that what is read is written back alike.
  int parse(const std::string& dir, READER_SINK& sink);
  // Replaces the checkpoint file of the working directory and creates the port files that are absent;
  // the times are first made what checkpoint_time gives, so that the file
  // reads back as the record holds it.
  // 0, or the checkpoint file's error (-108 create or rename, -105 write,
  // -217 fsync, -241 close), which leaves the previous file in place; the
  // port files are still tried then.
  int write();
  // Stores the two times and writes.
  int update(double elapsed, double cpu);
};

#endif
