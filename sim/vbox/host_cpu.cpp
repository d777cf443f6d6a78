#include "sim/vbox/host_cpu.h"

#include <cstdio>
#include <cstdlib>

namespace vboxsim {

bool host_has_hw_virtualization() {
  const char* flags = getenv("VBOXSIM_HOST_CPU_FLAGS");
  if (!flags) return true;
  std::string padded = " " + std::string(flags) + " ";
  for (char& c : padded) c = c == '\t' || c == '\n' ? ' ' : c;
  return padded.find(" vmx ") != std::string::npos || padded.find(" svm ") != std::string::npos;
}

std::string power_up_refusal(const std::string& version, bool hw_virtualization) {
  if (hw_virtualization) return "";
  int major = 0, minor = 0;
  if (sscanf(version.c_str(), "%d.%d", &major, &minor) != 2) return "";
  bool software_fallback = major < 6 || (major == 6 && minor < 1);
  // The processor is an Intel one: VT-x is what it lacks.
  return software_fallback ? "" : "VERR_VMX_NO_VMX";
}

}  // namespace vboxsim
