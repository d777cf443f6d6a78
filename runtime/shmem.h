// The operating system's side of the shared segment: System V segments found
// by key and shared mappings of a file, created, attached, detached and
// removed. The application only attaches; creation and removal are there for
// a stand-in client or a test that builds the same block. Every operation
// returns 0 or -144 (shmget), -145 (shmctl) or -146 (shmat), after printing
// the system's reason with perror.
#ifndef VMC_RUNTIME_SHMEM_H
#define VMC_RUNTIME_SHMEM_H

#include <cstddef>

#define MMAP_FILE_NAME "quirn_mmap_file"

// Gets or creates the segment (mode 0666, else 0600); a nonzero gid becomes
// its group. Then attaches it read-write.
int create_shmem(int key, int size, int gid, void** pp);
// Attaches the existing segment with that key; size (when given) receives
// its size in bytes.
int attach_shmem(int key, void** pp, size_t* size = nullptr);
// Marks the segment for removal; 0 also when there is none.
int destroy_shmem(int key);
int detach_shmem(void* p);
// "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n" on standard error.
int print_shmem_info(int key);

// Opens or creates the file (mode 0666), grows it to size, maps it shared.
int create_shmem_mmap(const char* path, size_t size, void** pp);
// Maps the whole existing, nonempty file shared; size receives its length.
int attach_shmem_mmap(const char* path, void** pp, size_t* size = nullptr);
int detach_shmem_mmap(void* p, size_t size);

// The named segments of a separate graphics program: the mapped file
// "quirn_<name>_<slot>", created with mode 0660.
void graphics_shmem_name(const char* name, int slot, char* out, size_t size);
int create_graphics_shmem(const char* name, int slot, size_t size, void** pp);
int attach_graphics_shmem(const char* name, int slot, void** pp, size_t* size = nullptr);

#endif
