/*
 * Runs the shared-folder functions on a real directory tree, each test once per resolver. The
 * fixture builds a slot directory next to an "outside" folder, fills "shared" with links and a
 * FIFO, and changes into the slot, because the functions find "shared" from the working directory.
 * Tests then try names that should be refused and compare the outside files with what was put
 * there.
 */
#include "supervisor/shared_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace {

// A file that can't be opened gives "", the same as an empty one, so callers compare with known
// contents.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A slot directory with "shared" beside a folder of the volunteer's that the
// guest must never reach: outside/secret (readable) and outside/victim
// (writable), plus the guest's hostile entries inside "shared".
class SharedFilesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    shared_files_force_component_walk(GetParam());
    // An array, not a pointer to a literal: mkdtemp writes the chosen name over the X's.
    char tmpl[] = "/tmp/vmc_shared_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
    ASSERT_EQ(mkdir((root_ + "/slot").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/slot/shared").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/slot/shared/dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/outside").c_str(), 0755), 0);
    put(root_ + "/outside/secret", "volunteer secret");
    put(root_ + "/outside/victim", "volunteer data");
    put(root_ + "/slot/shared/plain", "guest text");
    put(root_ + "/slot/shared/dir/inner", "inner text");
    std::string s = root_ + "/slot/shared/";
    ASSERT_EQ(symlink((root_ + "/outside/secret").c_str(), (s + "abs_link").c_str()), 0);
    // Relative targets count from the link's own folder: two steps up from slot/shared is the root
    // of the test tree.
    ASSERT_EQ(symlink("../../outside/secret", (s + "rel_link").c_str()), 0);
    ASSERT_EQ(symlink("../../outside/victim", (s + "victim_link").c_str()), 0);
    // The target doesn't exist, so a write that followed this link would create outside/new.
    ASSERT_EQ(symlink("../../outside/new", (s + "dangling").c_str()), 0);
    ASSERT_EQ(symlink("../../outside", (s + "midlink").c_str()), 0);
    ASSERT_EQ(symlink("plain", (s + "inner_link").c_str()), 0);
    // Nobody holds the other end, so an open that waited for one would hang the test.
    ASSERT_EQ(mkfifo((s + "fifo").c_str(), 0644), 0);
    ASSERT_EQ(chdir((root_ + "/slot").c_str()), 0);
  }
  void TearDown() override {
    // Back to the old directory first, since the tree about to be removed holds the current one.
    ASSERT_EQ(chdir(old_cwd_), 0);
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // The switch is process-wide and would otherwise carry over into later tests.
    shared_files_force_component_walk(false);
  }
  // The setup never makes "new" or "victim2"; either one existing means a write got out through
  // "dangling", "midlink" or a climbing name.
  bool outside_untouched() {
    return slurp(root_ + "/outside/secret") == "volunteer secret" &&
           slurp(root_ + "/outside/victim") == "volunteer data" &&
           access((root_ + "/outside/new").c_str(), F_OK) != 0 &&
           access((root_ + "/outside/victim2").c_str(), F_OK) != 0;
  }
  std::string root_;
  char old_cwd_[4096];
};

// Every name the guest could use to point outside, or at a non-file.
const char* const kRefusedNames[] = {
    "abs_link",          // link to an absolute path outside
    "rel_link",          // link climbing out
    "inner_link",        // link that stays inside is still a link
    "midlink/secret",    // link in a middle component
    "../../outside/secret",
    "dir/../../../outside/secret",
    "fifo",
    "missing",
    "",
};

TEST_P(SharedFilesTest, GuestReadsNeverReachOutsideFiles) {
  for (const char* name : kRefusedNames) {
    SCOPED_TRACE(name);
    // Filled beforehand, so the check for "" shows that the call cleared the text even though it
    // failed.
    std::string text = "unchanged";
    EXPECT_FALSE(shared_file_exists(name));
    struct stat st;
    EXPECT_EQ(stat_shared_file(name, st), -1);
    long long size = -1;
    EXPECT_EQ(read_shared_file_string(name, text, 1 << 16, size), -161);
    EXPECT_EQ(text, "");
    text = "unchanged";
    EXPECT_EQ(read_shared_file_tail(name, text, 32), -161);
    EXPECT_EQ(text, "");
    EXPECT_EQ(open_shared_file(name, "r"), nullptr);
  }
  EXPECT_TRUE(outside_untouched());
}

TEST_P(SharedFilesTest, RegularFilesAreReadAndStatted) {
  std::string text;
  long long size = 0;
  EXPECT_TRUE(shared_file_exists("plain"));
  // A directory counts for existence, although opening it for reading would be refused.
  EXPECT_TRUE(shared_file_exists("dir"));
  EXPECT_EQ(read_shared_file_string("plain", text, 1 << 16, size), 0);
  EXPECT_EQ(text, "guest text");
  EXPECT_EQ(read_shared_file_string("dir/inner", text, 1 << 16, size), 0);
  EXPECT_EQ(text, "inner text");
  EXPECT_EQ(size, 10);
  // "inner text" has 10 bytes: with a limit of 5 the text is cut to "inner", while size still
  // tells the full 10.
  EXPECT_EQ(read_shared_file_string("dir/inner", text, 5, size), -131);
  EXPECT_EQ(text, "inner");
  EXPECT_EQ(size, 10);
  EXPECT_EQ(read_shared_file_tail("dir/inner", text, 4), 0);
  EXPECT_EQ(text, "text");
  struct stat st;
  ASSERT_EQ(stat_shared_file("dir/inner", st), 0);
  EXPECT_EQ(st.st_size, 10);
}

TEST_P(SharedFilesTest, WritesNeverGoThroughALink) {
  const char* const targets[] = {"victim_link", "dangling", "midlink/victim",
                                 "midlink/victim2", "../../outside/victim2", "fifo"};
  for (const char* name : targets) {
    SCOPED_TRACE(name);
    for (const char* mode : {"w", "a"}) {
      FILE* f = open_shared_file(name, mode);
      EXPECT_EQ(f, nullptr);
      if (f) fclose(f);
    }
    EXPECT_NE(copy_to_shared_directory("../outside_src", name), 0);
  }
  // The source is readable this time, so -161 can only come from the destination; an unreadable
  // source would give -108.
  put("copy_src", "project file");
  for (const char* name : targets) {
    SCOPED_TRACE(name);
    EXPECT_EQ(copy_to_shared_directory("copy_src", name), -161);
  }
  EXPECT_TRUE(outside_untouched());
  // The link itself is left as the guest made it.
  char buf[64] = {};
  EXPECT_GT(readlink("shared/victim_link", buf, sizeof buf - 1), 0);
}

TEST_P(SharedFilesTest, WritesCreateAndTruncateRegularFiles) {
  FILE* f = open_shared_file("cmdline", "wb");
  ASSERT_NE(f, nullptr);
  fputs("--a 1 ", f);
  fclose(f);
  EXPECT_EQ(slurp("shared/cmdline"), "--a 1 ");
  // The second text is shorter on purpose: without truncation the file would read "x-a 1 ".
  f = open_shared_file("cmdline", "wb");
  ASSERT_NE(f, nullptr);
  fputs("x", f);
  fclose(f);
  EXPECT_EQ(slurp("shared/cmdline"), "x");

  put("copy_src", "project file");
  EXPECT_EQ(copy_to_shared_directory("copy_src", "copied"), 0);
  EXPECT_EQ(slurp("shared/copied"), "project file");
  // An existing regular file is refused with the same code as a link, and its contents stay.
  EXPECT_EQ(copy_to_shared_directory("copy_src", "plain"), -161);  // existing kept
  EXPECT_EQ(slurp("shared/plain"), "guest text");
  EXPECT_EQ(copy_to_shared_directory("no_such_source", "other"), -108);
}

TEST_P(SharedFilesTest, DeleteRemovesOnlyEntriesInsideShared) {
  // The first name fails at a link in the parent path, the next two at the climb out of the
  // folder; nothing is unlinked for them.
  delete_shared_file("midlink/victim");
  delete_shared_file("../../outside/victim");
  delete_shared_file("dir/../../../outside/victim");
  EXPECT_TRUE(outside_untouched());
  delete_shared_file("victim_link");  // the link goes, its target stays
  EXPECT_EQ(access("shared/victim_link", F_OK), -1);
  EXPECT_TRUE(outside_untouched());
  delete_shared_file("dir/inner");
  EXPECT_EQ(access("shared/dir/inner", F_OK), -1);
}

TEST_P(SharedFilesTest, ARefusedNameIsLoggedOnce) {
  // The record of reported names lives for the process: use a fresh name.
  std::string name = GetParam() ? "fresh_link_walk" : "fresh_link_kernel";
  ASSERT_EQ(symlink("plain", ("shared/" + name).c_str()), 0);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(shared_file_exists(name));
  std::string err = testing::internal::GetCapturedStderr();
  size_t first = err.find(name);
  ASSERT_NE(first, std::string::npos) << err;
  // Three lookups were refused, yet the name may occur only once in the log.
  EXPECT_EQ(err.find(name, first + 1), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(BothResolvers, SharedFilesTest, ::testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           // Used as the test name's suffix. On a kernel without openat2 the
                           // "Kernel" run falls back to the walk as well.
                           return i.param ? std::string("ComponentWalk") : std::string("Kernel");
                         });

}  // namespace
