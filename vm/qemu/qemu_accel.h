// Which accelerator QEMU runs the job's VM with: KVM where the host has
// working hardware virtualisation, TCG (QEMU's own emulation) otherwise or
// when the host's administrator asks for it. A /dev/kvm that opens on a
// processor that shows no vmx or svm is KVM emulated by an outer hypervisor:
// a guest kernel crawls under it, so TCG is taken there too.
#ifndef VMC_VM_QEMU_QEMU_ACCEL_H
#define VMC_VM_QEMU_QEMU_ACCEL_H

#include <string>

#include "vm/qemu/qemu_command_line.h"

// The host's choice, from the environment vmcarrier is started with:
// "tcg", "kvm" or "auto" (the same as unset).
const char qemu_accel_variable[] = "VMCARRIER_QEMU_ACCEL";

struct QEMU_ACCEL_CHOICE {
  QEMU_ACCEL accel = QEMU_ACCEL::TCG;
  std::string why;      // for the log
  bool unknown_setting = false;  // the host's value was none of the three
  std::string setting;           // the host's value as given
};

// host_setting is the variable's value ("" when unset).
QEMU_ACCEL_CHOICE choose_qemu_accel(const std::string& host_setting, bool kvm_opens, bool cpu_virtualization);

// Whether the flags of a /proc/cpuinfo text name vmx or svm.
bool cpuinfo_has_virtualization(const std::string& cpuinfo);

// The choice on this host: its environment, /dev/kvm and /proc/cpuinfo.
QEMU_ACCEL_CHOICE host_qemu_accel();

#endif
