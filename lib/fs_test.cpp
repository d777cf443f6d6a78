/*
 * Checks the file functions against real files in a temporary directory, mostly by comparing the
 * returned status code and then the state of the files. Functions that sleep between retries run
 * under a fake clock, which records each sleep, so the tests can assert how often and how long a
 * function waited without waiting themselves. That clock is installed through set_clock and must
 * be taken out again before the clock object goes out of scope. Tables of cases drive the tests
 * with many inputs. Locks and whole-file writes are also tried from a second process and from
 * several threads.
 */
#include "lib/fs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/fake_clock.h"
#include "lib/testing/temp_dir.h"

namespace {

// Gives each test a temporary directory of its own; path() turns a bare name into a path inside
// it, so tests can reuse names such as "f" without meeting each other's files.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  std::string path(const std::string& name) const { return dir_.file(name); }
  void write(const std::string& name, const std::string& data) { write_file(path(name), data); }
  // An unreadable file gives "" just like an empty one, so a test that must tell them apart calls
  // read_file itself with another fallback.
  static std::string contents(const std::string& p) { return read_file(p).value_or(""); }

  // A descriptor that isn't open makes fcntl return -1 and counts as false, not as close-on-exec.
  static bool close_on_exec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC);
  }

  // The iterator holds a descriptor on /proc/self/fd while it counts, and that one is counted too.
  // Only the difference between two calls means something, not the number itself.
  static int open_descriptors() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)e;
      n++;
    }
    return n;
  }

  SCOPED_TEMP_DIR dir_{"vmc_fs_test_"};
};

// 1000 bytes where each position can be told from its neighbours.
std::string numbered_bytes(size_t n) {
  std::string s(n, 0);
  // 7 and 26 share no factor, so 26 bytes in a row are all different, and i / 26 shifts the next
  // run by one letter: position 0 gives 'A', 1 gives 'H', 26 gives 'B'. The pattern repeats after
  // 676 bytes.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
  return s;
}

TEST_F(FsTest, TypeTestsFollowLinksOnlyForExistence) {
  write("file", "x");
  ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink(path("dir").c_str(), path("link_dir").c_str()), 0);
  ASSERT_EQ(symlink(path("file").c_str(), path("link_file").c_str()), 0);
  // The target is never created: stat, which follows the link, fails, while lstat still sees the
  // link. That is why this name doesn't exist and yet is a link.
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);

  struct Case {
    const char* name;
    bool exists, directory, link;
  } cases[] = {
      {"file", true, false, false},      {"dir", true, true, false},
      {"link_dir", true, false, true},   {"link_file", true, false, true},
      {"dangling", false, false, true},  {"missing", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path(c.name);
    EXPECT_EQ(path_exists(p.c_str()), c.exists);
    EXPECT_EQ(is_directory(p.c_str()), c.directory);
    EXPECT_EQ(is_symbolic_link(p.c_str()), c.link);
  }
}

TEST_F(FsTest, FileSize) {
  write("f", std::string(1234, 'z'));
  double size = -1;
  EXPECT_EQ(get_file_size(path("f").c_str(), size), 0);
  EXPECT_EQ(size, 1234);
  // A value the call could not produce by chance shows that a failed call leaves the output
  // parameter as it was.
  size = 7;
  EXPECT_EQ(get_file_size(path("missing").c_str(), size), -161);
  EXPECT_EQ(size, 7);
}

TEST_F(FsTest, OpenReadOfMissingFileFailsWithoutSleeping) {
  SCOPED_FAKE_CLOCK fake;
  // A mode with 'r' in it is refused by the existence test before the first fopen, so the retry
  // loop and its sleep are never reached.
  EXPECT_EQ(open_file_retrying(path("missing").c_str(), "r"), nullptr);
  EXPECT_EQ(open_file_retrying(path("missing").c_str(), "rb"), nullptr);
  EXPECT_TRUE(fake.clock.sleeps().empty());
}

TEST_F(FsTest, OpenWriteInMissingDirectoryFailsAfterOneShortSleep) {
  SCOPED_FAKE_CLOCK fake;
  // Mode "w" skips the existence test, so fopen itself fails. The loop sleeps once before it looks
  // at the saved error, and anything but EINTR then ends it.
  EXPECT_EQ(open_file_retrying(path("no/such/file").c_str(), "w"), nullptr);
  std::vector<double> sleeps = fake.clock.sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_GE(sleeps[0], 0);
  EXPECT_LE(sleeps[0], 1);
}

// A sleep that was interrupted and resumed leaves errno at EINTR.
struct INTERRUPTED_CLOCK : FAKE_CLOCK {
  void sleep(double s) override {
    FAKE_CLOCK::sleep(s);
    // Set after the base class's sleep so that it is the last thing the caller sees in errno. A
    // retry loop that read errno only after sleeping would take it for an interrupted open and go
    // round five times.
    errno = EINTR;
  }
};

TEST_F(FsTest, OpenRetriesOnlyWhenTheOpenItselfWasInterrupted) {
  INTERRUPTED_CLOCK clock;
  // SCOPED_FAKE_CLOCK holds a plain FAKE_CLOCK, so a derived clock is installed by hand. It is
  // removed before the checks, since the pointer must not outlive this local object.
  set_clock(&clock);
  FILE* f = open_file_retrying(path("no/such/file").c_str(), "w");
  set_clock(nullptr);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(clock.sleeps().size(), 1u) << "the sleep's errno was taken for the open's";
}

TEST_F(FsTest, EveryOpenedFileIsCloseOnExec) {
  SCOPED_FAKE_CLOCK fake;
  write("f", "data");
  // One file serves all modes; "w" and "wb" empty it, which doesn't matter here because only the
  // descriptor's flag is examined.
  for (const char* mode : {"r", "rb", "r+", "w", "a", "wb", "a+"}) {
    SCOPED_TRACE(mode);
    FILE* f = open_file_retrying(path("f").c_str(), mode);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(close_on_exec(fileno(f)));
    fclose(f);
  }
  EXPECT_TRUE(fake.clock.sleeps().empty());
}

TEST_F(FsTest, RemoveFile) {
  SCOPED_FAKE_CLOCK fake;
  // An absent file counts as removed, and is found absent before any unlink, so no retry begins.
  EXPECT_EQ(remove_file(path("missing").c_str()), 0);
  write("f", "x");
  EXPECT_EQ(remove_file(path("f").c_str()), 0);
  EXPECT_FALSE(path_exists(path("f").c_str()));
  EXPECT_TRUE(fake.clock.sleeps().empty());
}

TEST_F(FsTest, RemoveFileGivesUpFiveSecondsAfterTheFirstFailure) {
  SCOPED_FAKE_CLOCK fake;
  // unlink of a directory always fails, even for root.
  ASSERT_EQ(mkdir(path("d").c_str(), 0700), 0);
  double start = fake.clock.now();
  EXPECT_EQ(remove_file(path("d").c_str()), -110);
  std::vector<double> sleeps = fake.clock.sleeps();
  ASSERT_FALSE(sleeps.empty());
  for (double s : sleeps) {
    EXPECT_GE(s, 0);
    EXPECT_LE(s, 2);
  }
  // Fake time moves only by the sleeps, so this is their sum. The elapsed time is tested after
  // each failed unlink: with sleeps of 1.5, 1.9, 1.2 and 0.8 the sums are 1.5, 3.4, 4.6 and 5.4,
  // and the fourth ends it. Without the last sleep the sum, 4.6, must still be under 5.
  double waited = fake.clock.now() - start;
  EXPECT_GE(waited, 5);
  EXPECT_LT(waited - sleeps.back(), 5) << "kept retrying after 5 s";
}

// A clock whose first sleep clears the obstacle, as when another process
// lets go of the file.
struct CLEARING_CLOCK : FAKE_CLOCK {
  std::string dir;
  void sleep(double s) override {
    // Asked before the base class records this sleep, so the list is empty only on the first one.
    // sleeps() has released the clock's mutex by the time FAKE_CLOCK::sleep locks it; the mutex
    // can't be locked twice by one thread.
    if (sleeps().empty()) {
      rmdir(dir.c_str());
      write_file(dir, "now a file");
    }
    FAKE_CLOCK::sleep(s);
  }
};

TEST_F(FsTest, RemoveFileSucceedsOnARetry) {
  CLEARING_CLOCK clock;
  clock.dir = path("d");
  ASSERT_EQ(mkdir(clock.dir.c_str(), 0700), 0);
  set_clock(&clock);
  int rc = remove_file(clock.dir.c_str());
  set_clock(nullptr);
  EXPECT_EQ(rc, 0);
  // One failed unlink on the directory, one sleep that swaps it for a file, one unlink that
  // succeeds.
  EXPECT_EQ(clock.sleeps().size(), 1u);
  EXPECT_FALSE(path_exists(clock.dir.c_str()));
}

TEST_F(FsTest, CreateDirectory) {
  // With this mask in force a plain mkdir with 0771 would give 0751, so the mode checked below
  // shows that the mask was set aside during the call.
  mode_t old = umask(022);
  EXPECT_EQ(create_directory(path("new").c_str()), 0);
  // umask returns the mask it replaces: this reads what create_directory left behind and puts back
  // the test process's own in one step.
  mode_t after = umask(old);
  EXPECT_EQ(after, 022) << "umask not restored";
  struct stat sb;
  ASSERT_EQ(stat(path("new").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 07777, 0771u);

  EXPECT_EQ(create_directory(path("new").c_str()), 0);
  // Only the last component is created; a missing parent is an error, not something to fill in.
  EXPECT_EQ(create_directory(path("missing/child").c_str()), -192);
  write("file", "x");
  // The name is taken by a regular file, so the early return for an existing directory doesn't
  // apply and mkdir fails.
  EXPECT_EQ(create_directory(path("file").c_str()), -192);
}

TEST_F(FsTest, AbsolutePath) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char out[4096];
  // An empty name gives the working directory without a slash at its end.
  absolute_path("", out);
  EXPECT_EQ(std::string(out), cwd);
  absolute_path("slot/file.txt", out);
  EXPECT_EQ(std::string(out), std::string(cwd) + "/slot/file.txt");

  // A name too long for the buffer is cut, never written past its end.
  std::string long_name(5000, 'n');
  // The 16 bytes past the 4096 that absolute_path may fill keep their '#' unless it writes too
  // far. The cut text takes 4095 characters and its terminator index 4095, so index 4096 is the
  // first that must be untouched.
  char guarded[4096 + 16];
  memset(guarded, '#', sizeof guarded);
  absolute_path(long_name.c_str(), guarded);
  EXPECT_EQ(strlen(guarded), 4095u);
  EXPECT_EQ(guarded[4096], '#');
}

TEST_F(FsTest, ReadFileTextLimitAndTail) {
  const std::string data = numbered_bytes(1000);
  write("f", data);
  // from and length give the part of the data expected back. Limit 0 means no limit, and a limit
  // at or above the file's size changes nothing, with or without tail; 999 with tail is the
  // smallest cut and starts at byte 1.
  struct Case {
    size_t limit;
    bool tail;
    size_t from, length;
  } cases[] = {
      {100, true, 900, 100}, {100, false, 0, 100}, {0, false, 0, 1000},
      {0, true, 0, 1000},    {1000, true, 0, 1000}, {5000, true, 0, 1000},
      {999, true, 1, 999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " tail " << c.tail);
    char* buf = nullptr;
    ASSERT_EQ(read_file_text(path("f").c_str(), buf, c.limit, c.tail), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(std::string(buf), data.substr(c.from, c.length));
    free(buf);
  }
}

TEST_F(FsTest, ReadFileTextEmptyFile) {
  write("empty", "");
  char* buf = nullptr;
  // Even with nothing to read there is a buffer of one byte for the terminator, which the caller
  // must free.
  ASSERT_EQ(read_file_text(path("empty").c_str(), buf, 0, false), 0);
  EXPECT_STREQ(buf, "");
  free(buf);
}

TEST_F(FsTest, ReadFileTextErrors) {
  char* buf = nullptr;
  EXPECT_EQ(read_file_text(path("missing").c_str(), buf, 0, false), -161);
  // The buffer pointer is assigned only on success, so after an error there is nothing to free.
  EXPECT_EQ(buf, nullptr);

  // A socket has a size but cannot be opened, whoever runs the test.
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = path("sock");
  // sun_path is a short fixed array, and the strcpy below relies on this check when the temporary
  // directory has a long path.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // stat succeeds on the socket's name, so the size step passes and the failure comes from fopen:
  // -108 rather than -161.
  EXPECT_EQ(read_file_text(sock.c_str(), buf, 0, false), -108);
  EXPECT_EQ(buf, nullptr);
  close(s);
}

TEST_F(FsTest, ReadFileStringStopsAtNulAndClearsOnError) {
  // The length is given because the constructor would otherwise stop at the NUL: 6 + 1 + 5 = 12
  // bytes.
  write("f", std::string("before\0after", 12));
  std::string text = "old";
  EXPECT_EQ(read_file_string(path("f").c_str(), text, 0, false), 0);
  EXPECT_EQ(text, "before");
  // The tail of 5 bytes begins just after the NUL, so the text comes back whole.
  EXPECT_EQ(read_file_string(path("f").c_str(), text, 5, true), 0);
  EXPECT_EQ(text, "after");
  EXPECT_EQ(read_file_string(path("missing").c_str(), text, 0, false), -161);
  EXPECT_EQ(text, "");
}

TEST_F(FsTest, BoundedReadKeepsAtMostTheLimit) {
  const std::string data = numbered_bytes(1000);
  // The cases sit on both sides of the limit. With limit 0 one byte is still read, which is how a
  // file that is not empty is told from one that is.
  struct Case {
    size_t file_size, limit;
    int result;
    size_t kept;
  } cases[] = {
      {0, 100, 0, 0},      {99, 100, 0, 99},      {100, 100, 0, 100},
      {101, 100, -131, 100}, {1000, 100, -131, 100}, {1000, 0, -131, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.file_size << " limit " << c.limit);
    write("f", data.substr(0, c.file_size));
    int fd = open(path("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The old text and the size of -1 show that both outputs are overwritten whatever the result.
    std::string text = "stale";
    long long size = -1;
    EXPECT_EQ(read_descriptor_bounded(fd, text, c.limit, size), c.result);
    EXPECT_EQ(text, data.substr(0, c.kept));
    EXPECT_EQ(size, static_cast<long long>(c.file_size));
    close(fd);
  }
}

// A file whose size says nothing (a pipe here, a file still being written in
// practice) is read only to one byte past the limit.
TEST_F(FsTest, BoundedReadStopsOnAFileThatGrows) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const std::string data = numbered_bytes(1000);
  // The leading :: is needed because the fixture has a write of its own. The 1000 bytes fit in the
  // pipe's buffer, so the call doesn't block with no reader at work yet.
  ASSERT_EQ(::write(p[1], data.data(), data.size()), 1000);
  std::string text;
  long long size = 0;
  // The pipe reports size 0, so the buffer starts at 1 byte, then grows to 11, the limit plus one.
  // Filling it proves there is more than 10, and 11 is then the size as far as known.
  EXPECT_EQ(read_descriptor_bounded(p[0], text, 10, size), -131);
  EXPECT_EQ(text, data.substr(0, 10));
  EXPECT_EQ(size, 11);
  std::string rest(2000, 0);
  EXPECT_EQ(read(p[0], &rest[0], rest.size()), 1000 - 11);  // nothing more was taken
  close(p[0]);
  close(p[1]);
}

TEST_F(FsTest, TailReadTakesTheLastBytes) {
  const std::string data = numbered_bytes(1000);
  write("f", data);
  write("empty", "");
  int fd = open(path("f").c_str(), O_RDONLY);
  int empty = open(path("empty").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_GE(empty, 0);
  std::string text;
  EXPECT_EQ(read_descriptor_tail(fd, text, 32), 0);
  EXPECT_EQ(text, data.substr(968));
  // The read before left the position at the end of the file; this one works because the function
  // seeks for itself.
  EXPECT_EQ(read_descriptor_tail(fd, text, 5000), 0);
  EXPECT_EQ(text, data);
  EXPECT_EQ(read_descriptor_tail(empty, text, 32), 0);
  EXPECT_EQ(text, "");
  close(fd);
  close(empty);
  // Nothing may open a descriptor between the close and this call, or the number could be in use
  // again and the read succeed.
  EXPECT_EQ(read_descriptor_tail(fd, text, 32), -102);  // closed
}

TEST_F(FsTest, LinesAreReadWithABoundedBuffer) {
  // The buffer holds 8 bytes, so a line of exactly 8 is passed on before its line end is seen. The
  // '\n' that arrives next only ends the skipping and must not yield an empty line; the case
  // "exactly the bound" watches for that.
  struct Case {
    const char* name;
    std::string content;
    size_t max_line;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty", "", 8, {}},
      {"lines", "a\nbb\n\nccc\n", 8, {"a", "bb", "", "ccc"}},
      {"no last line end", "a\nbb", 8, {"a", "bb"}},
      {"exactly the bound", "12345678\nx\n", 8, {"12345678", "x"}},
      {"longer lines are cut", "123456789\nx\n" + std::string(100, 'y') + "\nz", 8,
       {"12345678", "x", "yyyyyyyy", "z"}},
      {"cut without a line end", std::string(20, 'q'), 8, {"qqqqqqqq"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("f", c.content);
    int fd = open(path("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<std::string> got;
    EXPECT_EQ(read_lines_bounded(fd, c.max_line, [&](const char* text, size_t size) {
                EXPECT_EQ(text[size], 0);
                // The text is copied because the pointer leads into the reader's single buffer,
                // which the next line overwrites.
                got.emplace_back(text, size);
              }),
              0);
    EXPECT_EQ(got, c.lines);
    close(fd);
  }
}

TEST_F(FsTest, CopyFileCopiesBytesAndRewritesTheDestination) {
  SCOPED_FAKE_CLOCK fake;
  // Longer than two copy blocks, with every byte value.
  std::string data(200000, 0);
  // 31 is odd, so each run of 256 bytes takes every value once, NUL and '\n' included.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31 % 256);
  write("src", data);
  // Longer than the source, so bytes of the old content would remain at the end if the destination
  // weren't truncated.
  write("dst", std::string(300000, 'x'));
  EXPECT_EQ(copy_file(path("src").c_str(), path("dst").c_str()), 0);
  EXPECT_EQ(contents(path("dst")), data);
  EXPECT_EQ(contents(path("src")), data);

  write("empty", "");
  EXPECT_EQ(copy_file(path("empty").c_str(), path("dst").c_str()), 0);
  EXPECT_EQ(contents(path("dst")), "");
}

TEST_F(FsTest, CopyFileErrorsLeakNoDescriptor) {
  SCOPED_FAKE_CLOCK fake;
  write("small", "small file");
  write("big", std::string(100000, 'b'));
  ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
  // The cases fail at successive steps: opening the source, opening the destination, reading,
  // writing, closing. The small file's 10 bytes stay in the stdio buffer, so fwrite reports
  // success and the full device shows only when fclose flushes them.
  struct Case {
    std::string src, dst;
    int result;
  } cases[] = {
      {path("missing"), path("out"), -108},
      {path("small"), path("no/dir/out"), -108},
      {path("dir"), path("out"), -104},          // reading a directory fails
      {path("big"), "/dev/full", -105},          // a block written short
      {path("small"), "/dev/full", -241},        // buffered; only close fails
  };
  // Taken once before the loop, so a descriptor leaked by one case would fail the later cases too.
  int before = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src + " -> " + c.dst);
    EXPECT_EQ(copy_file(c.src.c_str(), c.dst.c_str()), c.result);
    EXPECT_EQ(open_descriptors(), before);
  }
}

// The names in the test directory, dot names included.
std::vector<std::string> all_names(const std::string& dir) {
  std::vector<std::string> names;
  // The iterator gives dot names, which DIRECTORY_READER leaves out; with that class a leftover
  // temporary file would go unseen.
  for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// What each whole-file writer does to the name it is given, from each state
// that name can be in.
TEST_F(FsTest, WholeFileWritesReplaceOrCreateOnce) {
  struct Case {
    const char* name;
    bool create_once;
    const char* before;  // file text; "dir" a directory, "link" a dangling link, null none
    int result;
    const char* after;   // null: no readable file
  };
  const Case cases[] = {
      {"replace absent", false, nullptr, 0, "new"},
      {"replace existing", false, "old", 0, "new"},
      {"replace a directory", false, "dir", -108, nullptr},
      {"create absent", true, nullptr, 0, "new"},
      {"create existing", true, "old", 0, "old"},
      {"create over a dangling link", true, "link", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so its leftovers can't be blamed on the next.
    dir_.clear();
    std::string p = path("f");
    std::string before = c.before ? c.before : "";
    if (before == "dir") {
      ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    } else if (before == "link") {
      ASSERT_EQ(symlink(path("elsewhere").c_str(), p.c_str()), 0);
    } else if (c.before) {
      write("f", before);
    }
    // A file of the fixed name earlier writers used, which this program
    // can't tell from anyone else's: never removed.
    write("f.tmp", "not ours");
    int rc = c.create_once ? create_file_whole(p.c_str(), "new") : write_file_whole(p.c_str(), "new");
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(read_file(p).value_or("<none>"), c.after ? c.after : "<none>");
    EXPECT_FALSE(path_exists(path("elsewhere").c_str())) << "followed the link";
    EXPECT_EQ(read_file(path("f.tmp")).value_or("<none>"), "not ours");
    std::vector<std::string> names = all_names(dir_.path());
    for (const std::string& n : names) EXPECT_FALSE(n[0] == '.') << "temporary file left: " << n;
  }
}

// What a clean-up after killed writers removes: the whole-file writers'
// temporary files, as regular files, and nothing else.
TEST_F(FsTest, StaleTemporaryFilesOfTheWholeFileWritersAreRemoved) {
  // The shortest name that qualifies has 23 characters, such as the one with base "x"; without a
  // base name there are only 22. With 15 digits the character where the dot before the digits
  // should be is a letter.
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {".quirn_finish_called.0123456789abcdef.tmp", true},
      {".x.fedcba9876543210.tmp", true},
      {".a.b.0000000000000000.tmp", true},
      {"quirn_finish_called.tmp", false},          // the old fixed name: anyone's
      {".quirn_finish_called.0123456789ABCDEF.tmp", false},
      {".quirn_finish_called.0123456789abcde.tmp", false},  // 15 digits
      {"..0123456789abcdef.tmp", false},           // no base name
      {".notes.0123456789abcdef.txt", false},
      {"x.0123456789abcdef.tmp", false},           // no leading dot
  };
  for (const Case& c : cases) write(c.name, "left");
  // This link and the directory below have perfect temporary names, so only the test for a regular
  // file spares them.
  ASSERT_EQ(symlink(path("elsewhere").c_str(), path(".link.0123456789abcdef.tmp").c_str()), 0);
  ASSERT_EQ(mkdir(path(".dir.0123456789abcdef.tmp").c_str(), 0700), 0);
  EXPECT_EQ(remove_stale_temp_files(dir_.path().c_str()), 3);
  for (const Case& c : cases) EXPECT_EQ(path_exists(path(c.name).c_str()), !c.removed) << c.name;
  // The link dangles, so path_exists would be false whether or not it was removed; the link itself
  // has to be looked at.
  EXPECT_TRUE(is_symbolic_link(path(".link.0123456789abcdef.tmp").c_str()));
  EXPECT_TRUE(is_directory(path(".dir.0123456789abcdef.tmp").c_str()));
}

// Two threads rewrite one file while a third reads it: every read finds one
// writer's text whole, every write lands, and no temporary file is left.
TEST_F(FsTest, WholeFileWritesHoldWithTwoWritersOfOnePath) {
  // The texts differ in both letter and length, so a mixture or a part of either equals neither.
  const std::string texts[2] = {std::string(6000, 'a') + "\n", std::string(2500, 'b') + "\n"};
  std::string p = path("f");
  // The file exists before the reader starts; otherwise an early read would give "" and count as
  // torn.
  write("f", texts[0]);
  std::atomic<int> writers_left{2};
  std::atomic<int> failed_writes{0};
  std::vector<std::thread> writers;
  for (const std::string& text : texts) {
    // Each thread gets its own copy of the text, but the path and the counters are captured by
    // reference, so the threads must be joined before this test returns.
    writers.emplace_back([&, text] {
      for (int i = 0; i < 1500; i++) {
        if (write_file_whole(p.c_str(), text, false) != 0) failed_writes++;
      }
      writers_left--;
    });
  }
  int reads = 0, torn = 0;
  std::string torn_example;
  // The second condition forces at least one read even if both writers finish before the loop
  // begins.
  while (writers_left.load() > 0 || reads == 0) {
    std::string now = contents(p);
    reads++;
    if (now != texts[0] && now != texts[1]) {
      if (torn++ == 0) torn_example = now.substr(0, 40) + "... (" + std::to_string(now.size()) + " bytes)";
    }
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads, e.g. " << torn_example;
  EXPECT_EQ(failed_writes.load(), 0);
  std::string last = contents(p);
  EXPECT_TRUE(last == texts[0] || last == texts[1]);
  EXPECT_EQ(all_names(dir_.path()), std::vector<std::string>{"f"});
}

// A name of up to the longest a directory entry takes is written whole too,
// and the temporary name beside it is shortened to fit.
TEST_F(FsTest, WholeFileWritesTakeTheLongestNames) {
  // The temporary name adds a dot and 21 characters, and an entry holds 255, which leaves 233 for
  // the base. A name of 200 is kept whole, while 252 and 255 are cut to 233, giving 1 + 233 + 21 =
  // 255.
  for (size_t length : {size_t(200), size_t(252), size_t(255)}) {
    SCOPED_TRACE(length);
    dir_.clear();
    std::string name(length, 'n');
    std::string p = path(name);
    EXPECT_EQ(write_file_whole(p.c_str(), "one"), 0);
    EXPECT_EQ(contents(p), "one");
    EXPECT_EQ(write_file_whole(p.c_str(), "two", false), 0);
    EXPECT_EQ(contents(p), "two");
    // The second name has the same length and differs only in its last letter, so at 252 and 255
    // both shorten to the same base and only the random digits tell their temporary names apart.
    // Its 'c' sorts before 'n', hence the order expected below.
    EXPECT_EQ(create_file_whole(path(name.substr(1) + "c").c_str(), "new"), 0);
    EXPECT_EQ(contents(path(name.substr(1) + "c")), "new");
    EXPECT_EQ(all_names(dir_.path()), (std::vector<std::string>{name.substr(1) + "c", name}));
  }
}

TEST_F(FsTest, DirectoryReaderSkipsDotNames) {
  for (const char* n : {"a", ".hidden", "b.txt", "..x"}) write(n, "");
  ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path(".dotdir").c_str(), 0700), 0);
  DIRECTORY_READER reader(dir_.path().c_str());
  std::vector<std::string> names;
  std::string name;
  while (reader.next_name(name)) names.push_back(name);
  // A directory is read in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b.txt", "sub"}));
  EXPECT_FALSE(reader.next_name(name));
}

TEST_F(FsTest, DirectoryReaderOnMissingDirectoryHasNoNames) {
  DIRECTORY_READER reader(path("missing").c_str());
  std::string name = "unchanged";
  EXPECT_FALSE(reader.next_name(name));
  EXPECT_EQ(name, "unchanged");
}

// What acquire returns in a second process.
int acquire_in_child(const std::string& lock_path) {
  // A record lock belongs to a process, and a second acquire in the same process would simply be
  // granted, so the rival has to be a forked child.
  pid_t pid = fork();
  if (pid == 0) {
    EXCLUSIVE_LOCK other;
    int rc = other.acquire(lock_path.c_str());
    // An exit status carries only 8 bits, so -154 travels as 1 and is turned back below. _exit
    // skips the exit handlers and stdio buffers copied from the test process; the child's own lock
    // ends with it.
    _exit(rc == 0 ? 0 : rc == -154 ? 1 : 2);
  }
  int status = 0;
  // 999 is no status acquire can return, so a failed fork or a child that died makes the
  // comparison fail instead of passing for a refusal.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 999;
  return WEXITSTATUS(status) == 0 ? 0 : WEXITSTATUS(status) == 1 ? -154 : -1;
}

TEST_F(FsTest, ExclusiveLockKeepsOutASecondProcess) {
  std::string lock_path = path("quirn_lockfile");
  EXCLUSIVE_LOCK lock;
  ASSERT_EQ(lock.acquire(lock_path.c_str()), 0);
  EXPECT_TRUE(lock.locked);
  ASSERT_GE(lock.fd, 0);
  EXPECT_TRUE(close_on_exec(lock.fd));
  struct stat sb;
  // stat rather than open: closing any descriptor of the file in this process would drop the lock
  // it holds.
  ASSERT_EQ(stat(lock_path.c_str(), &sb), 0);

  EXPECT_EQ(acquire_in_child(lock_path), -154);

  int fd = lock.fd;
  EXPECT_EQ(lock.acquire(lock_path.c_str()), 0);
  // Keeping the same descriptor matters beyond the leak, since closing a second one on this file
  // would release the lock.
  EXPECT_EQ(lock.fd, fd) << "a repeated acquire opens a new descriptor";

  EXPECT_EQ(lock.release(lock_path.c_str()), 0);
  EXPECT_EQ(lock.fd, -1);
  EXPECT_FALSE(lock.locked);
  EXPECT_FALSE(path_exists(lock_path.c_str()));
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor left open";

  // Release removed the file, so the child creates it afresh and takes the lock.
  EXPECT_EQ(acquire_in_child(lock_path), 0);
}

TEST_F(FsTest, ExclusiveLockOpenFailure) {
  EXCLUSIVE_LOCK lock;
  EXPECT_EQ(lock.acquire(path("no/dir/lock").c_str()), -121);
  EXPECT_EQ(lock.fd, -1);
  EXPECT_FALSE(lock.locked);
  // With no descriptor held, release has nothing to close, and the absent file counts as removed,
  // so it is harmless after a failed acquire.
  EXPECT_EQ(lock.release(path("no/dir/lock").c_str()), 0);
}

}  // namespace
