// The floor of the protocol's cost: a thread that wakes every 0.1 s and a
// main thread that wakes every second, doing nothing else. bench/overhead
// runs one beside each slot and compares their CPU time on the same window.
#include <time.h>

#include <thread>

namespace {

void sleep_for(long nanoseconds) {
  struct timespec t = {nanoseconds / 1000000000, nanoseconds % 1000000000};
  while (nanosleep(&t, &t) != 0) {
  }
}

}  // namespace

int main() {
  std::thread tick([] {
    for (;;) sleep_for(100000000);
  });
  for (;;) sleep_for(1000000000);
}
