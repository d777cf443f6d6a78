// The NAT port forwarding of a stand-in VM, played by the VM process: it
// listens on each rule's host port while the VM lives and, while the guest
// runs, answers every connection with a small web page that names the VM and
// the rule (a guest with a web server behind the forwarded port), so that a
// web application job can be tried with a browser or curl. Connections made
// while the VM is paused wait, as the guest's would. Never blocks.
#ifndef VMC_SIM_VBOX_PORT_FORWARD_H
#define VMC_SIM_VBOX_PORT_FORWARD_H

#include <string>
#include <vector>

namespace vboxsim {

class PortForwards {
 public:
  PortForwards() = default;
  ~PortForwards();
  PortForwards(const PortForwards&) = delete;
  PortForwards& operator=(const PortForwards&) = delete;

  // Listens for each TCP rule ("name,tcp,hostip,hostport,guestip,guestport";
  // an empty host address is every address). A rule whose port can't be had
  // is skipped; its words go into problems, one line each.
  void open(const std::vector<std::string>& rules, const std::string& vm_name, std::vector<std::string>& problems);
  // Takes new connections, answers them when running, closes finished ones.
  void poll(bool running, double now);
  // The host ports listened on, in rule order.
  std::vector<int> ports() const;

  // The whole HTTP answer for a rule (exposed for tests).
  static std::string page(const std::string& vm_name, const std::string& rule, int host_port, int guest_port);

 private:
  struct LISTENER {
    int fd;
    int host_port;
    std::string answer;
  };
  struct CONNECTION {
    int fd;
    size_t listener;
    std::string request;
    bool answered = false;
    double deadline;
  };
  std::vector<LISTENER> listeners_;
  std::vector<CONNECTION> connections_;
};

}  // namespace vboxsim

#endif
