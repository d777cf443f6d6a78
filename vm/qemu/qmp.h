// The QMP protocol over a kept-open QMP_SOCKET: the greeting, capability
// negotiation, one command at a time with an id of its own and its reply,
// and the events QEMU sends unasked, queued in arrival order for the caller
// to take. Replies to earlier commands given up at their deadline are
// dropped when they come late. A message longer than qmp_message_limit ends
// the connection (the socket is closed), as a peer that speaks no QMP.
#ifndef VMC_VM_QEMU_QMP_H
#define VMC_VM_QEMU_QMP_H

#include <deque>
#include <string>

#include "vm/qemu/json.h"
#include "vm/qemu/qmp_socket.h"

const size_t qmp_message_limit = 4 * 1024 * 1024;

// The events the supervisor acts on; every other name is OTHER.
enum class QMP_EVENT_KIND { OTHER, STOP, RESUME, SHUTDOWN, GUEST_PANICKED };

struct QMP_EVENT {
  QMP_EVENT_KIND kind = QMP_EVENT_KIND::OTHER;
  std::string name;
  double time = 0;     // QEMU's time stamp, seconds since the epoch
  JSON_VALUE data;     // absent when the event has none
  // SHUTDOWN: whether the guest asked for it, and QEMU's reason
  // ("guest-shutdown", "host-qmp-quit", "host-signal", ...).
  bool guest = false;
  std::string reason;
  // GUEST_PANICKED: what QEMU did ("pause", "poweroff", "run").
  std::string action;
};

struct QMP_REPLY {
  bool ok = false;          // "return" came; else "error"
  JSON_VALUE value;         // the return value
  std::string error_class;  // e.g. "GenericError", "CommandNotFound"
  std::string error_text;   // QEMU's description
};

class QMP_CLIENT {
 public:
  explicit QMP_CLIENT(QMP_SOCKET& socket) : socket_(socket) {}

  // Reads QEMU's greeting and enters command mode (qmp_capabilities), all
  // within timeout seconds. 0; -182; -102/-103 for a closed socket; -126 for
  // a greeting or an answer that is no QMP.
  int handshake(double timeout);

  // Sends {"execute": command, "arguments": arguments_json, "id": N} and
  // waits at most timeout seconds for its reply; events that come meanwhile
  // are queued. arguments_json is an object's JSON text, or empty for none.
  // 0 with reply filled (reply.ok false for QEMU's refusal); -182; -102/-103
  // for a closed socket; -126 for a message that is no QMP.
  // pass_fd 0 or above goes along with the command (getfd).
  int execute(const std::string& command, const std::string& arguments_json, QMP_REPLY& reply,
              double timeout, int pass_fd = -1);

  // Reads what has come within timeout seconds (0: only what is there) and
  // queues its events. 0 (also when nothing came); -102 for a closed socket;
  // -126 for a message that is no QMP. Events read before the close or the
  // bad message stay queued: QEMU closes right after its last SHUTDOWN.
  int read_events(double timeout);

  // The oldest queued event; false when none is queued.
  bool take_event(QMP_EVENT& event);
  size_t queued_events() const { return events_.size(); }

  const JSON_VALUE& greeting() const { return greeting_; }
  // QEMU's version from the greeting, e.g. 7, 2, 22 (0 before the handshake).
  int major = 0, minor = 0, micro = 0;

 private:
  // Takes one whole message off the front of the buffer: 1 when taken, 0
  // when none is whole yet, -126 when it is no JSON object.
  int next_message(JSON_VALUE& message);
  // Handles one message that is no reply: queues an event; -126 for others.
  int take_unasked(const JSON_VALUE& message);
  int receive(double deadline);

  QMP_SOCKET& socket_;
  std::string buffer_;
  std::deque<QMP_EVENT> events_;
  JSON_VALUE greeting_;
  long long next_id_ = 1;
};

// The event's kind by its name.
QMP_EVENT_KIND qmp_event_kind(const std::string& name);

// query-status: QEMU's run state ("running", "paused", "shutdown",
// "guest-panicked", "inmigrate", "postmigrate", "save-vm", ...). 0 with
// running and status set; -126 when the reply holds no status; else as
// execute, and QEMU's refusal as -243 ("invalid state").
int qmp_query_status(QMP_CLIENT& qmp, bool& running, std::string& status, double timeout);

// A command whose reply carries nothing (stop, cont, quit, ...): 0 when QEMU
// did it; -243 with its text in error when it refused; else as execute.
int qmp_simple_command(QMP_CLIENT& qmp, const std::string& command, double timeout,
                       std::string& error);

// A monitor command line through human-monitor-command (savevm NAME,
// loadvm NAME, delvm NAME, info snapshots): 0 with the monitor's output;
// -243 when QEMU refused the command, or when the output is an error (a
// line beginning with "Error:"), error holding the text; else as execute.
int qmp_monitor_command(QMP_CLIENT& qmp, const std::string& line, double timeout,
                        std::string& output, std::string& error);

// Saves the VM's whole state into the file open for writing at fd, as QEMU
// migrates: the descriptor is handed over (getfd), the bandwidth cap raised
// from QEMU's 32 MiB/s, and the migration followed (query-migrate every
// 10 ms of the clock seam) until it completes, all within timeout seconds.
// The VM is then paused ("postmigrate"), to be quit; a QEMU started with
// -incoming on the file resumes it. 0; -243 with QEMU's words in error when
// it refused or the migration failed; -182; else as execute.
int qmp_save_state_to_fd(QMP_CLIENT& qmp, int fd, double timeout, std::string& error);

#endif
