// The client's init data with its nested host, proxy and preference records.
// Whatever is read, the writer's text must read back to the same text.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/init_data.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fuzz_open_bytes(data, size);
  if (!f) return 0;
  APP_INIT_DATA aid;
  int r = parse_init_data_file(f, aid);
  fclose(f);
  if (r != 0) return 0;
  std::string once = written(aid);
  APP_INIT_DATA again;
  FILE* g = fmemopen(once.data(), once.size(), "r");
  if (!g) abort();
  if (parse_init_data_file(g, again) != 0) abort();
  fclose(g);
  if (written(again) != once) abort();
  APP_INIT_DATA copy(aid);
  copy = again;
  return 0;
}
