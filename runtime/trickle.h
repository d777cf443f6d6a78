// Payloads between the application and the client while the job runs:
// trickle-up messages ("trickle_up.xml"), intermediate upload requests
// ("quirn_ufr_" files) and their outcomes ("quirn_ufs_" files), and
// trickle-down files. The operations write the files; the timer thread sends
// the notices and reads the status files when the client says so.
#ifndef VMC_RUNTIME_TRICKLE_H
#define VMC_RUNTIME_TRICKLE_H

#include <cstddef>
#include <string>

#define TRICKLE_UP_FILE "trickle_up.xml"
#define UPLOAD_REQUEST_PREFIX "quirn_ufr_"
#define UPLOAD_STATUS_PREFIX "quirn_ufs_"

// Replaces "trickle_up.xml" with "<variety>%s</variety>\n" and the text, and
// queues the notice. 0, -108 (can't create) or -103 (not written whole); on
// failure the file queued before, if any, stays as it was, and errno tells
// why (ENOSPC, EROFS, ...).
int quirn_send_trickle_up(const char* variety, const char* text);
// Creates the empty request file "quirn_ufr_" + name and queues the notice.
// 0 or -108.
int quirn_upload_file(const char* name);
// The first status the client reported for name, or -161 when none yet.
int quirn_upload_file_status(const char* name);
// True once the client reported a status for name, with the first one: a
// client may itself report -161, which the call above can't tell from none.
bool quirn_upload_file_status_received(const char* name, int& status);
// The name of a trickle-down file in the working directory, when the client
// has announced one since the last scan that found none.
bool quirn_receive_trickle_down(char* buf, int size);

// Appends one (name, status) entry per readable "quirn_ufs_" file of the
// working directory. Run by the timer thread on "<upload_file_status/>".
void read_upload_status_files();
// Parses a status file's first line: true with the status, or false.
bool parse_upload_status_line(const char* line, int& status);

#endif
