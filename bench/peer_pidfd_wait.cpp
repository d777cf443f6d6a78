// What a user who only wants to know when the VM ends would run instead of
// vmcarrier: one process that holds a pidfd of the VM process and waits on
// it, waking once a second as the supervision loop does. bench/overhead
// --peers measures it beside vmcarrier.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: peer_pidfd_wait PID\n");
    return 2;
  }
  int fd = static_cast<int>(syscall(SYS_pidfd_open, atoi(argv[1]), 0));
  if (fd < 0) {
    perror("peer_pidfd_wait: pidfd_open");
    return 1;
  }
  pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, 1000) == 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) {
  }
  return 0;
}
