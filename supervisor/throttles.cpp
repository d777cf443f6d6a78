/*
 * Turns the client's preferences into VM limits, setting the CPU cap at each call and the network
 * limit only when one is given.
 */
#include "supervisor/throttles.h"

#include <cmath>

#include "lib/text.h"

void apply_throttles(VBOX_BASE& vm, const GLOBAL_PREFS& prefs) {
  double cpu = prefs.cpu_usage_limit;
  if (cpu == 0 || std::isnan(cpu)) cpu = 100;  // none given
  if (cpu < 1) cpu = 1;
  vm.set_cpu_usage(clamp_to_int(cpu));

  double limit = prefs.max_bytes_sec_up;
  double down = prefs.max_bytes_sec_down;
  // Zero means unlimited: up 0 and down 2048 give 2048, passed on as 2.
  if (down != 0 && (limit == 0 || limit > down)) limit = down;
  if (limit != 0) vm.set_network_usage(clamp_to_int(limit / 1024));
}
