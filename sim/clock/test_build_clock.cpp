// Linked into the test build of vmcarrier only: before main, the faster
// clock (and the clock step) that the environment asks for.
#include "sim/clock/scaled_clock.h"

namespace {
const bool installed = install_scaled_clock_from_environment(true);
}  // namespace
