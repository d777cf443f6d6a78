/*
 * Checks the power-up decision and its reasons with plain values, so neither a VM nor the
 * environment is involved. The cases lie on both sides of release 6.1 and vary one demand at a
 * time.
 */
#include "sim/vbox/host_cpu.h"

#include <gtest/gtest.h>

namespace vboxsim {
namespace {

// Without VT-x: from 6.1 on no VM powers up; before, VirtualBox runs a
// 32-bit guest with one CPU by software virtualisation.
TEST(HostCpu, PowerUpWithoutVtx) {
  // The version strings include suffixes such as "_Ubuntur153438", which must not disturb the
  // reading of the number, and "10.0.2", which would sort before 6.1 as text.
  const struct {
    const char* version;
    bool hw;
    int cpus;
    bool guest_64bit;
    const char* refusal;
  } cases[] = {
      {"7.0.14r161095", false, 1, false, "VERR_VMX_NO_VMX"},
      {"6.1.0", false, 1, false, "VERR_VMX_NO_VMX"},
      {"6.1.38_Ubuntur153438", false, 1, false, "VERR_VMX_NO_VMX"},
      {"10.0.2", false, 1, false, "VERR_VMX_NO_VMX"},
      {"6.0.24r139119", false, 1, false, ""},
      {"4.3.18_Ubuntur96516", false, 1, false, ""},
      {"5.2.44", false, 2, false, "VERR_VMX_NO_VMX"},
      {"5.2.44", false, 1, true, "VERR_VMX_NO_VMX"},
      {"7.0.14r161095", true, 4, true, ""},
      {"5.2.44", true, 2, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(power_up_refusal(c.version, c.hw, c.cpus, c.guest_64bit), c.refusal)
        << c.version << (c.hw ? " with VT-x, " : " without, ") << c.cpus << " CPUs" << (c.guest_64bit ? ", 64-bit" : "");
  }
}

TEST(HostCpu, OlderReleasesSayWhyTheyNeedVtx) {
  using W = std::vector<std::string>;
  // The reasons come in a fixed order, SMP first, and the comparison depends on it.
  EXPECT_EQ(hw_virtualization_forced("5.1.18r114002", 2, true), (W{"SMP", "64-bit guest"}));
  EXPECT_EQ(hw_virtualization_forced("6.0.24", 1, true), (W{"64-bit guest"}));
  EXPECT_EQ(hw_virtualization_forced("6.0.24", 1, false), W{});
  EXPECT_EQ(hw_virtualization_forced("6.1.50", 4, true), W{});
}

}  // namespace
}  // namespace vboxsim
