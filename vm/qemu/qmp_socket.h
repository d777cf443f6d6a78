// The OS side of a QMP connection: a unix stream socket to QEMU's monitor,
// connected within a deadline, kept open, never blocking the caller beyond
// the time it gives. Waits are poll(2) on the socket; the connection's
// retries sleep through the clock seam.
#ifndef VMC_VM_QEMU_QMP_SOCKET_H
#define VMC_VM_QEMU_QMP_SOCKET_H

#include <string>

struct QMP_SOCKET {
  int fd = -1;          // non-blocking, close-on-exec; -1 when not connected
  bool closed = false;  // the other end has closed (QEMU has ended)

  QMP_SOCKET() = default;
  QMP_SOCKET(const QMP_SOCKET&) = delete;
  QMP_SOCKET& operator=(const QMP_SOCKET&) = delete;
  ~QMP_SOCKET();
};

// Connects to the socket at path, trying again every 10 ms while it does not
// exist yet or nobody listens on it (QEMU still starting), until timeout
// seconds have passed. 0; -182 ("timeout"); -178 for a path too long for a
// socket address; -153 or -107 for other failures of socket() or connect().
int qmp_socket_connect(QMP_SOCKET& s, const std::string& path, double timeout);

// Takes an already connected descriptor (made non-blocking here).
void qmp_socket_adopt(QMP_SOCKET& s, int fd);

void qmp_socket_close(QMP_SOCKET& s);

// Sends all of text within timeout seconds; with pass_fd 0 or above, that
// descriptor goes along with its first byte (SCM_RIGHTS), as QMP's getfd
// wants it. 0; -182; -103 when the socket fails or the other end is gone
// (closed is then set).
int qmp_socket_send(QMP_SOCKET& s, const std::string& text, double timeout, int pass_fd = -1);

// Waits at most timeout seconds (0: not at all) for bytes, then appends what
// is there, at most max_bytes. 0 when bytes were appended; -182 when none came
// in time; -102 at the other end's close (closed set) or on a read error.
int qmp_socket_receive(QMP_SOCKET& s, std::string& buffer, double timeout, size_t max_bytes = 65536);

#endif
