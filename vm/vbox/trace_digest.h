// The short form of "vbox_trace.txt" that a failure report copies into the
// log: every command that failed (the latest trace_digest_failed of them)
// and the last trace_digest_last commands, in the order they ran, one line
// each with its time, result and command, and for a failure the first line
// of its output that says why. The whole trace stays in the file.
#ifndef VMC_VM_VBOX_TRACE_DIGEST_H
#define VMC_VM_VBOX_TRACE_DIGEST_H

#include <cstddef>
#include <string>

extern const size_t trace_digest_failed;
extern const size_t trace_digest_last;

// The digest of a trace given whole; "" for an empty one.
std::string trace_digest(const std::string& trace);
// The digest of the trace file at path, read line by line; "" when it can't
// be opened.
std::string trace_digest_of_file(const char* path);

#endif
