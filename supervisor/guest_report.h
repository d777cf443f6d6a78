// What the guest asks and reports in one iteration, gathered by one look at
// "shared": the heartbeat's time stamp, the completion and temporary-exit
// requests, the progress, the trickles and the intermediate uploads. The
// look logs nothing and changes nothing in "shared"; what it would have
// logged (a refused name, an oversized file) is kept beside what it found,
// for whoever uses that part to log when it does. Only the parts asked for
// are looked at, so that an iteration touches no more files than it needs.
#ifndef VMC_SUPERVISOR_GUEST_REPORT_H
#define VMC_SUPERVISOR_GUEST_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "jobfiles/vbox_job.h"

// The parts of the guest's report an iteration needs.
struct GUEST_LOOK {
  bool heartbeat = false;       // its check is due
  bool completion = false;
  bool temporary_exit = false;
  bool progress = false;        // the job's fraction-done file
  bool transfers = false;       // trickles and intermediate uploads
};

// A guest file whose content is read: first whether it is there (a regular
// file or a directory), then what reading it gave.
struct GUEST_FILE {
  std::string name{};
  bool present = false;
  const char* look_refused = nullptr;  // why the look refused the name, when it did
  int read_result = 0;                 // read_shared_file_string's, when present
  const char* read_refused = nullptr;
  long long size = 0;                  // of a file over its limit
  std::string text{};
};

// A trigger file as read: line 1 (exit code or delay), line 2 the notice
// flag, the rest the message; a missing line leaves 0, false or empty.
struct GUEST_TRIGGER {
  GUEST_FILE file;
  int first = 0;
  bool notice = false;
  std::string message;
};

struct GUEST_HEARTBEAT {
  bool looked = false;
  bool present = false;
  const char* refused = nullptr;
  int64_t mtime = 0;
};

struct GUEST_PROGRESS {
  bool looked = false;
  bool read = false;            // the file could be opened
  const char* refused = nullptr;
  double fraction = 0;          // clamped to 0..1
};

// An intermediate upload the job still follows (neither given up nor done).
struct GUEST_UPLOAD {
  size_t index = 0;             // in the job's list
  bool present = false;
  const char* refused = nullptr;
};

struct GUEST_REPORT {
  GUEST_HEARTBEAT heartbeat;
  GUEST_TRIGGER completion;
  GUEST_TRIGGER temporary_exit;
  GUEST_PROGRESS progress;
  std::vector<GUEST_FILE> trickles;  // every name of the job's list, in order
  std::vector<GUEST_UPLOAD> uploads;
};

// What a trickle message, a trigger file and the progress file's tail may
// hold.
extern const size_t trickle_limit;
extern const size_t trigger_file_limit;
extern const size_t fraction_done_tail;

// The parts of look, for job.
GUEST_REPORT look_at_guest(const VBOX_JOB& job, const GUEST_LOOK& look);

// Reading one part: a trigger file, the progress file.
GUEST_TRIGGER read_guest_trigger(const std::string& name);
GUEST_PROGRESS read_guest_progress(const std::string& name);

// The line that says a file is over its limit.
std::string oversized_line(const GUEST_FILE& f, size_t limit);
// Logs what reading f would have logged, in the order it would have.
void note_guest_file_read(const GUEST_FILE& f, size_t limit);

#endif
