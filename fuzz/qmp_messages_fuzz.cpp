// QEMU's side of a QMP conversation as any bytes: the greeting, replies and
// events come from the input through a socket pair, while the client does
// its handshake, a command and a read of the events, and every event and
// reply value is walked. Then the same bytes as one JSON text.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "vm/qemu/json.h"
#include "vm/qemu/qmp.h"

namespace {

size_t walk(const JSON_VALUE& v, int depth) {
  size_t n = 1 + v.text.size();
  for (const JSON_VALUE& item : v.items) n += walk(item, depth + 1);
  for (const auto& m : v.members) n += m.first.size() + walk(m.second, depth + 1);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  JSON_VALUE v;
  if (parse_json(text, v) == 0) {
    walk(v, 0);
    (void)v["return"]["status"].string_or("");
    (void)json_quote(v.text);
  }

  // Small enough for the socket's buffer: written whole before the client reads.
  if (size > 65536) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  if (size > 0 && write(pair[1], data, size) != ssize_t(size)) {
    close(pair[0]);
    close(pair[1]);
    return 0;
  }
  shutdown(pair[1], SHUT_WR);
  QMP_SOCKET socket;
  qmp_socket_adopt(socket, pair[0]);
  QMP_CLIENT qmp(socket);
  if (qmp.handshake(0) == 0) {
    bool running;
    std::string status, output, error;
    qmp_query_status(qmp, running, status, 0);
    qmp_monitor_command(qmp, "info status", 0, output, error);
    qmp.read_events(0);
  }
  QMP_EVENT e;
  while (qmp.take_event(e)) walk(e.data, 0);
  close(pair[1]);
  return 0;
}
