// The checkpoint file as a restarted job reads it. What parses must come back
// unchanged through a write and a second read.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "jobfiles/vbox_checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_enter_work_dir();
  if (!fuzz_write_file(VBOX_CHECKPOINT_FILENAME, data, size)) abort();
  VBOX_CHECKPOINT first;
  if (first.parse(".", stderr_reader_sink()) != 0) return 0;
  if (first.write() != 0) abort();
  VBOX_CHECKPOINT second;
  if (second.parse(".", stderr_reader_sink()) != 0) abort();
  // Times are written with six decimals: compare what the file can hold.
  auto same = [](double a, double b) {
    return a == b || (a != a && b != b) || __builtin_fabs(a - b) <= 5e-7 * (1 + __builtin_fabs(a));
  };
  if (!same(first.elapsed_time, second.elapsed_time) || !same(first.cpu_time, second.cpu_time) ||
      first.webapi_port != second.webapi_port ||
      first.remote_desktop_port != second.remote_desktop_port) {
    abort();
  }
  unlink(VBOX_WEBAPI_FILENAME);
  unlink(VBOX_REMOTE_DESKTOP_FILENAME);
  return 0;
}
