// Test support for tests that play the client to an application in a child
// process: the slot's mapped segment, its init data and a shared view that
// the application writes what it did into.
#ifndef VMC_RUNTIME_CLIENT_SLOT_TEST_SUPPORT_H
#define VMC_RUNTIME_CLIENT_SLOT_TEST_SUPPORT_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "lib/testing/temp_dir.h"
#include "runtime/init_data.h"
#include "runtime/message_channel.h"
#include "runtime/shmem.h"

// Makes the slot in dir: a cleared segment, init data naming this process
// as the client (or no client, so that its heartbeats are missed) and a view
// of view_size bytes in the file "view". False when any of them can't be made.
inline bool make_client_slot(const SCOPED_TEMP_DIR& dir, bool lost_client, size_t view_size,
                             SHARED_SEGMENT** seg, void** view) {
  void* p = nullptr;
  if (!dir.ok() || create_shmem_mmap(dir.file(MMAP_FILE_NAME).c_str(), SHARED_SEGMENT_SIZE, &p)) return false;
  *seg = static_cast<SHARED_SEGMENT*>(p);
  clear_shared_segment(*seg);
  APP_INIT_DATA aid;
  aid.shm_key = -1;
  // With the client's process id the heartbeat deadline is not used.
  aid.client_pid = lost_client ? 0 : getpid();
  FILE* f = fopen(dir.file(INIT_DATA_FILE).c_str(), "w");
  if (!f) return false;
  write_init_data_file(f, aid);
  fclose(f);
  int fd = open(dir.file("view").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, 4096) != 0) return false;
  p = mmap(nullptr, view_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return false;
  *view = p;
  return true;
}

#endif
