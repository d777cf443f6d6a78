// The program's side of the exchange with the guest: acting on what the guest
// leaves in "shared" (progress, completion and temporary-exit triggers,
// trickles, intermediate uploads; read by supervisor/guest_report.h), sending the init data through the floppy
// channel, and announcing the web application and remote desktop. Nothing
// here ends the job; failures are logged and the caller goes on. Every guest
// file is reached through supervisor/shared_files.h.
#ifndef VMC_SUPERVISOR_GUEST_EXCHANGE_H
#define VMC_SUPERVISOR_GUEST_EXCHANGE_H

#include <string>

#include "jobfiles/vbox_job.h"
#include "runtime/init_data.h"
#include "runtime/runtime_port.h"
#include "supervisor/guest_report.h"
#include "vm/hypervisor.h"

// Progress from the last numeric line within the final 32 bytes, clamped to
// 0..1. False when the file can't be opened.
bool read_fraction_done_file(const VBOX_JOB& job, double& fraction);
// The fraction done to report: elapsed_time over job_duration when the job
// has one, else the progress file's (0.001 while it is missing), else
// fraction as it was; at most 1.
double fraction_done_now(const VBOX_JOB& job, double elapsed_time, double fraction);
// The same from the progress a look at the guest found.
double fraction_done_from(const VBOX_JOB& job, double elapsed_time, double fraction, const GUEST_PROGRESS& progress);
void read_completion_trigger_file(const VBOX_JOB& job, int& exit_code, bool& notice,
                                  std::string& message);
void read_temporary_exit_trigger_file(const VBOX_JOB& job, unsigned int& delay, bool& notice,
                                      std::string& message);

// The six environment lines sent instead of init_data.xml.
std::string init_data_environment_text(const APP_INIT_DATA& aid);
void export_init_data(const APP_INIT_DATA& aid, const VBOX_JOB& job, HYPERVISOR& vm);
void report_web_application(const VBOX_JOB& job, RUNTIME_PORT& runtime);
// The remote desktop on the host's port (0: none).
void report_remote_desktop(int port, RUNTIME_PORT& runtime);
// The trickles the look found. A trickle whose send failed stays in "shared"
// for the next call; one that was sent, or can't be read, is deleted.
void forward_trickle_ups(const GUEST_REPORT& guest, RUNTIME_PORT& runtime);
// Looks at the job's trickles, then forwards them.
void forward_trickle_ups(const VBOX_JOB& job, RUNTIME_PORT& runtime);
// Why the slot directory could not be written, in the volunteer's words,
// from the system error number: full (ENOSPC, EDQUOT) is told apart from
// read-only (EROFS) and not writable (EACCES, EPERM).
const char* slot_write_cause(int err);
// The uploads the look found; job keeps where each one stands.
void forward_intermediate_uploads(const GUEST_REPORT& guest, VBOX_JOB& job, RUNTIME_PORT& runtime);
// Looks at the job's uploads, then forwards them.
void forward_intermediate_uploads(VBOX_JOB& job, RUNTIME_PORT& runtime);
void send_trickle_status_event(double elapsed_time, double trickle_period, double& last_trickle_time,
                               RUNTIME_PORT& runtime);

#endif
