// A 32-bit job on a host whose processor has no hardware virtualisation
// (the client's host report names neither vmx nor svm): vmcarrier turns
// VirtualBox's acceleration off and starts the VM. VirtualBox from 6.1 on has
// no software virtualisation and refuses the power-up, which ends the job as
// a failed start; an older release runs a job of one CPU without.
#include <string>

#include "gtest/gtest.h"
#include "tests/e2e/cost.h"
#include "tests/e2e/scenario.h"

namespace {

const std::vector<std::string> kNoVtx = {"--set", "host_info.p_features=fpu pae sse2"};

E2E_COST(HostAcceleration, WithoutVtxVirtualBoxFromSixOneOnRefusesThePowerUp, 15);
TEST(HostAcceleration, WithoutVtxVirtualBoxFromSixOneOnRefusesThePowerUp) {
  for (const char* version : {"", "version 6.1.50r161033\n"}) {
    SCOPED_TRACE(*version ? version : "the stand-in's default release (7.0)");
    SCENARIO_RUN run({.job = shared_job(""),
                      .guest = guest_script("sleep 2\npoweroff 0\n"),
                      .host_settings = version,
                      .client_args = kNoVtx});
    const SCENARIO_RESULT& r = run.r;
    SCOPED_TRACE(run.trace());
    EXPECT_TRUE(r.finished_in_time);
    EXPECT_NE(r.log.find("Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
                         "acceleration support."),
              std::string::npos);
    EXPECT_NE(r.commands.find("--hwvirtex off"), std::string::npos) << r.commands;
    // startvm's refusal names the host's want of acceleration: the job ends
    // as a host without it does, with the note that says whose it is, not
    // with VirtualBox's NS_ERROR_FAILURE.
    EXPECT_NE(r.log.find("ERROR: VM failed to start"), std::string::npos);
    EXPECT_NE(r.log.find("your processor does not support the required feature."), std::string::npos);
    EXPECT_EQ(r.finish, "-148\n");
    EXPECT_EQ(r.exit_status, 108);
    EXPECT_FALSE(r.has_temporary_exit);
    EXPECT_NE(r.log.find("VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX)"), std::string::npos);
    EXPECT_NE(r.log.find("Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))"),
              std::string::npos);
    EXPECT_EQ(r.log.find("Successfully started VM."), std::string::npos);
    // The VM is removed with its disk, as after any final failed start.
    EXPECT_NE(r.commands.find("unregistervm"), std::string::npos) << r.commands;
    EXPECT_FALSE(r.exists("vm_image.vdi"));
    EXPECT_TRUE(r.leftover_pids.empty());
  }
}

// Before 6.1 VirtualBox runs a 32-bit guest with one CPU by software
// virtualisation; more CPUs need VT-x, and it refuses them as a later
// release refuses every VM.
E2E_COST(HostAcceleration, WithoutVtxVirtualBoxBeforeSixOneRunsOnlyOneCpu, 18);
TEST(HostAcceleration, WithoutVtxVirtualBoxBeforeSixOneRunsOnlyOneCpu) {
  for (const char* cpus : {"1", "2"}) {
    bool one = std::string(cpus) == "1";
    SCOPED_TRACE(std::string(cpus) + " CPUs");
    SCENARIO_RUN run({.job = shared_job(""),
                      .guest = guest_script("sleep 2\npoweroff 0\n"),
                      .host_settings = "version 6.0.24r139119\n",
                      .client_args = kNoVtx,
                      .program_args = {"--nthreads", cpus}});
    const SCENARIO_RESULT& r = run.r;
    SCOPED_TRACE(run.trace());
    EXPECT_TRUE(r.finished_in_time);
    EXPECT_NE(r.commands.find("--hwvirtex off"), std::string::npos) << r.commands;
    EXPECT_NE(r.commands.find(std::string("--cpus ") + cpus), std::string::npos) << r.commands;
    if (one) {
      EXPECT_NE(r.log.find("Successfully started VM."), std::string::npos);
      EXPECT_NE(r.log.find("Virtual machine exited."), std::string::npos);
      EXPECT_EQ(r.finish, "0\n");
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(r.log.find("VERR_VMX_NO_VMX"), std::string::npos);
    } else {
      EXPECT_EQ(r.finish, "-148\n");
      EXPECT_EQ(r.exit_status, 108);
      EXPECT_NE(r.log.find("fHMForced=true - SMP"), std::string::npos);
      EXPECT_NE(r.log.find("VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX)"), std::string::npos);
    }
    EXPECT_TRUE(r.leftover_pids.empty());
  }
}

}  // namespace
