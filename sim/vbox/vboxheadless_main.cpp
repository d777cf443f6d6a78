// The stand-in VM process: VBoxHeadless --startvm <uuid> [--home <dir>]; also,
// as "vboxsim-stranger", the stranger that takes a dead VM process's pid.
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/vbox/store.h"
#include "sim/vbox/vm_process.h"

int main(int argc, char** argv) {
  if (argc > 0 && !strcmp(argv[0], "vboxsim-stranger")) return vboxsim::take_pid_as_stranger();
  std::string uuid, home = vboxsim::vbox_home();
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
