/*
 * Exercises both kinds of shared memory against the real system, with one process playing both
 * sides. Each sharing test attaches the same block twice and writes through one address to read
 * through the other, which shows that the memory is shared and not copied. The keyed tests remove
 * their segment before and after use, because such a segment outlives the process. The file tests
 * work in temporary directories. Failure cases also check that the caller's pointer is left alone.
 */
#include "runtime/shmem.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/testing/temp_dir.h"
#include "runtime/message_channel.h"

namespace {

// A private key for this test process: nothing else uses it.
int test_key() { return int(0x56430000 | (getpid() & 0xffff)); }

TEST(Shmem, CreateAttachShareAndDestroyByKey) {
  int key = test_key();
  // An earlier run with the same process id bits may have left a segment, which create_shmem would
  // reuse.
  destroy_shmem(key);
  void* creator = nullptr;
  ASSERT_EQ(create_shmem(key, SHARED_SEGMENT_SIZE, 0, &creator), 0);
  auto* seg = static_cast<SHARED_SEGMENT*>(creator);
  clear_shared_segment(seg);

  void* app = nullptr;
  size_t size = 0;
  ASSERT_EQ(attach_shmem(key, &app, &size), 0);
  EXPECT_GE(size, size_t(SHARED_SEGMENT_SIZE));
  // Distinct addresses matter: with equal ones the message exchange below would prove nothing
  // about sharing.
  EXPECT_NE(app, creator);
  ASSERT_TRUE(seg->heartbeat.send("<heartbeat/>"));
  char out[MSG_CHANNEL_SIZE];
  ASSERT_TRUE(static_cast<SHARED_SEGMENT*>(app)->heartbeat.receive(out));
  EXPECT_STREQ(out, "<heartbeat/>");
  // Receiving through app must empty the channel as seen through seg, so the flag is shared in
  // both directions.
  EXPECT_FALSE(seg->heartbeat.full());
  EXPECT_EQ(print_shmem_info(key), 0);

  EXPECT_EQ(detach_shmem(app), 0);
  EXPECT_EQ(detach_shmem(creator), 0);
  EXPECT_EQ(destroy_shmem(key), 0);
  void* again = nullptr;
  // With both attachments gone before the removal, the key no longer finds anything.
  EXPECT_EQ(attach_shmem(key, &again), -144);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(destroy_shmem(key), 0) << "no segment is not an error";
  EXPECT_EQ(print_shmem_info(key), -144);
}

TEST(Shmem, GroupIdZeroLeavesTheGroup) {
  // A key apart from the first test's, so that a segment left by a failure there is not picked up
  // here.
  int key = test_key() + 1;
  destroy_shmem(key);
  void* p = nullptr;
  ASSERT_EQ(create_shmem(key, SHARED_SEGMENT_SIZE, 0, &p), 0);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(shmget(key, 0, 0), IPC_STAT, &ds), 0);
  // A new segment takes its creator's effective group, so this shows that gid 0 skipped the
  // IPC_SET step and did not assign group 0.
  EXPECT_EQ(ds.shm_perm.gid, getegid());
  detach_shmem(p);
  destroy_shmem(key);
}

TEST(Shmem, MappedFileSharesBetweenMappings) {
  SCOPED_TEMP_DIR dir("vmc_shmem_");
  ASSERT_TRUE(dir.ok());
  std::string path = dir.file(MMAP_FILE_NAME);
  void* creator = nullptr;
  ASSERT_EQ(create_shmem_mmap(path.c_str(), SHARED_SEGMENT_SIZE, &creator), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, SHARED_SEGMENT_SIZE);

  void* app = nullptr;
  size_t size = 0;
  ASSERT_EQ(attach_shmem_mmap(path.c_str(), &app, &size), 0);
  EXPECT_EQ(size, size_t(SHARED_SEGMENT_SIZE));
  static_cast<SHARED_SEGMENT*>(app)->app_status.send("<current_cpu_time>1</current_cpu_time>");
  EXPECT_TRUE(static_cast<SHARED_SEGMENT*>(creator)->app_status.full());
  EXPECT_EQ(detach_shmem_mmap(app, size), 0);
  // Reusing size for the creator's mapping works because it was checked above to equal the length
  // that mapping was made with.
  EXPECT_EQ(detach_shmem_mmap(creator, size), 0);
}

TEST(Shmem, MappedFileFailures) {
  SCOPED_TEMP_DIR dir("vmc_shmem_");
  ASSERT_TRUE(dir.ok());
  std::string empty = dir.file("empty");
  write_file(empty, "");
  // Two different paths to the same code: the empty file opens but is refused for its zero length,
  // while the missing one fails in open.
  struct {
    std::string path;
  } cases[] = {{empty}, {dir.file("missing")}};
  for (const auto& c : cases) {
    void* p = nullptr;
    EXPECT_EQ(attach_shmem_mmap(c.path.c_str(), &p), -144) << c.path;
    EXPECT_EQ(p, nullptr);
  }
  void* p = nullptr;
  EXPECT_EQ(create_shmem_mmap(dir.file("zero").c_str(), 0, &p), -144);
  EXPECT_EQ(p, nullptr);
  // O_CREAT makes the file but not the directories leading to it.
  EXPECT_EQ(create_shmem_mmap(dir.file("no/such/dir").c_str(), 100, &p), -144);
}

TEST(Shmem, GraphicsSegmentIsANamedMappedFile) {
  // The graphics names are relative paths, so the test enters the directory to keep the file
  // inside it.
  SCOPED_TEMP_DIR dir("vmc_shmem_", SCOPED_TEMP_DIR::ENTER);
  ASSERT_TRUE(dir.ok());
  char name[64];
  graphics_shmem_name("gfx", 3, name, sizeof name);
  EXPECT_STREQ(name, "quirn_gfx_3");
  void* p = nullptr;
  ASSERT_EQ(create_graphics_shmem("gfx", 3, 4096, &p), 0);
  static_cast<char*>(p)[10] = 42;
  void* q = nullptr;
  size_t size = 0;
  ASSERT_EQ(attach_graphics_shmem("gfx", 3, &q, &size), 0);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(static_cast<char*>(q)[10], 42);
  struct stat st;
  ASSERT_EQ(stat("quirn_gfx_3", &st), 0);
  // Holds whatever umask the test runs under, because the mode is set again after creation.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  detach_shmem_mmap(p, 4096);
  detach_shmem_mmap(q, 4096);
}

}  // namespace
