/*
 * Runs the accelerator choice and the flag search over tables of plain values, so the results
 * don't depend on the machine the tests run on.
 */
#include "vm/qemu/qemu_accel.h"

#include <gtest/gtest.h>

namespace {

// The "kvm" row has both probes false and still expects KVM, which pins the setting's precedence
// over them. The "TCG" row expects the automatic choice together with the unknown mark.
TEST(QemuAccel, TheHostsSettingThenWhatTheHostHas) {
  struct CASE {
    const char* setting;
    bool opens, virtualization;
    QEMU_ACCEL accel;
    bool unknown;
    // A fragment that must occur in the reason, so the wording around it may change.
    const char* why_holds;
  } cases[] = {
      {"tcg", true, true, QEMU_ACCEL::TCG, false, "VMCARRIER_QEMU_ACCEL=tcg"},
      {"kvm", false, false, QEMU_ACCEL::KVM, false, "VMCARRIER_QEMU_ACCEL=kvm"},
      {"", true, true, QEMU_ACCEL::KVM_OR_TCG, false, "hardware virtualisation"},
      {"auto", true, true, QEMU_ACCEL::KVM_OR_TCG, false, "hardware virtualisation"},
      {"", false, true, QEMU_ACCEL::TCG, false, "/dev/kvm can't be opened"},
      // Opens, but the processor has none: KVM emulated by an outer hypervisor.
      {"", true, false, QEMU_ACCEL::TCG, false, "/dev/kvm is emulated"},
      {"TCG", true, true, QEMU_ACCEL::KVM_OR_TCG, true, "hardware virtualisation"},
  };
  for (const CASE& c : cases) {
    QEMU_ACCEL_CHOICE got = choose_qemu_accel(c.setting, c.opens, c.virtualization);
    EXPECT_EQ(got.accel, c.accel) << c.setting << c.opens << c.virtualization;
    EXPECT_EQ(got.unknown_setting, c.unknown) << c.setting;
    EXPECT_NE(got.why.find(c.why_holds), std::string::npos) << got.why;
  }
}

// In the second row svm is the last flag on its line and matches only because the search pads the
// list with spaces.
TEST(QemuAccel, VirtualisationIsAFlagOfItsOwn) {
  struct CASE {
    const char* cpuinfo;
    bool has;
  } cases[] = {
      {"processor\t: 0\nflags\t\t: fpu vme de pse vmx ept\n", true},
      {"flags\t\t: fpu svm\n", true},
      {"flags\t\t: fpu hypervisor lm\n", false},
      // A longer flag that holds the letters is no such flag.
      {"flags\t\t: fpu vmxe svm_lock\n", false},
      // Not on a flags line.
      {"model name\t: vmx svm\nflags\t\t: fpu\n", false},
      {"", false},
  };
  for (const CASE& c : cases) EXPECT_EQ(cpuinfo_has_virtualization(c.cpuinfo), c.has) << c.cpuinfo;
}

}  // namespace
