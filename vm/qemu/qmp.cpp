/*
 * Speaks QEMU's JSON monitor protocol over a socket, one message per line. Bytes gather in
 * buffer_, next_message cuts them into parsed objects, and both execute and read_events pull from
 * there, queueing events in events_ until take_event hands them out. The handshake has to come
 * first, since QEMU takes no other command before qmp_capabilities. The free functions build on
 * execute; they return 0 on success, -243 when QEMU itself refuses or fails a command, and pass on
 * other codes for trouble in the exchange.
 */
#include "vm/qemu/qmp.h"

#include <cstring>

#include "lib/proc.h"
#include "lib/text.h"

// Matching is exact and case-sensitive; a name not listed becomes OTHER, and take_unasked still
// queues such an event with its name kept.
QMP_EVENT_KIND qmp_event_kind(const std::string& name) {
  if (name == "STOP") return QMP_EVENT_KIND::STOP;
  if (name == "RESUME") return QMP_EVENT_KIND::RESUME;
  if (name == "SHUTDOWN") return QMP_EVENT_KIND::SHUTDOWN;
  if (name == "GUEST_PANICKED") return QMP_EVENT_KIND::GUEST_PANICKED;
  return QMP_EVENT_KIND::OTHER;
}

// Takes a point in time, not a span, so callers can loop on it without stretching their total
// wait. A deadline already past becomes a wait of 0, never a negative one.
int QMP_CLIENT::receive(double deadline) {
  double left = deadline - monotonic_seconds();
  int r = qmp_socket_receive(socket_, buffer_, left > 0 ? left : 0);
  return r;
}

// Returns 1 with a message, 0 when buffer_ holds no complete line yet, and -126 for input that
// breaks the protocol. It never reads the socket, so on 0 the caller has to call receive and try
// again.
int QMP_CLIENT::next_message(JSON_VALUE& message) {
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end == std::string::npos) {
      // Without a newline there is no boundary to pick up from, so an oversized tail is dropped
      // and the connection closed. This also bounds how far buffer_ can grow.
      if (buffer_.size() > qmp_message_limit) {
        buffer_.clear();
        qmp_socket_close(socket_);
        return -126;
      }
      return 0;
    }
    std::string line = buffer_.substr(0, end);
    // The line leaves the buffer before it is parsed, so a bad one isn't met again on the next
    // call. Bytes after the newline, perhaps the start of another message, stay for later.
    buffer_.erase(0, end + 1);
    trim_whitespace(line);
    if (line.empty()) continue;
    if (line.size() > qmp_message_limit || parse_json(line, message) != 0 || !message.is_object())
      return -126;
    return 1;
  }
}

// Turns an event message into a QMP_EVENT at the end of the queue, so events come out in order of
// arrival. A missing timestamp or data field falls back to 0, false or empty; only a missing or
// non-string event name is an error.
int QMP_CLIENT::take_unasked(const JSON_VALUE& message) {
  const JSON_VALUE& name = message["event"];
  if (!name.is_string()) return -126;
  QMP_EVENT e;
  e.name = name.text;
  e.kind = qmp_event_kind(e.name);
  const JSON_VALUE& stamp = message["timestamp"];
  // Seconds and microseconds become one number: 100 and 250000 give 100.25.
  e.time = stamp["seconds"].number_or(0) + stamp["microseconds"].number_or(0) / 1e6;
  e.data = message["data"];
  e.guest = e.data["guest"].bool_or(false);
  e.reason = e.data["reason"].string_or("");
  e.action = e.data["action"].string_or("");
  events_.push_back(std::move(e));
  return 0;
}

// One deadline covers both the wait for the greeting and the qmp_capabilities exchange. The first
// message has to be the greeting: an object without a QMP member ends the handshake with -126.
int QMP_CLIENT::handshake(double timeout) {
  double deadline = monotonic_seconds() + timeout;
  JSON_VALUE message;
  for (;;) {
    int r = next_message(message);
    if (r < 0) return r;
    if (r == 1) break;
    r = receive(deadline);
    if (r != 0) return r;
  }
  const JSON_VALUE& qmp = message["QMP"];
  if (!qmp.is_object()) return -126;
  greeting_ = message;
  const JSON_VALUE& version = qmp["version"]["qemu"];
  major = clamp_to_int(version["major"].number_or(0));
  minor = clamp_to_int(version["minor"].number_or(0));
  micro = clamp_to_int(version["micro"].number_or(0));
  QMP_REPLY reply;
  double left = deadline - monotonic_seconds();
  int r = execute("qmp_capabilities", "", reply, left > 0 ? left : 0);
  if (r != 0) return r;
  return reply.ok ? 0 : -126;
}

// Sends one command and waits for its own reply, queueing events that arrive in between. A return
// of 0 means only that QEMU answered; whether the command worked is in reply.ok. arguments_json is
// put into the message unquoted, so it must already be valid JSON.
int QMP_CLIENT::execute(const std::string& command, const std::string& arguments_json,
                        QMP_REPLY& reply, double timeout, int pass_fd) {
  reply = QMP_REPLY();
  double deadline = monotonic_seconds() + timeout;
  // Each command gets a new id, which is how a reply that arrives after its command timed out is
  // told apart. If command 5 was given up and 6 is waiting, a reply with id 5 is skipped and the
  // loop reads on.
  long long id = next_id_++;
  std::string id_text = std::to_string(id);
  std::string text = "{\"execute\": " + json_quote(command);
  if (!arguments_json.empty()) text += ", \"arguments\": " + arguments_json;
  text += ", \"id\": " + id_text + "}\n";
  double left = deadline - monotonic_seconds();
  int r = qmp_socket_send(socket_, text, left > 0 ? left : 0, pass_fd);
  if (r != 0) return r;
  JSON_VALUE message;
  for (;;) {
    r = next_message(message);
    if (r < 0) return r;
    if (r == 0) {
      r = receive(deadline);
      if (r != 0) return r;
      continue;
    }
    if (message["event"].present()) {
      if (take_unasked(message) != 0) return -126;
      continue;
    }
    const JSON_VALUE& returned = message["return"];
    const JSON_VALUE& error = message["error"];
    if (!returned.present() && !error.is_object()) return -126;
    // A reply without an id answers a command QEMU could not read: ours.
    const JSON_VALUE& reply_id = message["id"];
    if (reply_id.present() && !(reply_id.kind == JSON_VALUE::NUMBER && reply_id.text == id_text))
      continue;  // a late reply to a command given up
    reply.ok = returned.present();
    reply.value = returned;
    reply.error_class = error["class"].string_or("");
    reply.error_text = error["desc"].string_or("");
    return 0;
  }
}

// Gathers events into the queue, waiting up to timeout only if none is queued yet. It returns 0
// whether or not any came; take_event shows which.
int QMP_CLIENT::read_events(double timeout) {
  double deadline = monotonic_seconds() + timeout;
  bool waited = false;
  JSON_VALUE message;
  for (;;) {
    int r = next_message(message);
    if (r < 0) return r;
    if (r == 1) {
      // Nothing but events comes unasked; a late reply is dropped.
      if (message["event"].present()) {
        if (take_unasked(message) != 0) return -126;
      } else if (!message["return"].present() && !message["error"].present()) {
        return -126;
      }
      continue;
    }
    // Once something has come, only what is there already is taken.
    r = receive(waited || !events_.empty() ? monotonic_seconds() : deadline);
    waited = true;
    // Running out of time is the normal way out of this loop, so it is not passed on as an error.
    if (r == -182) return 0;
    if (r != 0) return r;
  }
}

// Hands out the oldest queued event; on false, event is left as it was.
bool QMP_CLIENT::take_event(QMP_EVENT& event) {
  if (events_.empty()) return false;
  event = std::move(events_.front());
  events_.pop_front();
  return true;
}

// status and running are written only on success. A reply without a status string gives -126,
// while a missing running flag reads as false.
int qmp_query_status(QMP_CLIENT& qmp, bool& running, std::string& status, double timeout) {
  QMP_REPLY reply;
  int r = qmp.execute("query-status", "", reply, timeout);
  if (r != 0) return r;
  if (!reply.ok) return -243;
  const JSON_VALUE& s = reply.value["status"];
  if (!s.is_string()) return -126;
  status = s.text;
  running = reply.value["running"].bool_or(false);
  return 0;
}

int qmp_simple_command(QMP_CLIENT& qmp, const std::string& command, double timeout,
                       std::string& error) {
  error.clear();
  QMP_REPLY reply;
  int r = qmp.execute(command, "", reply, timeout);
  if (r != 0) return r;
  if (!reply.ok) {
    error = reply.error_text;
    return -243;
  }
  return 0;
}

// Runs a line of the human monitor through QMP. A failure can show in two ways: as a QMP error, or
// as a successful reply whose text has a line starting with "Error:". In the second case output
// keeps the whole text and error gets that line.
int qmp_monitor_command(QMP_CLIENT& qmp, const std::string& line, double timeout,
                        std::string& output, std::string& error) {
  output.clear();
  error.clear();
  QMP_REPLY reply;
  int r = qmp.execute("human-monitor-command", "{\"command-line\": " + json_quote(line) + "}",
                      reply, timeout);
  if (r != 0) return r;
  if (!reply.ok) {
    error = reply.error_text;
    return -243;
  }
  output = reply.value.string_or("");
  // The monitor reports a failed command in its output.
  for (size_t at = 0; at < output.size();) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    if (output.compare(at, 6, "Error:") == 0) {
      error = output.substr(at, end - at);
      trim_whitespace(error);
      return -243;
    }
    at = end + 1;
  }
  return 0;
}

// Writes the VM's state into fd by a migration and returns once QEMU reports it completed. The
// timeout covers the setup steps and the polling together.
int qmp_save_state_to_fd(QMP_CLIENT& qmp, int fd, double timeout, std::string& error) {
  error.clear();
  double deadline = monotonic_seconds() + timeout;
  auto left = [deadline] {
    double l = deadline - monotonic_seconds();
    return l > 0 ? l : 0;
  };
  struct STEP {
    const char* command;
    const char* arguments;
    // getfd has to come first: it passes the descriptor along with the message and gives it the
    // name that the migrate URI refers to. Steps with -1 pass none.
    int fd;
  } steps[] = {
      {"getfd", "{\"fdname\": \"vmc-state\"}", fd},
      // 10 GiB/s: no cap a disk could reach.
      {"migrate-set-parameters", "{\"max-bandwidth\": 10737418240}", -1},
      {"migrate", "{\"uri\": \"fd:vmc-state\"}", -1},
  };
  for (const STEP& step : steps) {
    QMP_REPLY reply;
    int r = qmp.execute(step.command, step.arguments, reply, left(), step.fd);
    if (r != 0) return r;
    if (!reply.ok) {
      error = reply.error_text;
      return -243;
    }
  }
  // The reply to migrate says only that the migration began, so its end is found by polling. Any
  // status other than completed, failed or cancelled counts as still under way.
  for (;;) {
    QMP_REPLY reply;
    int r = qmp.execute("query-migrate", "", reply, left());
    if (r != 0) return r;
    if (!reply.ok) {
      error = reply.error_text;
      return -243;
    }
    const std::string& status = reply.value["status"].string_or("");
    if (status == "completed") return 0;
    if (status == "failed" || status == "cancelled") {
      // Where QEMU gives no description, the status stands in, as in "migration cancelled".
      error = reply.value["error-desc"].string_or("migration " + status);
      return -243;
    }
    if (left() <= 0) return -182;
    sleep_seconds(0.02);  // ends 10 ms early: a 10 ms pause
  }
}
