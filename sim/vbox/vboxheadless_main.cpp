// The stand-in VM process: VBoxHeadless --startvm <uuid> [--home <dir>].
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/vbox/store.h"
#include "sim/vbox/vm_process.h"

int main(int argc, char** argv) {
  std::string uuid, home = vboxsim::vbox_home();
  // Stops one short of argc so that the value after an option is always in range. An option given
  // last without a value is ignored, as are unknown arguments.
  for (int i = 1; i + 1 < argc; ++i) {
    if (!strcmp(argv[i], "--startvm") || !strcmp(argv[i], "-s")) uuid = argv[++i];
    else if (!strcmp(argv[i], "--home")) home = argv[++i];
  }
  if (uuid.empty()) {
    fprintf(stderr, "Usage: VBoxHeadless --startvm <uuid>\n");
    return 2;
  }
  return vboxsim::run_vm_process(home, uuid);
}
