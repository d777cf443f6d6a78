/*
 * Turns a VM description into QEMU's arguments, and builds and interprets the qemu-img calls for
 * its disk. qemu_command_line first has the whole description checked by valid, then appends
 * options group by group, passing texts that land inside comma-separated values through
 * qemu_option_value. The builders that can refuse empty argv first, so a refusal never leaves an
 * older command behind. qemu_image_state works on the output and exit status of the command that
 * qemu_img_info_argv builds.
 */
#include "vm/qemu/qemu_command_line.h"

#include <cstdio>

namespace {

// The explicit length 3 is needed because the set begins with a zero byte: built from the bare
// literal, the string would end there and be empty.
bool plain_text(const std::string& text) {
  return text.find_first_of(std::string("\0\n\r", 3)) == std::string::npos;
}

// For text that goes into an option value without comma doubling: a comma, an equals sign or a
// space is refused here instead.
bool plain_word(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool valid_port(int port) { return port > 0 && port < 65536; }

bool valid(const QEMU_VM_CONFIG& c) {
  if (c.program.empty() || c.overlay.empty() || c.qmp_socket.empty()) return false;
  if (c.memory_mb < 16 || c.memory_mb > 16 * 1024 * 1024 || c.cpus < 1 || c.cpus > 1024) return false;
  // Forwards are written only as part of the network's -netdev value, so without a network they
  // would be dropped silently.
  if (!c.port_forwards.empty() && !c.network) return false;
  for (const QEMU_PORT_FORWARD& f : c.port_forwards) {
    if (!valid_port(f.host_port) || !valid_port(f.guest_port)) return false;
  }
  if (!c.loadvm.empty() && c.incoming_fd >= 0) return false;
  // Likewise, initrd and kernel_append are written only when there is a kernel.
  if (c.kernel.empty() && (!c.initrd.empty() || !c.kernel_append.empty())) return false;
  if (!c.shared_folder.empty() && !plain_word(c.shared_tag)) return false;
  // shared_tag is absent from this list because plain_word already holds it to a stricter rule
  // whenever a folder is shared. A new text field that reaches argv belongs here.
  for (const std::string* t : {&c.program, &c.name, &c.overlay, &c.shared_folder, &c.floppy,
                               &c.qmp_socket, &c.loadvm, &c.console_log, &c.kernel, &c.initrd,
                               &c.kernel_append}) {
    if (!plain_text(*t)) return false;
  }
  return true;
}

}  // namespace

// "/a,b" becomes "/a,,b", which QEMU reads back as the one path "/a,b".
std::string qemu_option_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

int qemu_command_line(const QEMU_VM_CONFIG& c, std::vector<std::string>& argv) {
  argv.clear();
  if (!valid(c)) return -178;
  auto add = [&argv](std::initializer_list<std::string> words) {
    argv.insert(argv.end(), words.begin(), words.end());
  };
  add({c.program});
  if (!c.name.empty()) add({"-name", qemu_option_value(c.name)});
  // No default devices, no window, no monitor on the terminal: every device
  // is named below, and QMP is the only control.
  add({"-nodefaults", "-no-user-config", "-display", "none"});
  const char* accel = c.accel == QEMU_ACCEL::KVM ? "kvm" : c.accel == QEMU_ACCEL::TCG ? "tcg" : "kvm:tcg";
  add({"-machine", std::string("q35,accel=") + accel});
  add({"-m", std::to_string(c.memory_mb), "-smp", std::to_string(c.cpus)});
  // server=on makes QEMU create the socket and listen; wait=off lets it start without a client
  // connected.
  add({"-qmp", "unix:" + qemu_option_value(c.qmp_socket) + ",server=on,wait=off"});
  add({"-drive", "file=" + qemu_option_value(c.overlay) + ",if=virtio,format=qcow2"});
  if (!c.floppy.empty())
    add({"-drive", "file=" + qemu_option_value(c.floppy) + ",if=floppy,format=raw,readonly=on"});
  if (!c.shared_folder.empty()) {
    add({"-fsdev", "local,id=shared,security_model=none,path=" + qemu_option_value(c.shared_folder)});
    add({"-device", "virtio-9p-pci,fsdev=shared,mount_tag=" + c.shared_tag});
  }
  if (c.network) {
    std::string netdev = "user,id=net0";
    for (const QEMU_PORT_FORWARD& f : c.port_forwards) {
      netdev += ",hostfwd=tcp:127.0.0.1:" + std::to_string(f.host_port) + "-:" + std::to_string(f.guest_port);
    }
    add({"-netdev", netdev, "-device", "virtio-net-pci,netdev=net0"});
  }
  if (c.pause_on_panic) add({"-device", "pvpanic", "-action", "panic=pause"});
  if (c.console_log.empty()) {
    add({"-serial", "null"});
  } else {
    // The legacy "file:" form takes the rest as the path, commas and all;
    // a chardev reads its options, so its path is doubled like the others.
    add({"-chardev", "file,id=console,path=" + qemu_option_value(c.console_log), "-serial", "chardev:console"});
  }
  if (!c.kernel.empty()) {
    add({"-kernel", c.kernel});
    if (!c.initrd.empty()) add({"-initrd", c.initrd});
    // The kernel's arguments stay one element, spaces included, since no shell splits them.
    if (!c.kernel_append.empty()) add({"-append", c.kernel_append});
  }
  if (!c.loadvm.empty()) add({"-loadvm", c.loadvm});
  // The number is the descriptor as QEMU's own process sees it, so it must be open there under
  // that number.
  if (c.incoming_fd >= 0) add({"-incoming", "fd:" + std::to_string(c.incoming_fd)});
  return 0;
}

int qemu_img_create_argv(const std::string& qemu_img, const std::string& base,
                         const std::string& base_format, const std::string& overlay,
                         std::vector<std::string>& argv) {
  argv.clear();
  if (qemu_img.empty() || base.empty() || overlay.empty()) return -178;
  // The format is stated with -F so that qemu-img need not probe the base to find it.
  if (base_format != "qcow2" && base_format != "raw") return -178;
  // The backing name is an option value of its own, not a list: no doubling.
  argv = {qemu_img, "create", "-q", "-f", "qcow2", "-b", base, "-F", base_format, overlay};
  return 0;
}

void qemu_img_info_argv(const std::string& qemu_img, const std::string& image,
                        std::vector<std::string>& argv) {
  argv = {qemu_img, "info", "--output=json", image};
}

QEMU_IMAGE_STATE qemu_image_state(const std::string& output, int exit_status) {
  // Success is decided by the exit status alone; the text is searched only after a failure.
  if (exit_status == 0) return QEMU_IMAGE_STATE::FREE;
  // qemu-img's hint follows the lock's name: no path can hold this line end.
  if (output.find("lock\nIs another process using the image") != std::string::npos)
    return QEMU_IMAGE_STATE::HELD;
  if (output.find("No such file or directory") != std::string::npos) return QEMU_IMAGE_STATE::MISSING;
  return QEMU_IMAGE_STATE::UNREADABLE;
}
