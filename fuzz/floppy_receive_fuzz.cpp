// What the guest leaves in the floppy image, read by the host side (or the
// guest side): any bytes, any image length. The first byte picks the flags.
#include <string>

#include "floppyio/floppyio.h"
#include "fuzz/fuzz_support.h"

using namespace FloppyIONS;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_enter_work_dir();
  fuzz_install_clock();
  if (size == 0) return 0;
  int flags = F_KEEP | F_NOCREATE | (data[0] & (F_SYNCHRONIZED | F_EXCEPTIONS | F_GUESTSIDE));
  if (!fuzz_write_file("floppy.img", data + 1, size - 1)) abort();
  try {
    FloppyIO floppy("floppy.img", flags);
    std::string text;
    int r = floppy.receive(text);
    if (r >= 0 && (static_cast<size_t>(r) != text.size() || r > floppy.input_size)) abort();
    floppy.clear_error();
    if (data[0] & 1) floppy.send(text);
  } catch (const FloppyIOException&) {
  }
  return 0;
}
