// The client's CPU and network limits applied to the VM at every preference
// change: an execution cap in percent and a bandwidth limit in KB/s, the
// smaller non-zero of the up and down limits.
#ifndef VMC_SUPERVISOR_THROTTLES_H
#define VMC_SUPERVISOR_THROTTLES_H

#include "lib/records.h"
#include "vm/hypervisor.h"

void apply_throttles(HYPERVISOR& vm, const GLOBAL_PREFS& prefs);

#endif
