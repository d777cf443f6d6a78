/*
 * Listens on the host ports of a VM's TCP forwarding rules and answers with a ready-made web page.
 * open reads the rules, binds the ports and builds each page once; poll is then called again and
 * again to accept, read, answer and close. The sockets are non-blocking, so a call does what it
 * can and returns. A connection refers to its listener by index, so entries of listeners_ must not
 * be removed or reordered while connections are open.
 */
#include "sim/vbox/port_forward.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace vboxsim {

namespace {

// How long a connection may take to send its request, and to read the
// answer and close; a paused VM's connections wait this long too.
const double kConnectionTime = 30;

std::string html_escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<std::string> fields(const std::string& rule) {
  std::vector<std::string> f;
  std::stringstream in(rule);
  for (std::string x; std::getline(in, x, ',');) f.push_back(x);
  // getline gives no empty item after a final comma, so it is added here; "web,tcp,,8080,," then
  // has its six fields.
  if (!rule.empty() && rule.back() == ',') f.push_back("");
  return f;
}

int listen_on(const std::string& address, int port, std::string& why) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (address.empty()) {
    a.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    why = "not an IPv4 address";
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets the port be bound again while old connections on it are still in TIME_WAIT.
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    // errno is read before close, which may change it.
    why = strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

PortForwards::~PortForwards() {
  for (const CONNECTION& c : connections_) close(c.fd);
  for (const LISTENER& l : listeners_) close(l.fd);
}

std::string PortForwards::page(const std::string& vm_name, const std::string& rule, int host_port, int guest_port) {
  std::string body = "<!DOCTYPE html>\n<html><head><title>" + html_escaped(vm_name) +
                     "</title></head>\n<body><h1>" + html_escaped(vm_name) +
                     "</h1>\n<p>The VirtualBox stand-in's guest answers on host port " + std::to_string(host_port) +
                     ", forwarded to guest port " + std::to_string(guest_port) + " by the rule \"" +
                     html_escaped(rule) + "\".</p></body></html>\n";
  return "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void PortForwards::open(const std::vector<std::string>& rules, const std::string& vm_name,
                        std::vector<std::string>& problems) {
  for (const std::string& rule : rules) {
    std::vector<std::string> f = fields(rule);
    if (f.size() != 6 || f[1] != "tcp") continue;  // UDP rules carry no page
    int host_port = atoi(f[3].c_str()), guest_port = atoi(f[5].c_str());
    std::string why;
    // The range is checked before listen_on casts to 16 bits, where 65616 would turn into port 80.
    // why stays empty then, and the message says "not a port".
    int fd = host_port > 0 && host_port < 65536 ? listen_on(f[2], host_port, why) : -1;
    if (fd < 0) {
      problems.push_back("NAT: can't listen on " + (f[2].empty() ? std::string("*") : f[2]) + ":" + f[3] +
                         " for rule '" + f[0] + "': " + (why.empty() ? "not a port" : why));
      continue;
    }
    listeners_.push_back({fd, host_port, page(vm_name, f[0], host_port, guest_port)});
  }
}

std::vector<int> PortForwards::ports() const {
  std::vector<int> out;
  for (const LISTENER& l : listeners_) out.push_back(l.host_port);
  return out;
}

void PortForwards::poll(bool running, double now) {
  for (size_t l = 0; l < listeners_.size(); ++l) {
    for (int fd; (fd = accept4(listeners_[l].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
      connections_.push_back({fd, l, "", false, now + kConnectionTime});
    }
  }
  for (size_t i = 0; i < connections_.size();) {
    CONNECTION& c = connections_[i];
    char buf[4096];
    ssize_t n;
    bool closed = false;
    while ((n = recv(c.fd, buf, sizeof buf, 0)) > 0) {
      // Only the kept text is limited; reading goes on so that the asker's close is still noticed.
      if (c.request.size() < 16384) c.request.append(buf, static_cast<size_t>(n));
    }
    // 0 means the asker has stopped sending; a negative result usually means nothing more has
    // arrived yet.
    if (n == 0) closed = true;
    // The answer goes once the request is whole (or the asker has stopped
    // sending); then the asker reads it and closes, which lets us close
    // without cutting it off.
    bool whole = c.request.find("\r\n\r\n") != std::string::npos ||
                 c.request.find("\n\n") != std::string::npos || closed;
    if (running && whole && !c.answered) {
      const std::string& answer = listeners_[c.listener].answer;
      // MSG_NOSIGNAL keeps an asker who has already gone from ending the process with SIGPIPE.
      send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Ends our side only, so the asker sees the end of the answer while we can still read its
      // close.
      shutdown(c.fd, SHUT_WR);
      c.answered = true;
      c.deadline = now + kConnectionTime;
    }
    // Closes when the answer is out and the asker is done, when time is up, or when an asker left
    // a paused VM without sending anything. One that sent a request and stopped sending stays for
    // the guest to resume.
    if ((c.answered && closed) || now > c.deadline || (closed && !running && c.request.empty())) {
      close(c.fd);
      // erase moves the next connection to i, so i stays put, and c must not be used after this.
      connections_.erase(connections_.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

}  // namespace vboxsim
