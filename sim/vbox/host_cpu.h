// The host processor of a trial and what VirtualBox can run on it: its
// feature flags come from the trial's client (VBOXSIM_HOST_CPU_FLAGS); the
// processor is the Intel one that `list hostinfo` describes.
#ifndef VMC_SIM_VBOX_HOST_CPU_H
#define VMC_SIM_VBOX_HOST_CPU_H

#include <string>

namespace vboxsim {

// Whether the flags name vmx or svm; a trial that gives none has a host
// with VT-x.
bool host_has_hw_virtualization();

// The code a VM's power-up fails with under this release ("7.0.14r161095")
// on a host with or without VT-x; "" when it powers up. From 6.1 on
// VirtualBox has no software virtualisation for x86 guests, so without
// VT-x a VM never starts; older releases run it without.
std::string power_up_refusal(const std::string& version, bool hw_virtualization);

}  // namespace vboxsim

#endif
