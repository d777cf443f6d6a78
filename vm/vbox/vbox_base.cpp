#include "vm/vbox_base.h"

#include <limits.h>
#include <unistd.h>

#include "floppyio/floppyio.h"

VBOX_BASE::VBOX_BASE(RUNTIME_PORT& client) : runtime(client) {}

// Out of line: the floppy channel's type is complete only here.
VBOX_BASE::~VBOX_BASE() = default;

// The whole path, however long: a cut or empty one would put the job's media
// and folders under the wrong directory.
bool VBOX_BASE::get_slot_directory(std::string& dir) {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) buf[0] = '\0';
  dir = buf;
  return !dir.empty();
}

int VBOX_BASE::read_floppy(std::string& data) {
  if (!job.enable_floppyio || !floppy) return 1;
  floppy->receive(data);
  return 0;
}

int VBOX_BASE::write_floppy(const std::string& data) {
  if (!job.enable_floppyio || !floppy) return 1;
  floppy->send(data);
  return 0;
}

void VBOX_BASE::set_state(const VM_STATE& next) { state_ = next; }

int VBOX_BASE::launch_auxiliary_process() { return -148; }

int VBOX_BASE::slot_number() {
  APP_INIT_DATA aid;
  runtime.copy_init_data(aid);
  return aid.slot;
}
