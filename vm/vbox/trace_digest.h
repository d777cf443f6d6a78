// The short form of "vbox_trace.txt" that a failure report copies into the
// log: every command that failed (the latest trace_digest_failed of them)
// and the last trace_digest_last commands, in the order they ran, one line
// each with its time, result and command, and for a failure the first line
// of its output that says why. A command that this process ran is shown
// with its start and its duration; one of an earlier run only with the time
// its entry was written, its end. The whole trace stays in the file.
#ifndef VMC_VM_VBOX_TRACE_DIGEST_H
#define VMC_VM_VBOX_TRACE_DIGEST_H

#include <cstddef>
#include <string>
#include <vector>

extern const size_t trace_digest_failed;
extern const size_t trace_digest_last;

// When one entry's command ran, known only to the process that ran it: the
// entry's header line and command line as written, the wall-clock start
// (now_seconds) and the seconds it took.
struct TRACE_TIMING {
  std::string header, command;
  double start = 0;
  double seconds = 0;
};

// The timings of this process's entries, in the order they were written;
// forgotten when the file starts afresh. Bounded: the oldest go first.
void note_trace_timing(const TRACE_TIMING& timing);
void forget_trace_timings();

// The digest of a trace given whole, with the timings of its entries that
// are known; "" for an empty trace.
std::string trace_digest(const std::string& trace, const std::vector<TRACE_TIMING>& timings = {});
// The digest of the trace file at path, read line by line, with this
// process's timings; "" when it can't be opened.
std::string trace_digest_of_file(const char* path);

#endif
