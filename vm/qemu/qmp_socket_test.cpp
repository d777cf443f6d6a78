/*
 * Runs the socket functions against real unix sockets: listeners in a temporary directory for
 * connecting, socket pairs for sending, receiving, closing and passing a descriptor. The deadline
 * cases install a fake clock, so their retries use up its time. In the pair cases the QMP_SOCKET
 * owns pair[0], while the test plays the other end on pair[1] and closes that itself.
 */
#include "vm/qemu/qmp_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "lib/fake_clock.h"
#include "lib/testing/temp_dir.h"

namespace {

int listen_at(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    ADD_FAILURE() << "cannot listen at " << path;
  }
  return fd;
}

TEST(QmpSocket, ConnectsToAListeningSocket) {
  SCOPED_TEMP_DIR dir("vmc_qmp_");
  int listener = listen_at(dir.file("qmp"));
  QMP_SOCKET s;
  // Succeeds before accept is called, because the kernel completes the connection into the
  // listener's backlog.
  ASSERT_EQ(qmp_socket_connect(s, dir.file("qmp"), 5), 0);
  EXPECT_GE(s.fd, 0);
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(write(peer, "hello\n", 6), 6);
  std::string got;
  EXPECT_EQ(qmp_socket_receive(s, got, 5), 0);
  EXPECT_EQ(got, "hello\n");
  close(peer);
  close(listener);
}

TEST(QmpSocket, GivesUpConnectingAtItsDeadline) {
  SCOPED_TEMP_DIR dir("vmc_qmp_");
  SCOPED_FAKE_CLOCK fake;
  QMP_SOCKET s;
  // Nothing at the path: retried every 10 ms of the clock until 2 s passed.
  EXPECT_EQ(qmp_socket_connect(s, dir.file("absent"), 2), -182);
  EXPECT_GE(fake.clock.total_slept(), 1.9);
  EXPECT_LT(s.fd, 0);
  // A socket file nobody listens on any more: retried too.
  int listener = listen_at(dir.file("stale"));
  // Closing the listener leaves its socket file in place, so connecting now fails with
  // ECONNREFUSED instead of ENOENT.
  close(listener);
  EXPECT_EQ(qmp_socket_connect(s, dir.file("stale"), 1), -182);
  // A path no socket address can hold, and a file that is no socket.
  EXPECT_EQ(qmp_socket_connect(s, "/" + std::string(200, 'x'), 1), -178);
  EXPECT_EQ(qmp_socket_connect(s, "", 1), -178);
  write_file(dir.file("plain"), "x");
  // Linux refuses a connect to a regular file with ECONNREFUSED as well, so this is retried until
  // the deadline.
  EXPECT_EQ(qmp_socket_connect(s, dir.file("plain"), 1), -182);
}

TEST(QmpSocket, SendsReceivesAndSeesTheOtherEndClose) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  QMP_SOCKET s;
  qmp_socket_adopt(s, pair[0]);
  std::string got;
  EXPECT_EQ(qmp_socket_receive(s, got, 0), -182);  // nothing there: no wait
  EXPECT_EQ(qmp_socket_send(s, "{\"execute\": \"stop\"}\n", 5), 0);
  char buf[64] = {};
  EXPECT_EQ(read(pair[1], buf, sizeof buf), 20);
  EXPECT_STREQ(buf, "{\"execute\": \"stop\"}\n");

  ASSERT_EQ(write(pair[1], "abcdef", 6), 6);
  // The limit of 4 leaves "ef" in the kernel; the next receive appends it to what got already
  // holds.
  EXPECT_EQ(qmp_socket_receive(s, got, 0, 4), 0);
  EXPECT_EQ(got, "abcd");
  EXPECT_EQ(qmp_socket_receive(s, got, 0), 0);
  EXPECT_EQ(got, "abcdef");

  close(pair[1]);
  EXPECT_EQ(qmp_socket_receive(s, got, 5), -102);
  EXPECT_TRUE(s.closed);
  // Fails on the closed flag that the receive above set, before any system call.
  EXPECT_EQ(qmp_socket_send(s, "x", 1), -103);
}

TEST(QmpSocket, SendToAGoneOtherEndFails) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  QMP_SOCKET s;
  qmp_socket_adopt(s, pair[0]);
  close(pair[1]);
  // Here the flag is not yet set: the send itself meets EPIPE and sets it.
  EXPECT_EQ(qmp_socket_send(s, "{}\n", 1), -103);  // no SIGPIPE either
  EXPECT_TRUE(s.closed);
}

}  // namespace

namespace {

TEST(QmpSocket, ADescriptorGoesAlongWithTheFirstByte) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  QMP_SOCKET s;
  qmp_socket_adopt(s, pair[0]);
  SCOPED_TEMP_DIR dir("vmc_qmp_");
  write_file(dir.file("state"), "saved");
  FILE* f = fopen(dir.file("state").c_str(), "r");
  ASSERT_TRUE(f);
  ASSERT_EQ(qmp_socket_send(s, "{\"execute\": \"getfd\"}\n", 5, fileno(f)), 0);
  // The message in flight holds its own reference to the open file, so the read below still works
  // after this.
  fclose(f);

  char text[64] = {};
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec io{text, sizeof text - 1};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ASSERT_EQ(recvmsg(pair[1], &m, 0), 21);
  EXPECT_STREQ(text, "{\"execute\": \"getfd\"}\n");
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  ASSERT_TRUE(c && c->cmsg_type == SCM_RIGHTS);
  int got;
  memcpy(&got, CMSG_DATA(c), sizeof got);
  char buf[8] = {};
  EXPECT_EQ(read(got, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "saved");
  close(got);
  close(pair[1]);
  // Without this refusal the send loop would not run at all, and 0 would be returned with the
  // descriptor never passed.
  EXPECT_EQ(qmp_socket_send(s, "", 1, 0), -178);  // a descriptor needs a byte to go with
}

}  // namespace
