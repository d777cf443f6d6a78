// The codes of the error table that the program decides on, by name (their
// values are the table's; error_text in lib/text.h gives their messages),
// and the final statuses a job ends with besides the guest's own.
#ifndef VMC_LIB_STATUS_CODES_H
#define VMC_LIB_STATUS_CODES_H

const int err_read = -102;          // "read() failed"
const int err_fwrite = -105;        // "fwrite() failed"
const int err_fopen = -108;         // "fopen() failed"
const int err_xml_syntax = -112;    // "unexpected XML tag or syntax"
const int err_file_too_big = -131;  // "file size too big"
const int err_exec = -148;          // "exec() failed"
const int err_not_exited = -149;    // "process didn't exit"
const int err_not_found = -161;     // "not found"
const int err_invalid_param = -178; // "invalid parameter"
const int err_timeout = -182;       // "timeout"

// A job that failed: aborted, its heartbeat or polls lost, or shut down early.
const int status_job_failed = 194;
// The job's duration was used up before it started (an exit status only).
const int status_duration_used = 197;
// The guest said it has too little memory to finish.
const int status_guest_out_of_memory = 205;
// A start the host's hardware acceleration can't carry.
const int status_no_acceleration = err_exec;

#endif
