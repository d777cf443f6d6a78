// The client's init data with its nested host, proxy and preference records.
// Whatever is read, the writer's text must read back, and from the second
// round on come out the same; the checkpoint countdown made from it is
// never negative. (One round may change it: a preferences
// element without niu_max_ncpus_pct gives it max_ncpus_pct, whose default 0
// is written out and then reads as 100.)
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/init_data.h"
#include "runtime/runtime_state.h"

namespace {

std::string written(const APP_INIT_DATA& aid) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (!f) abort();
  write_init_data_file(f, aid);
  fclose(f);
  std::string text(buf, len);
  free(buf);
  return text;
}

// Reads text into aid, which must succeed, and gives the writer's text of it.
std::string read_back(std::string text, APP_INIT_DATA& aid) {
  FILE* f = fmemopen(text.data(), text.size(), "r");
  if (!f) abort();
  if (parse_init_data_file(f, aid, stderr_reader_sink()) != 0) abort();
  fclose(f);
  return written(aid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fuzz_open_bytes(data, size);
  if (!f) return 0;
  APP_INIT_DATA aid;
  int r = parse_init_data_file(f, aid, stderr_reader_sink());
  fclose(f);
  if (r != 0) return 0;
  std::string once = written(aid);
  APP_INIT_DATA again;
  std::string twice = read_back(once, again);
  APP_INIT_DATA third;
  if (read_back(twice, third) != twice) abort();
  APP_INIT_DATA copy(aid);
  copy = again;
  // The runtime's own reading, and the checkpoint countdown made from its
  // period: any value must give an int without undefined behaviour.
  fuzz_enter_work_dir();
  if (!fuzz_write_file(INIT_DATA_FILE, data, size)) abort();
  if (quirn_read_init_data_file() == 0 && checkpoint_countdown_start() < 0) abort();
  return 0;
}
