#include "runtime/safe_point.h"

#include <gnu/libc-version.h>
#include <link.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <ucontext.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct RANGE {
  uintptr_t start, end;
};

// Written once before any handler reads it, then published by the count.
RANGE ranges[32];
std::atomic<int> range_count{0};

struct SEARCH {
  uintptr_t marks[4];  // an address inside each object to find
  uintptr_t loader;    // the dynamic loader's load address
  char interpreter[256];  // and its name, as the program names it
  // -1 until the first object has been passed over, then the number of entries filled in ranges.
  int count;
};

// The upper bound is exclusive: with load address 0x1000, p_vaddr 0x200 and p_memsz 0x100, 0x12ff
// matches and 0x1300 does not.
bool holds(const dl_phdr_info* info, uintptr_t address) {
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (address >= start && address < start + ph.p_memsz) return true;
  }
  return false;
}

bool is_interpreter(const char* interpreter, const char* name) {
  if (!interpreter[0] || !name || !name[0]) return false;
  if (strcmp(interpreter, name) == 0) return true;
  struct stat a, b;
  return stat(interpreter, &a) == 0 && stat(name, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int note_object(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<SEARCH*>(data);
  // The program itself comes first: when it holds these (linked
  // statically), its own code can't be told from theirs.
  if (search->count < 0) {
    search->count = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
      const ElfW(Phdr)& ph = info->dlpi_phdr[i];
      if (ph.p_type != PT_INTERP || ph.p_filesz == 0) continue;
      const char* name = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
      size_t n = strnlen(name, ph.p_filesz);
      if (n < sizeof search->interpreter) memcpy(search->interpreter, name, n + 1);
    }
    return 0;
  }
  // By its load address, or (where that is not given: the loader run by
  // name, the program its argument) as the file the program names.
  bool wanted = (search->loader != 0 && info->dlpi_addr == search->loader) ||
                (search->loader == 0 && is_interpreter(search->interpreter, info->dlpi_name));
  for (uintptr_t mark : search->marks) wanted = wanted || holds(info, mark);
  if (!wanted) return 0;
  for (int i = 0; i < info->dlpi_phnum && search->count < 32; i++) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    ranges[search->count++] = {start, start + ph.p_memsz};
  }
  return 0;
}

}  // namespace

void find_lock_holding_code() {
  if (range_count.load(std::memory_order_acquire) > 0) return;
  SEARCH search = {{reinterpret_cast<uintptr_t>(&gnu_get_libc_version), reinterpret_cast<uintptr_t>(&malloc),
                    reinterpret_cast<uintptr_t>(&fflush), reinterpret_cast<uintptr_t>(&pthread_mutex_lock)},
                   getauxval(AT_BASE),
                   "",
                   -1};
  dl_iterate_phdr(note_object, &search);
  range_count.store(search.count, std::memory_order_release);
}

bool safe_point_address(uintptr_t pc) {
  int n = range_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++) {
    if (pc >= ranges[i].start && pc < ranges[i].end) return false;
  }
  return true;
}

bool interrupted_at_safe_point(const void* ucontext) {
  if (!ucontext) return true;
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  return safe_point_address(static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]));
#elif defined(__aarch64__)
  return safe_point_address(static_cast<uintptr_t>(uc->uc_mcontext.pc));
#else
  (void)uc;
  return true;
#endif
}
