/*
 * Exercises the temporary directory and file helpers on the real file system. A tree with links
 * leading out of it is built by fill, then removed by the end of a scope or by clear, and the link
 * target outside must keep its content. The file helpers are checked by writing bytes and reading
 * them back.
 */
#include "lib/testing/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

namespace {

bool exists(const std::string& path) {
  struct stat st;
  // lstat examines a link itself, so a dangling link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::string cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : "";
}

// A tree with nested folders, an empty folder, and links that point out of
// it at a folder and a file that must survive its removal.
void fill(const SCOPED_TEMP_DIR& dir, const SCOPED_TEMP_DIR& outside) {
  write_file(outside.file("keep.txt"), "volunteer's");
  // A failed ASSERT here returns from fill alone; the calling test carries on.
  ASSERT_EQ(mkdir(dir.file("a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("a/b").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("empty").c_str(), 0755), 0);
  write_file(dir.file("a/b/deep.dat"), std::string(10000, 'x'));
  write_file(dir.file("top.txt"), "t");
  ASSERT_EQ(symlink(outside.path().c_str(), dir.file("a/to_dir").c_str()), 0);
  ASSERT_EQ(symlink(outside.file("keep.txt").c_str(), dir.file("to_file").c_str()), 0);
}

TEST(ScopedTempDir, RemovesItsTreeButNothingItsLinksPointAt) {
  SCOPED_TEMP_DIR outside("vmc_temp_dir_out_");
  ASSERT_TRUE(outside.ok());
  std::string start = cwd();
  std::string path;
  for (auto mode : {SCOPED_TEMP_DIR::STAY, SCOPED_TEMP_DIR::ENTER}) {
    SCOPED_TRACE(mode == SCOPED_TEMP_DIR::STAY ? "stay" : "enter");
    {
      SCOPED_TEMP_DIR dir("vmc_temp_dir_", mode);
      ASSERT_TRUE(dir.ok());
      // Copied out because the checks after the inner scope need the path once dir is destroyed.
      path = dir.path();
      EXPECT_EQ(path.rfind("/tmp/vmc_temp_dir_", 0), 0u) << path;
      EXPECT_EQ(cwd(), mode == SCOPED_TEMP_DIR::ENTER ? path : start);
      fill(dir, outside);
    }
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(cwd(), start);
    EXPECT_EQ(read_file(outside.file("keep.txt")), "volunteer's");
  }
}

TEST(ScopedTempDir, ClearEmptiesButKeepsTheEnteredDirectory) {
  SCOPED_TEMP_DIR outside("vmc_temp_dir_out_");
  SCOPED_TEMP_DIR dir("vmc_temp_dir_", SCOPED_TEMP_DIR::ENTER);
  ASSERT_TRUE(outside.ok() && dir.ok());
  fill(dir, outside);
  dir.clear();
  EXPECT_TRUE(exists(dir.path()));
  EXPECT_FALSE(exists(dir.file("top.txt")));
  EXPECT_FALSE(exists(dir.file("a")));
  EXPECT_EQ(read_file(outside.file("keep.txt")), "volunteer's");
  write_file("again.txt", "relative");  // the working directory is still it
  EXPECT_EQ(read_file(dir.file("again.txt")), "relative");
}

TEST(TestFiles, WholeFilesAndUnnamedFilesKeepEveryByte) {
  SCOPED_TEMP_DIR dir("vmc_temp_dir_");
  ASSERT_TRUE(dir.ok());
  // The explicit length 6 keeps the bytes after the embedded NUL. The 9000 bytes exceed the
  // helpers' 4096-byte buffer, so they arrive in pieces of 4096, 4096 and 808.
  const std::string cases[] = {"", "one line\n", std::string("a\0b\r\n\xff", 6), std::string(9000, 'q')};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.size());
    write_file(dir.file("f"), text);
    EXPECT_EQ(read_file(dir.file("f")), text);
    FILE* f = tmpfile_holding(text);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fgetc(f), text.empty() ? EOF : (unsigned char)text[0]) << "read from its start";
    // whole_stream rewinds first, so the byte taken by fgetc is included again.
    EXPECT_EQ(whole_stream(f), text);
    fclose(f);
  }
  write_file(dir.file("f"), "short");
  EXPECT_EQ(read_file(dir.file("f")), "short") << "a rewrite truncates";
  EXPECT_EQ(read_file(dir.file("missing")), std::nullopt);
  // On Linux fopen can open a directory for reading, but fread then fails, so the empty result
  // comes from the ferror check.
  EXPECT_EQ(read_file(dir.path()), std::nullopt) << "a directory is not a file";
}

}  // namespace
