/*
 * Settles the accelerator in two stages. host_qemu_accel gathers the facts: the environment
 * setting, whether /dev/kvm opens, and the processor's flags. choose_qemu_accel then weighs them
 * using its arguments alone, so the decision can be tested without a particular host.
 */
#include "vm/qemu/qemu_accel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/fs.h"

// "tcg" and "kvm" return before either probe is looked at, so "kvm" stands even where /dev/kvm
// doesn't open.
QEMU_ACCEL_CHOICE choose_qemu_accel(const std::string& host_setting, bool kvm_opens, bool cpu_virtualization) {
  QEMU_ACCEL_CHOICE c;
  c.setting = host_setting;
  std::string variable = qemu_accel_variable;
  if (host_setting == "tcg") {
    c.accel = QEMU_ACCEL::TCG;
    c.why = "the host asks for it (" + variable + "=tcg)";
    return c;
  }
  if (host_setting == "kvm") {
    c.accel = QEMU_ACCEL::KVM;
    c.why = "the host asks for it (" + variable + "=kvm)";
    return c;
  }
  // The comparison is case-sensitive: "TCG" counts as unknown and is then decided like "auto".
  c.unknown_setting = !host_setting.empty() && host_setting != "auto";
  if (!kvm_opens) {
    c.accel = QEMU_ACCEL::TCG;
    c.why = "/dev/kvm can't be opened for reading and writing";
  } else if (!cpu_virtualization) {
    c.accel = QEMU_ACCEL::TCG;
    c.why = "the processor shows no hardware virtualisation (vmx or svm), so /dev/kvm is emulated";
  } else {
    // QEMU itself still falls back should KVM refuse this VM.
    c.accel = QEMU_ACCEL::KVM_OR_TCG;
    c.why = "the host has hardware virtualisation";
  }
  return c;
}

bool cpuinfo_has_virtualization(const std::string& cpuinfo) {
  for (size_t at = 0; at < cpuinfo.size();) {
    size_t end = cpuinfo.find('\n', at);
    if (end == std::string::npos) end = cpuinfo.size();
    std::string line = cpuinfo.substr(at, end - at);
    // On a last line without a line end this becomes size + 1, which ends the loop.
    at = end + 1;
    if (line.rfind("flags", 0) != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The added spaces let the first and last flags match " vmx " or " svm " too.
    std::string flags = " " + line.substr(colon + 1) + " ";
    for (char& ch : flags) {
      if (ch == '\t') ch = ' ';
    }
    if (flags.find(" vmx ") != std::string::npos || flags.find(" svm ") != std::string::npos) return true;
  }
  return false;
}

QEMU_ACCEL_CHOICE host_qemu_accel() {
  const char* setting = getenv(qemu_accel_variable);
  int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
  bool opens = fd >= 0;
  if (fd >= 0) close(fd);
  std::string cpuinfo;
  read_file_string("/proc/cpuinfo", cpuinfo, 1 << 20, false);
  return choose_qemu_accel(setting ? setting : "", opens, cpuinfo_has_virtualization(cpuinfo));
}
