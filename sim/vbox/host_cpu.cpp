/*
 * Decides from the release, the host's processor flags and the VM's shape whether a VM can power
 * up. The flag check reads the environment; its result is handed to power_up_refusal, which
 * combines it with the release's abilities.
 */
#include "sim/vbox/host_cpu.h"

#include <cstdio>
#include <cstdlib>

namespace vboxsim {

namespace {

bool has_software_virtualization(const std::string& version) {
  int major = 0, minor = 0;
  // The parts are compared as numbers, so "10.0.2" counts as later than 6.1. A version that can't
  // be read counts as having no software virtualisation.
  return sscanf(version.c_str(), "%d.%d", &major, &minor) == 2 && (major < 6 || (major == 6 && minor < 1));
}

}  // namespace

bool host_has_hw_virtualization() {
  const char* flags = getenv("VBOXSIM_HOST_CPU_FLAGS");
  if (!flags) return true;
  // Spaces at both ends let whole words match anywhere: "fpu svm" is found, "svm_lock" is not.
  std::string padded = " " + std::string(flags) + " ";
  for (char& c : padded) c = c == '\t' || c == '\n' ? ' ' : c;
  return padded.find(" vmx ") != std::string::npos || padded.find(" svm ") != std::string::npos;
}

std::vector<std::string> hw_virtualization_forced(const std::string& version, int cpus, bool guest_64bit) {
  std::vector<std::string> why;
  if (!has_software_virtualization(version)) return why;
  if (cpus > 1) why.push_back("SMP");
  if (guest_64bit) why.push_back("64-bit guest");
  return why;
}

std::string power_up_refusal(const std::string& version, bool hw_virtualization, int cpus, bool guest_64bit) {
  if (hw_virtualization) return "";
  if (has_software_virtualization(version) && hw_virtualization_forced(version, cpus, guest_64bit).empty()) return "";
  // The processor is an Intel one: VT-x is what it lacks.
  return "VERR_VMX_NO_VMX";
}

}  // namespace vboxsim
