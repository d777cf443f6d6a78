/*
 * Opens, feeds and drains a unix stream socket under deadlines. Connecting makes a new descriptor
 * for each attempt and hands the one that succeeds to the adopting function, which makes it
 * non-blocking; sending and receiving then try the system call first and poll only when it would
 * block. A deadline is an absolute time fixed once on entry, so retries and partial sends share
 * one budget. The closed flag makes later calls fail at once until the socket is closed or
 * connected anew.
 */
#include "vm/qemu/qmp_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "lib/proc.h"

namespace {

// Rounds up, so that 0.0004 s becomes 1 ms and not a zero wait that would spin until the deadline.
// The negated test also turns NaN into 0, and the cap keeps the conversion within int.
int poll_milliseconds(double seconds) {
  if (!(seconds > 0)) return 0;
  double ms = std::ceil(seconds * 1000);
  return ms > 3600000 ? 3600000 : int(ms);
}

// Waits for events on fd until the deadline of the clock seam; the time is
// read afresh after each interruption. True when they came.
bool wait_for(int fd, short events, double deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, poll_milliseconds(deadline - monotonic_seconds()));
    // A hang-up or error on the socket counts too, not only the events asked for; the caller's
    // next call then reports it.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the call that follows reports it
  }
}

}  // namespace

QMP_SOCKET::~QMP_SOCKET() { qmp_socket_close(*this); }

void qmp_socket_close(QMP_SOCKET& s) {
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  s.closed = false;
}

void qmp_socket_adopt(QMP_SOCKET& s, int fd) {
  // Releases a descriptor held before and clears the closed flag, so one object can be connected
  // again.
  qmp_socket_close(s);
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  s.fd = fd;
}

int qmp_socket_connect(QMP_SOCKET& s, const std::string& path, double timeout) {
  qmp_socket_close(s);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= keeps room for the terminating NUL copied below: with Linux's 108 bytes, 107 characters
  // still fit.
  if (path.empty() || path.size() >= sizeof address.sun_path) return -178;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  double deadline = monotonic_seconds() + timeout;
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -153;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      qmp_socket_adopt(s, fd);
      return 0;
    }
    // Saved first, because close may overwrite errno.
    int error = errno;
    close(fd);
    if (error != ENOENT && error != ECONNREFUSED && error != EINTR && error != EAGAIN) return -107;
    if (monotonic_seconds() >= deadline) return -182;
    sleep_seconds(0.02);  // ends 10 ms early: a 10 ms pause
  }
}

namespace {

// The first bytes with the descriptor, as one message.
ssize_t send_with_fd(int socket, const std::string& text, int fd) {
  iovec io{const_cast<char*>(text.data()), text.size()};
  char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof(int));
  return sendmsg(socket, &m, MSG_NOSIGNAL);
}

}  // namespace

int qmp_socket_send(QMP_SOCKET& s, const std::string& text, double timeout, int pass_fd) {
  if (s.fd < 0 || s.closed) return -103;
  if (text.empty() && pass_fd >= 0) return -178;
  double deadline = monotonic_seconds() + timeout;
  size_t sent = 0;
  while (sent < text.size()) {
    // The descriptor goes only with a send that starts at byte 0; after a partial send the rest
    // follows plainly, so it is not passed twice.
    ssize_t n = sent == 0 && pass_fd >= 0 ? send_with_fd(s.fd, text, pass_fd)
                                          : send(s.fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(s.fd, POLLOUT, deadline)) return -182;
      continue;
    }
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) s.closed = true;
    return -103;
  }
  return 0;
}

int qmp_socket_receive(QMP_SOCKET& s, std::string& buffer, double timeout, size_t max_bytes) {
  if (s.fd < 0 || s.closed) return -102;
  double deadline = monotonic_seconds() + timeout;
  char chunk[16384];
  for (;;) {
    // Asks for at least one byte: recv with a length of 0 returns 0, which would be taken for the
    // peer's close below.
    size_t want = max_bytes == 0 ? 1 : max_bytes < sizeof chunk ? max_bytes : sizeof chunk;
    ssize_t n = recv(s.fd, chunk, want, 0);
    if (n > 0) {
      buffer.append(chunk, size_t(n));
      return 0;
    }
    if (n == 0) {
      s.closed = true;
      return -102;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (errno == ECONNRESET) s.closed = true;
      return -102;
    }
    if (!wait_for(s.fd, POLLIN, deadline)) return -182;
  }
}
