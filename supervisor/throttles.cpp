#include "supervisor/throttles.h"

#include <cmath>

#include "lib/text.h"

void apply_throttles(HYPERVISOR& vm, const GLOBAL_PREFS& prefs) {
  double cpu = prefs.cpu_usage_limit;
  if (cpu == 0 || std::isnan(cpu)) cpu = 100;  // none given
  if (cpu < 1) cpu = 1;

  double limit = prefs.max_bytes_sec_up;
  double down = prefs.max_bytes_sec_down;
  if (down != 0 && (limit == 0 || limit > down)) limit = down;
  vm.set_throttles(clamp_to_int(cpu), limit != 0 ? clamp_to_int(limit / 1024) : -1);
}
