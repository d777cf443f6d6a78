#include "sim/vbox/host_cpu.h"

#include <gtest/gtest.h>

namespace vboxsim {
namespace {

// From 6.1 on a VM needs VT-x; before, VirtualBox falls back to software
// virtualisation.
TEST(HostCpu, PowerUpRefusedWithoutVtxFromSixOneOn) {
  const struct {
    const char* version;
    bool hw;
    const char* refusal;
  } cases[] = {
      {"7.0.14r161095", false, "VERR_VMX_NO_VMX"}, {"6.1.0", false, "VERR_VMX_NO_VMX"},
      {"6.1.38_Ubuntur153438", false, "VERR_VMX_NO_VMX"}, {"10.0.2", false, "VERR_VMX_NO_VMX"},
      {"6.0.24r139119", false, ""}, {"5.2.44", false, ""}, {"4.3.18_Ubuntur96516", false, ""},
      {"7.0.14r161095", true, ""}, {"6.0.24", true, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(power_up_refusal(c.version, c.hw), c.refusal) << c.version << (c.hw ? " with VT-x" : " without");
}

}  // namespace
}  // namespace vboxsim
