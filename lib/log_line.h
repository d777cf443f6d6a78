// The log line of the supervisor, the VM control and the job files: the local
// time as "%Y-%m-%d %H:%M:%S", " (" process id "): ", the message and a line
// end, written to standard error in one piece so that lines stay whole when
// the file is shared.
#ifndef VMC_LIB_LOG_LINE_H
#define VMC_LIB_LOG_LINE_H

#include <string>

// Texts from outside must be passed with every "%" doubled (escape_percent).
// A null format writes nothing.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string escape_percent(const std::string& text);
// The header alone: local time of now_seconds and the process id.
std::string log_header();

#endif
