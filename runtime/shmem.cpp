/*
 * Wraps the System V and mmap calls so that callers get a status code and, through pp, an address.
 * Creating a keyed segment ends in the same attach by key that a plain attacher uses. The
 * mapped-file variants share one helper that sizes the file and one that maps it and gives up the
 * descriptor. Nothing is remembered between calls: the caller keeps the key for removal, and the
 * address, with the length for a mapping, for detaching.
 */
#include "runtime/shmem.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

int create_shmem(int key, int size, int gid, void** pp) {
  // Without IPC_EXCL an existing segment with this key is reused with its contents, so a caller
  // that needs a blank block must clear it.
  int id = shmget(key, size, IPC_CREAT | 0666);
  if (id < 0) id = shmget(key, size, IPC_CREAT | 0600);
  if (id < 0) {
    perror("shmget");
    fprintf(stderr, "shmem size: %d\n", size);
    return -144;
  }
  if (gid) {
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) < 0) {
      perror("shmget: shmctl STAT");
      return -144;
    }
    // IPC_SET also writes the owner and mode, so ds must come from IPC_STAT for those to stay
    // unchanged.
    ds.shm_perm.gid = gid;
    if (shmctl(id, IPC_SET, &ds) < 0) {
      perror("shmget: shmctl IPC_SET");
      return -144;
    }
  }
  return attach_shmem(key, pp);
}

int attach_shmem(int key, void** pp, size_t* size) {
  // Size 0 without IPC_CREAT finds a segment of whatever size and creates none.
  int id = shmget(key, 0, 0);
  if (id < 0) {
    perror("shmget in attach_shmem");
    return -144;
  }
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    perror("shmat");
    return -146;
  }
  // A failed size query reports 0 but leaves the attachment valid, so the call still succeeds.
  if (size) {
    struct shmid_ds ds;
    *size = shmctl(id, IPC_STAT, &ds) == 0 ? ds.shm_segsz : 0;
  }
  *pp = p;
  return 0;
}

int destroy_shmem(int key) {
  int id = shmget(key, 0, 0);
  if (id < 0) return 0;
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) < 0) {
    perror("shmctl STAT");
    return -145;
  }
  // Existing attachments stay usable; the system frees the memory after the last one is detached.
  if (shmctl(id, IPC_RMID, &ds) < 0) {
    perror("shmctl RMID");
    return -145;
  }
  return 0;
}

int detach_shmem(void* p) { return shmdt(p) == 0 ? 0 : -146; }

int print_shmem_info(int key) {
  int id = shmget(key, 0, 0);
  if (id < 0) return -144;
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) < 0) return -145;
  fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", unsigned(key), id,
          int(ds.shm_segsz), int(ds.shm_nattch));
  return 0;
}

namespace {

// Takes over fd and closes it whether or not mmap succeeds; the mapping does not need it
// afterwards.
int map_open_file(int fd, size_t size, void** pp) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return -144;
  *pp = p;
  return 0;
}

int create_mapped_file(const char* path, size_t size, int mode, void** pp) {
  if (size == 0) return -144;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return -144;
  struct stat st;
  if (fstat(fd, &st) < 0) {
    close(fd);
    return -144;
  }
  // Writing only the last byte sets the length: for size 4096 and an empty file, one byte at
  // offset 4095. The gap reads as zeros. A longer file is not cut, and only its first size bytes
  // are mapped.
  if (size_t(st.st_size) < size) {
    char zero = 0;
    if (lseek(fd, off_t(size) - 1, SEEK_SET) < 0 || write(fd, &zero, 1) != 1) {
      close(fd);
      return -144;
    }
  }
  return map_open_file(fd, size, pp);
}

}  // namespace

int create_shmem_mmap(const char* path, size_t size, void** pp) {
  return create_mapped_file(path, size, 0666, pp);
}

int attach_shmem_mmap(const char* path, void** pp, size_t* size) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return -144;
  struct stat st;
  if (fstat(fd, &st) < 0 || st.st_size == 0) {
    close(fd);
    return -144;
  }
  int rc = map_open_file(fd, size_t(st.st_size), pp);
  if (rc == 0 && size) *size = size_t(st.st_size);
  return rc;
}

int detach_shmem_mmap(void* p, size_t size) { return munmap(p, size) == 0 ? 0 : -144; }

void graphics_shmem_name(const char* name, int slot, char* out, size_t size) {
  snprintf(out, size, "quirn_%s_%d", name, slot);
}

int create_graphics_shmem(const char* name, int slot, size_t size, void** pp) {
  char path[256];
  graphics_shmem_name(name, slot, path, sizeof path);
  int rc = create_mapped_file(path, size, 0660, pp);
  // The umask narrows the mode given to open (0660 under 022 becomes 0640), and an existing file
  // keeps its old mode; chmod settles both.
  if (rc == 0) chmod(path, 0660);
  return rc;
}

int attach_graphics_shmem(const char* name, int slot, void** pp, size_t* size) {
  char path[256];
  graphics_shmem_name(name, slot, path, sizeof path);
  return attach_shmem_mmap(path, pp, size);
}
