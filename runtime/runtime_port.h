// The program's one door to the client runtime: the quirn_* calls that
// start-up, the loop, the guest exchange and VM control make, behind an
// interface so that their logic runs in tests against a recording fake.
// Whoever constructs VM control hands it the port; quirn_runtime_port() is
// the real runtime. Endings are not here: they are ENDING values
// (supervisor/ending.h) that main carries out.
#ifndef VMC_RUNTIME_RUNTIME_PORT_H
#define VMC_RUNTIME_RUNTIME_PORT_H

#include "runtime/init_data.h"
#include "runtime/timer.h"

// The client is gone or has asked the job to quit, or a signal told vmcarrier
// to stop: the one reading of a stop.
bool stop_requested_by(const QUIRN_STATUS& status);

class RUNTIME_PORT {
 public:
  virtual ~RUNTIME_PORT() = default;
  // The flags the timer thread sets; read without a lock, one writer each.
  virtual QUIRN_STATUS& status() = 0;
  virtual bool standalone_mode() = 0;
  // A copy of the process-wide init data, as last read.
  virtual void copy_init_data(APP_INIT_DATA& copy) = 0;
  // Re-reads "init_data.xml" and copies the process-wide record into copy.
  virtual int reread_init_data(APP_INIT_DATA& copy) = 0;
  virtual int report_status(int other_pid, double cpu_time, double checkpoint_cpu_time,
                            double fraction_done, double bytes_sent, double bytes_received) = 0;
  virtual int write_graphics_status(double cpu_time, double elapsed_time, double fraction_done) = 0;
  virtual bool checkpoint_due() = 0;
  virtual int checkpoint_done() = 0;
  virtual int send_trickle_up(const char* variety, const char* text) = 0;
  virtual int upload_file(const char* name) = 0;
  // True once the client reported how name's upload went, with the status.
  virtual bool upload_file_status(const char* name, int& status) = 0;
  virtual void set_web_graphics_url(const char* url) = 0;
  virtual void set_remote_desktop_addr(const char* addr) = 0;

  // What a command that runs long asks: a stop (stop_requested_by the
  // status), the client's abort, either of them.
  virtual bool stop_requested() { return stop_requested_by(status()); }
  virtual bool abort_requested() { return status().abort_request != 0; }
  virtual bool end_requested() { return stop_requested() || abort_requested(); }
  // Notes the client's quit and abort when first seen (client_request_seen_at);
  // called while a command runs, so that a request that waits behind one is
  // known by when it came.
  virtual void watch_requests();
};

RUNTIME_PORT& quirn_runtime_port();

// When this process first saw the client's quit or abort (now_seconds; 0
// while not seen). The loop looks every second and a running command every
// fraction of one, so it is close to when the request came.
enum class CLIENT_REQUEST { quit, abort };
void note_client_request(CLIENT_REQUEST request, bool present);
double client_request_seen_at(CLIENT_REQUEST request);
// As before any was seen.
void forget_client_requests();

#endif
