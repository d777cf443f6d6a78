// The supervisor's one door to the client runtime: the quirn_* calls that
// start-up, the loop and the guest exchange make, behind an interface so that
// their logic runs in tests against a recording fake. quirn_runtime_port()
// is the real runtime. Endings are not here: they are ENDING values
// (supervisor/ending.h) that main carries out.
#ifndef VMC_SUPERVISOR_RUNTIME_PORT_H
#define VMC_SUPERVISOR_RUNTIME_PORT_H

#include "runtime/init_data.h"
#include "runtime/timer.h"

class RUNTIME_PORT {
 public:
  virtual ~RUNTIME_PORT() = default;
  // The flags the timer thread sets; read without a lock, one writer each.
  virtual QUIRN_STATUS& status() = 0;
  virtual bool standalone_mode() = 0;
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
};

RUNTIME_PORT& quirn_runtime_port();

#endif
