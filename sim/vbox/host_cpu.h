// The host processor of a trial and what VirtualBox can run on it: its
// feature flags come from the trial's client (VBOXSIM_HOST_CPU_FLAGS); the
// processor is the Intel one that `list hostinfo` describes.
#ifndef VMC_SIM_VBOX_HOST_CPU_H
#define VMC_SIM_VBOX_HOST_CPU_H

#include <string>
#include <vector>

namespace vboxsim {

// Whether the flags name vmx or svm; a trial that gives none has a host
// with VT-x.
bool host_has_hw_virtualization();

// Why a release before 6.1 ("5.2.44r139111") must use VT-x for a VM, in the
// words of its log ("SMP", "64-bit guest"): its software virtualisation
// runs only one CPU of a 32-bit guest. None for later releases, which have
// no software virtualisation at all.
std::vector<std::string> hw_virtualization_forced(const std::string& version, int cpus, bool guest_64bit);

// The code a VM's power-up fails with on a host with or without VT-x; ""
// when it powers up. Without VT-x, a release from 6.1 on starts no VM, an
// older one only those it can run without.
std::string power_up_refusal(const std::string& version, bool hw_virtualization, int cpus, bool guest_64bit);

}  // namespace vboxsim

#endif
