// Test harness for the stand-in programs: a private VirtualBox home and slot
// folder per test, commands run through a shell exactly as vmcarrier runs
// them, polling with deadlines, and a teardown that fails the test when a VM
// process outlives it (and kills it).
#ifndef VMC_SIM_VBOX_SIM_HARNESS_H
#define VMC_SIM_VBOX_SIM_HARNESS_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vboxsim {

struct RunResult {
  int status = -1;  // exit status, -1 when the output never ended
  std::string out;  // standard output and error, interleaved
};

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs "VBoxManage -q <args> 2>&1" through /bin/sh; fails the test when
  // its output does not end within the deadline.
  RunResult vbm(const std::string& args, double deadline = 60);
  // Runs "<line> 2>&1" through /bin/sh the same way.
  RunResult sh(const std::string& line, double deadline = 60);
  // Writes the host settings file (the test defaults come first).
  void settings(const std::string& extra);
  // Polls cond until it holds or the deadline passes.
  bool wait_for(const std::function<bool()>& cond, double seconds = 30);
  std::string state(const std::string& vm);
  std::string vm_log(const std::string& vm, const std::string& name = "VBox.log");
  std::string read(const std::string& path);
  void write(const std::string& path, const std::string& text);
  bool exists(const std::string& path);
  // A VM with a SATA disk holding the guest script and a shared folder
  // "shared" at <slot>/shared.
  void make_vm(const std::string& vm, const std::string& script);
  int vm_pid(const std::string& vm);
  // VM processes started under this test's home that are still alive.
  std::vector<int> live_vm_processes();

  std::string root, home, slot;
};

bool pid_alive(int pid);
double monotonic_now();

}  // namespace vboxsim

#endif
