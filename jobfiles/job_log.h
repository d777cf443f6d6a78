// The log line of the job and state files: "%Y-%m-%d %H:%M:%S (pid): ", the
// message and a line end on standard error, in one write so that lines stay
// whole. The same form as the VM control's log line, which these files sit
// below.
#ifndef VMC_JOBFILES_JOB_LOG_H
#define VMC_JOBFILES_JOB_LOG_H

void job_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
