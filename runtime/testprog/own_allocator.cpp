// An allocator of the program's own in place of the C library's: size
// classes of powers of two over one large mapping, under one spin lock, so
// that a thread stopped inside malloc or free holds a lock that lies in the
// program, not in the C library.
#include <errno.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

const size_t kArena = size_t(1) << 33;  // reserved, touched as used
const size_t kHeader = 16;

struct FREE_BLOCK {
  FREE_BLOCK* next;
};

std::atomic_flag lock = ATOMIC_FLAG_INIT;
char* arena = nullptr;
size_t used = 0;
FREE_BLOCK* free_lists[64] = {};

int size_class(size_t n) {
  int c = 5;
  while ((size_t(1) << c) < n + kHeader) c++;
  return c;
}

void* allocate(size_t n) {
  if (n > (size_t(1) << 40)) {
    errno = ENOMEM;
    return nullptr;
  }
  int c = size_class(n);
  while (lock.test_and_set(std::memory_order_acquire)) {
  }
  char* block = nullptr;
  if (free_lists[c]) {
    block = reinterpret_cast<char*>(free_lists[c]);
    free_lists[c] = free_lists[c]->next;
  } else {
    if (!arena) {
      void* p = mmap(nullptr, kArena, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      arena = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    }
    if (arena && used + (size_t(1) << c) <= kArena) {
      block = arena + used;
      used += size_t(1) << c;
    }
  }
  lock.clear(std::memory_order_release);
  if (!block) {
    errno = ENOMEM;
    return nullptr;
  }
  *reinterpret_cast<size_t*>(block) = size_t(c);
  return block + kHeader;
}

void release(void* p) {
  if (!p) return;
  char* block = static_cast<char*>(p) - kHeader;
  int c = int(*reinterpret_cast<size_t*>(block));
  while (lock.test_and_set(std::memory_order_acquire)) {
  }
  auto* f = reinterpret_cast<FREE_BLOCK*>(block);
  f->next = free_lists[c];
  free_lists[c] = f;
  lock.clear(std::memory_order_release);
}

size_t usable(void* p) {
  char* block = static_cast<char*>(p) - kHeader;
  return (size_t(1) << *reinterpret_cast<size_t*>(block)) - kHeader;
}

}  // namespace

extern "C" {

void* malloc(size_t n) { return allocate(n); }
void free(void* p) { release(p); }
void* calloc(size_t count, size_t size) {
  if (size && count > SIZE_MAX / size) return nullptr;
  void* p = allocate(count * size);
  if (p) memset(p, 0, count * size);
  return p;
}
void* realloc(void* p, size_t n) {
  if (!p) return allocate(n);
  if (n <= usable(p)) return p;
  void* q = allocate(n);
  if (q) {
    memcpy(q, p, usable(p));
    release(p);
  }
  return q;
}
size_t malloc_usable_size(void* p) { return p ? usable(p) : 0; }
// Blocks of a power-of-two class start 16 bytes past a multiple of their
// size; larger alignments are not asked for by this program.
int posix_memalign(void** out, size_t align, size_t n) {
  if (align > kHeader) return EINVAL;
  *out = allocate(n);
  return *out ? 0 : ENOMEM;
}
void* aligned_alloc(size_t align, size_t n) { return align > kHeader ? nullptr : allocate(n); }
void* memalign(size_t align, size_t n) { return aligned_alloc(align, n); }

}  // extern "C"
