/*
 * Tests the diagnostics module through its effects: return codes, the bytes left in files, exit
 * statuses and installed signal actions. A typical test prepares files in a temporary directory,
 * passes a body to run_child, and then compares the returned text and the files with a table or a
 * literal. Bodies hand their findings back as a string rather than using gtest checks, because a
 * failure recorded in the forked process would not reach the parent's result. The message stamp
 * tests are the exception and run directly in the test process.
 */
#include "lib/diagnostics.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/log_line.h"
#include "lib/testing/temp_dir.h"

// Everything that initialises the module runs in a forked child: the module
// state is process-wide, and redirecting or crashing must not touch the test
// runner's own streams. Before the body runs, the child's standard output and
// error point at "pre_out" and "pre_err", so writes that are not redirected
// can be checked as well.

namespace {

// What the parent learns about one forked run. The two fields are independent: a child that dies
// in its body leaves a valid status and an empty report.
struct CHILD {
  // The -1 survives when pipe or fork fails. On Linux its low seven bits are set, so WIFEXITED is
  // false for it and exited() rejects the run whatever code is asked for.
  int status = -1;     // as from waitpid
  std::string report;  // what the body returned
};

// Gives a test its directory and the means to run a body in a child process. Tests that loop over
// cases within one directory must clear it, or overwrite the files, so that one case's output
// cannot satisfy the next.
class DiagnosticsTest : public ::testing::Test {
 protected:
  // The check sits here and not in a constructor because a fatal failure in SetUp makes gtest skip
  // the test body, so nothing runs against a directory that could not be made.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  std::string path(const std::string& name) const { return dir_.file(name); }
  // Inside the fixture and the test bodies this name hides the POSIX write, which is why the
  // system call is spelled ::write throughout.
  void write(const std::string& name, const std::string& data) { write_file(path(name), data); }
  // The file's bytes, or nothing when it does not exist.
  std::optional<std::string> read(const std::string& name) const { return read_file(path(name)); }

  // Runs body in a forked copy of the test process and collects its returned string over a pipe.
  // The copy starts with the parent's module state, which is uninitialised because no test
  // initialises the module in the parent. Setup failures in the child end it with 120, 121 or 122,
  // so a failed check for exit code 0 also shows which step went wrong.
  CHILD run_child(const std::function<std::string()>& body) {
    CHILD result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    // Text still buffered at the fork would be duplicated into the child, whose own flush would
    // then put it into pre_out or pre_err, or into a redirected file, and upset the exact
    // comparisons.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      // The bodies and the module use relative names such as "stderr.txt"; after this they resolve
      // inside the test's directory. It affects the child only, so the parent keeps using full
      // paths.
      if (chdir(dir_.path().c_str()) != 0) _exit(120);
      int out = open("pre_out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open("pre_err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(121);
      close(out);
      close(err);
      std::string report = body();
      // The child leaves through _exit, which does not flush stdio. Without these calls buffered
      // output such as the "O\n" lines could be lost before the parent reads the files.
      fflush(stdout);
      fflush(stderr);
      size_t done = 0;
      // A pipe may accept fewer bytes than offered, so the rest is sent until the whole report is
      // out. Reports are plain bytes without a length; closing the pipe marks their end.
      while (done < report.size()) {
        ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
        if (n <= 0) _exit(122);
        done += static_cast<size_t>(n);
      }
      // _exit rather than a return, so that the copy does not go on running the remaining tests or
      // the runner's exit handlers.
      _exit(0);
    }
    // The parent must drop its own write end before reading; while it stays open, read would never
    // report end of file and the loop below would hang.
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      return result;
    }
    char buf[4096];
    ssize_t n;
    // The report is drained before waitpid is called. In the other order a report larger than the
    // pipe's capacity would block the child in write while the parent waited for it to exit. An
    // interrupted read is retried, not taken for the end.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) result.report.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
  }

  // True only for a normal exit with this code. A child killed by a signal fails whatever the code
  // is, which is how the crash tests tell the handler's _exit from the signal's default action.
  static bool exited(const CHILD& c, int code) {
    return WIFEXITED(c.status) && WEXITSTATUS(c.status) == code;
  }

  SCOPED_TEMP_DIR dir_{"vmc_diag_test_"};
};

// Stands for "the file must not exist", which is a different expectation from an empty file,
// written as "".
const std::optional<std::string> absent;

TEST_F(DiagnosticsTest, RedirectionFlags) {
  // The fields run in this order: flags, the four files before the run (absent means not created),
  // the return code, the four files afterwards, and what the original streams received. With 551
  // only stderr is redirected: the value contains 0x20 (append stderr) and 0x200 (trace to stderr)
  // but none of the stdout bits, so "O\n" ends in pre_out.
  struct Case {
    const char* name;
    int flags;
    std::optional<std::string> stderr_before, stderr_old_before, stdout_before, stdout_old_before;
    int result;
    std::optional<std::string> stderr_txt, stderr_old, stdout_txt, stdout_old;
    std::string pre_err, pre_out;  // what stayed on the original streams
  } cases[] = {
      {"default flags, no files", 551, absent, absent, absent, absent,
       0, "E\n", absent, absent, absent, "", "O\n"},
      {"default flags append", 551, "old\n", absent, absent, absent,
       0, "old\nE\n", absent, absent, absent, "", "O\n"},
      {"stderr truncate", diag_stderr_truncate, "old\n", absent, absent, absent,
       0, "E\n", absent, absent, absent, "", "O\n"},
      {"stdout append", diag_stdout_append, absent, absent, "old\n", absent,
       0, absent, absent, "old\nO\n", absent, "E\n", ""},
      {"stdout truncate", diag_stdout_truncate, absent, absent, "old\n", absent,
       0, absent, absent, "O\n", absent, "E\n", ""},
      {"archive stderr", diag_archive_stderr | diag_stderr_append, "old\n", "older and longer\n",
       absent, absent, 0, "old\nE\n", "old\n", absent, absent, "", "O\n"},
      {"archive stderr, then truncate", diag_archive_stderr | diag_stderr_truncate, "old\n",
       absent, absent, absent, 0, "E\n", "old\n", absent, absent, "", "O\n"},
      {"archive stdout", diag_archive_stdout | diag_stdout_append, absent, absent, "old\n",
       "older and longer\n", 0, absent, absent, "old\nO\n", "old\n", "E\n", ""},
      {"archive without a file", diag_archive_stderr | diag_stderr_append, absent, "kept\n",
       absent, absent, 0, "E\n", "kept\n", absent, absent, "", "O\n"},
      {"both streams", diag_stderr_append | diag_stdout_truncate, "e\n", absent, "o\n", absent,
       0, "e\nE\n", absent, "O\n", absent, "", ""},
      {"stderr both ways", diag_stderr_append | diag_stderr_truncate, "old\n", absent, absent,
       absent, -178, "old\n", absent, absent, absent, "E\n", "O\n"},
      {"stdout both ways", diag_stdout_append | diag_stdout_truncate | diag_stderr_append, absent,
       absent, absent, absent, -178, absent, absent, absent, absent, "E\n", "O\n"},
      {"no redirection", 0, absent, absent, absent, absent,
       0, absent, absent, absent, absent, "E\n", "O\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, files from the previous case would be appended to, or would be found where
    // absent is expected.
    dir_.clear();
    if (c.stderr_before) write("stderr.txt", *c.stderr_before);
    if (c.stderr_old_before) write("stderr.old", *c.stderr_old_before);
    if (c.stdout_before) write("stdout.txt", *c.stdout_before);
    if (c.stdout_old_before) write("stdout.old", *c.stdout_old_before);
    CHILD child = run_child([&] {
      int rc = quirn_diagnostics_init(c.flags);
      fputs("E\n", stderr);
      fputs("O\n", stdout);
      return std::to_string(rc);
    });
    ASSERT_TRUE(exited(child, 0));
    // A conflict must be found before any redirection happens. In "stdout both ways" the stderr
    // bits alone are valid, yet the result is -178, stderr.txt is not created and both lines stay
    // on the original streams.
    EXPECT_EQ(child.report, std::to_string(c.result));
    EXPECT_EQ(read("stderr.txt"), c.stderr_txt);
    // Archiving copies and does not move: with the append flag stderr.txt keeps "old\n" and gains
    // "E\n", while stderr.old becomes exactly "old\n", with no tail left from the longer text it
    // held. When there is nothing to archive, an existing stderr.old stays as it was.
    EXPECT_EQ(read("stderr.old"), c.stderr_old);
    EXPECT_EQ(read("stdout.txt"), c.stdout_txt);
    EXPECT_EQ(read("stdout.old"), c.stdout_old);
    EXPECT_EQ(read("pre_err"), c.pre_err);
    EXPECT_EQ(read("pre_out"), c.pre_out);
  }
}

// Both children are forked from an uninitialised parent, so the second call returns 0 and not the
// -178 for a repeated initialisation. Only the file carries over from one run to the next.
TEST_F(DiagnosticsTest, SecondRunAppendsToTheStderrFile) {
  for (const char* text : {"first run\n", "second run\n"}) {
    CHILD child = run_child([&] {
      int rc = quirn_diagnostics_init(diag_default_flags);
      fputs(text, stderr);
      return std::to_string(rc);
    });
    ASSERT_TRUE(exited(child, 0));
    EXPECT_EQ(child.report, "0");
  }
  EXPECT_EQ(read("stderr.txt"), "first run\nsecond run\n");
}

// Traces the initialised state through a whole cycle: a second call is refused with -178, and
// diagnostics_end makes a new one possible. The flag word reads 4647 because initialisation adds
// diag_read_init_data: 551 + 4096. Masked with the two append bits it gives 32, the stderr one
// alone.
TEST_F(DiagnosticsTest, InitialisedStateAndFlagWord) {
  CHILD child = run_child([] {
    std::string r;
    r += diagnostics_initialized() ? "yes " : "no ";
    r += std::to_string(quirn_diagnostics_init(diag_default_flags)) + " ";
    r += std::to_string(quirn_diagnostics_init(diag_default_flags)) + " ";
    r += std::to_string(diagnostics_flags(0xffff)) + " ";
    r += std::to_string(diagnostics_flags(diag_stderr_append | diag_stdout_append)) + " ";
    diagnostics_end();
    r += diagnostics_initialized() ? "yes " : "no ";
    r += std::to_string(quirn_diagnostics_init(diag_stderr_truncate)) + " ";
    r += diagnostics_initialized() ? "yes" : "no";
    return r;
  });
  ASSERT_TRUE(exited(child, 0));
  EXPECT_EQ(child.report, "no 0 -178 4647 32 no 0 yes");
  EXPECT_EQ(read("stderr.txt"), "");  // truncated by the second initialisation
}

// A refused flag combination still uses up the one initialisation: the retry with good flags also
// returns -178 and redirects nothing. A caller has to call diagnostics_end before trying again.
TEST_F(DiagnosticsTest, ConflictingBitsStillCountAsInitialised) {
  CHILD child = run_child([] {
    std::string r = std::to_string(quirn_diagnostics_init(diag_stderr_append | diag_stderr_truncate));
    r += diagnostics_initialized() ? " yes " : " no ";
    r += std::to_string(quirn_diagnostics_init(diag_default_flags));
    fputs("E\n", stderr);
    return r;
  });
  ASSERT_TRUE(exited(child, 0));
  EXPECT_EQ(child.report, "-178 yes -178");
  EXPECT_EQ(read("stderr.txt"), absent);
  EXPECT_EQ(read("pre_err"), "E\n");
}

TEST_F(DiagnosticsTest, FailedRedirectionLeavesTheStreamWhereItWas) {
  // A directory under the file's name makes opening it for writing fail, even when the tests run
  // as root, where permission bits would not help.
  ASSERT_EQ(mkdir(path("stdout.txt").c_str(), 0700), 0);
  CHILD child = run_child([] {
    int rc = quirn_diagnostics_init(diag_stderr_append | diag_stdout_append);
    fputs("E\n", stderr);
    fputs("O\n", stdout);
    return std::to_string(rc);
  });
  ASSERT_TRUE(exited(child, 0));
  EXPECT_EQ(child.report, "-108");
  EXPECT_EQ(read("stderr.txt"), "E\n");  // the earlier step stays done
  // The old stream has to survive the failed open. A bare freopen would not do, since it closes
  // the stream before it tries the new file, and "O\n" would be lost.
  EXPECT_EQ(read("pre_out"), "O\n");
}

TEST_F(DiagnosticsTest, FilesInHomeDirectory) {
  std::string home = path("home");
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  CHILD child = run_child([&] {
    setenv("HOME", home.c_str(), 1);
    // Fixes the mask so that the mode check below means something. A plain mkdir with 0771 would
    // give 0771 & ~022 = 0751; the expected 0771 shows that the directory's mode does not depend
    // on the umask.
    umask(022);
    int rc = quirn_diagnostics_init(diag_files_in_home | diag_stderr_append | diag_stdout_append);
    fputs("E\n", stderr);
    fputs("O\n", stdout);
    return std::to_string(rc);
  });
  ASSERT_TRUE(exited(child, 0));
  EXPECT_EQ(child.report, "0");
  EXPECT_EQ(read("home/.QUIRN/stderr.txt"), "E\n");
  EXPECT_EQ(read("home/.QUIRN/stdout.txt"), "O\n");
  EXPECT_EQ(read("stderr.txt"), absent);
  struct stat sb;
  ASSERT_EQ(stat(path("home/.QUIRN").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0771u);
}

// A missing HOME is not an error: the call still returns 0 and the files go to the working
// directory instead.
TEST_F(DiagnosticsTest, FilesInHomeWithoutHomeStayInTheWorkingDirectory) {
  CHILD child = run_child([] {
    unsetenv("HOME");
    int rc = quirn_diagnostics_init(diag_files_in_home | diag_stderr_append);
    fputs("E\n", stderr);
    return std::to_string(rc);
  });
  ASSERT_TRUE(exited(child, 0)) << "status " << child.status;
  EXPECT_EQ(child.report, "0");
  EXPECT_EQ(read("stderr.txt"), "E\n");
}

TEST_F(DiagnosticsTest, GraphicsBaseNames) {
  CHILD child = run_child([] {
    int rc = diagnostics_init_graphics(diag_stderr_append | diag_stdout_truncate);
    fputs("E\n", stderr);
    fputs("O\n", stdout);
    return std::to_string(rc);
  });
  ASSERT_TRUE(exited(child, 0));
  EXPECT_EQ(child.report, "0");
  EXPECT_EQ(read("stderrgfx.txt"), "E\n");
  EXPECT_EQ(read("stdoutgfx.txt"), "O\n");
  // The graphics variant must leave the ordinary names alone, so that a graphics program and the
  // main one can share a directory without writing into each other's files.
  EXPECT_EQ(read("stderr.txt"), absent);
}

// The limit is inclusive: with the initial limit of 2 MiB a file of 2097152 bytes stays and one of
// 2097153 is rotated. The bytes were there before the module started, so the file's real size
// counts and not what this process has written.
TEST_F(DiagnosticsTest, RotationAtTheSizeLimit) {
  const size_t two_mib = 2 * 1024 * 1024;
  struct Case {
    const char* name;
    bool on_stdout;
    size_t size_before;
    double stdout_limit, stderr_limit;  // 0 keeps the limit
    bool rotated;
  } cases[] = {
      {"stderr exactly 2 MiB", false, two_mib, 0, 0, false},
      {"stderr one byte more", false, two_mib + 1, 0, 0, true},
      {"stdout exactly 2 MiB", true, two_mib, 0, 0, false},
      {"stdout one byte more", true, two_mib + 1, 0, 0, true},
      {"stderr limit lowered", false, 101, 0, 100, true},
      {"stderr limit raised", false, two_mib + 1, 0, two_mib + 1, false},
      {"stdout limit kept when stderr's changes", true, two_mib, 0, 100, false},
      {"stdout limit lowered", true, 101, 100, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.clear();
    const char* txt = c.on_stdout ? "stdout.txt" : "stderr.txt";
    const char* old = c.on_stdout ? "stdout.old" : "stderr.old";
    std::string before(c.size_before, 'x');
    write(txt, before);
    CHILD child = run_child([&] {
      int rc = quirn_diagnostics_init(diag_stderr_append | diag_stdout_append);
      // Called for every case, including those that pass 0 for both streams, which shows that 0
      // leaves a limit unchanged and does not set it to nothing.
      diagnostics_set_size_limits(c.stdout_limit, c.stderr_limit);
      int rotate = diagnostics_rotate_if_too_big();
      // Written after the rotation call to show where the stream now points: a new file holding
      // just this line, or the old contents with the line appended.
      fputs("after\n", c.on_stdout ? stdout : stderr);
      return std::to_string(rc) + " " + std::to_string(rotate);
    });
    ASSERT_TRUE(exited(child, 0));
    // The rotation call returns 0 whether or not it rotated, so the files have to tell the two
    // apart.
    EXPECT_EQ(child.report, "0 0");
    // Compared as booleans: the contents are megabytes long.
    auto old_now = read(old);
    auto txt_now = read(txt);
    size_t old_size = old_now ? old_now->size() : 0;
    size_t txt_size = txt_now ? txt_now->size() : 0;
    if (c.rotated) {
      EXPECT_TRUE(old_now == before) << "old file has " << old_size << " bytes";
      EXPECT_TRUE(txt_now == "after\n") << "file has " << txt_size << " bytes";
    } else {
      EXPECT_FALSE(old_now) << "rotated: old file has " << old_size << " bytes";
      EXPECT_TRUE(txt_now == before + "after\n") << "file has " << txt_size << " bytes";
    }
  }
}

TEST_F(DiagnosticsTest, TraceLinesCountTowardsRotation) {
  CHILD child = run_child([] {
    int rc = quirn_diagnostics_init(diag_stderr_append | diag_trace_to_stderr);
    // The first trace line is 40 bytes: 24 of time text, 10 of brackets, space and "TRACE: ", 5 of
    // message and the newline. The second is 56, so the file holds 40 at the first look and 96 at
    // the second, on either side of 60.
    diagnostics_set_size_limits(0, 60);
    diagnostics_trace("%s", "short");  // about 40 bytes: under the limit
    int first = diagnostics_rotate_if_too_big();
    diagnostics_trace("%s", "pushes the count over");
    int second = diagnostics_rotate_if_too_big();
    fputs("after\n", stderr);
    return std::to_string(rc) + " " + std::to_string(first) + " " + std::to_string(second);
  });
  ASSERT_TRUE(exited(child, 0));
  EXPECT_EQ(child.report, "0 0 0");
  auto old = read("stderr.old");
  ASSERT_TRUE(old);
  // Finding both lines in the same old file shows that the first look did not rotate; otherwise
  // the second rotation would have replaced the file holding "short".
  EXPECT_NE(old->find("TRACE: short\n"), std::string::npos);
  EXPECT_NE(old->find("TRACE: pushes the count over\n"), std::string::npos);
  EXPECT_EQ(read("stderr.txt"), "after\n");
}

// The file decides, not a count of some writes: bytes written past the
// module (raw writes, a stream of its own) count as much as log lines, and
// a steady stream of lines keeps the file near its limit.
TEST_F(DiagnosticsTest, RotationMeasuresTheFileWhoeverWroteIt) {
  CHILD child = run_child([] {
    int rc = quirn_diagnostics_init(diag_default_flags);
    diagnostics_set_size_limits(0, 100 << 10);
    std::string raw(150 << 10, 'r');
    // Goes straight to the descriptor, so the module is told nothing of these 150 KiB, which
    // already exceed the 100 KiB limit.
    if (::write(STDERR_FILENO, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size())) return std::string("short");
    log_line("%s", "first line after the raw bytes");  // the first line measures
    struct stat st;
    if (stat("stderr.txt", &st) != 0) return std::string("no stderr.txt");
    std::string after_raw = std::to_string(st.st_size);
    // 2000 lines of about 1 KiB: 20 times the limit.
    std::string text(1000, 'l');
    off_t largest = 0;
    for (int i = 0; i < 2000; i++) {
      log_line("%d %s", i, text.c_str());
      // Sampled after each line because the file shrinks at every rotation; its size at the end
      // would say nothing about the peak.
      if (stat("stderr.txt", &st) == 0 && st.st_size > largest) largest = st.st_size;
    }
    return std::to_string(rc) + " " + after_raw + " " + std::to_string(largest);
  });
  ASSERT_TRUE(exited(child, 0));
  std::istringstream report(child.report);
  int rc = -1;
  long long after_raw = -1, largest = -1;
  // An error text such as "short" does not parse and leaves largest at -1, which the lower bound
  // below rejects.
  report >> rc >> after_raw >> largest;
  EXPECT_EQ(rc, 0);
  // The raw bytes were rotated away as soon as the first line measured.
  EXPECT_LT(after_raw, 1000) << child.report;
  // Never more than one batch of lines over the limit.
  EXPECT_GT(largest, 90 << 10);
  // The file may pass its limit by what is written between two measurements, here allowed as 16
  // KiB plus one line of up to 1100 bytes: 102400 + 16384 + 1100 = 119884. A change to how often
  // the module measures has to be matched here and in the check on the old file.
  EXPECT_LT(largest, (100 << 10) + (16 << 10) + 1100) << child.report;
  auto txt = read("stderr.txt");
  auto old = read("stderr.old");
  ASSERT_TRUE(txt && old);
  EXPECT_LT(old->size(), static_cast<size_t>((100 << 10) + (16 << 10) + 1100));
  EXPECT_NE(txt->find("1999 lll"), std::string::npos);  // the last line is in the current file
  EXPECT_EQ(old->find("rrrr"), std::string::npos);        // rotated twice since
}

// With no redirected stream to switch to a new file, rotation must report -108 and not claim
// success. The limit of 1 byte makes the directory's own size count as too big.
TEST_F(DiagnosticsTest, RotationWithoutARedirectedStreamFails) {
  ASSERT_EQ(mkdir(path("stderr.txt").c_str(), 0700), 0);  // has a size, won't open
  CHILD child = run_child([] {
    int rc = quirn_diagnostics_init(diag_stderr_append);
    diagnostics_set_size_limits(0, 1);
    return std::to_string(rc) + " " + std::to_string(diagnostics_rotate_if_too_big());
  });
  ASSERT_TRUE(exited(child, 0));
  EXPECT_EQ(child.report, "-108 -108");
}

// regex_match has to cover the whole file, so an enabled stream must hold exactly one trace line
// and nothing else. "missing" stands in for a file that does not exist and fails both the pattern
// and the comparison with "".
TEST_F(DiagnosticsTest, TraceLineWriter) {
  // asctime's text: "Tue Dec 22 03:04:05 2026".
  const std::regex line(R"(\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\] TRACE: value 42 ok\n)");
  struct Case {
    const char* name;
    int flags;
    bool on_stderr, on_stdout;
  } cases[] = {
      {"to stderr", diag_stderr_truncate | diag_stdout_truncate | diag_trace_to_stderr, true, false},
      {"to stdout", diag_stderr_truncate | diag_stdout_truncate | diag_trace_to_stdout, false, true},
      {"to both", diag_stderr_truncate | diag_stdout_truncate | diag_trace_to_stderr |
                      diag_trace_to_stdout, true, true},
      {"off", diag_stderr_truncate | diag_stdout_truncate, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is not cleared between these cases; the truncate flags they share empty both
    // files at initialisation.
    CHILD child = run_child([&] {
      int rc = quirn_diagnostics_init(c.flags);
      diagnostics_trace("value %d %s", 42, "ok");
      return std::to_string(rc);
    });
    ASSERT_TRUE(exited(child, 0));
    EXPECT_EQ(child.report, "0");
    std::string err = read("stderr.txt").value_or("missing");
    std::string out = read("stdout.txt").value_or("missing");
    EXPECT_EQ(std::regex_match(err, line), c.on_stderr) << err;
    EXPECT_EQ(std::regex_match(out, line), c.on_stdout) << out;
    if (!c.on_stderr) {
      EXPECT_EQ(err, "");
    }
    if (!c.on_stdout) {
      EXPECT_EQ(out, "");
    }
  }
}

TEST(MessageStamp, TimeAndProcessId) {
  char buf[64];
  EXPECT_EQ(message_stamp(buf, sizeof buf), buf);
  std::string expected_tail = " (" + std::to_string(getpid()) + "):";
  std::string s = buf;
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d\d:\d\d:\d\d \(\d+\):)"))) << s;
  // The first eight characters are the time, "HH:MM:SS", so the tail from index 8 can be compared
  // exactly without knowing when the stamp was taken.
  EXPECT_EQ(s.substr(8), expected_tail);
}

TEST(MessageStamp, CutToTheBuffer) {
  // The full stamp is at least 13 characters, so all these sizes cut it. Size 9 leaves just the
  // time and size 1 an empty string. The '#' right after the given size must survive, which shows
  // that the terminator is written inside it.
  for (size_t size : {1, 2, 5, 9, 10}) {
    SCOPED_TRACE(size);
    char buf[16];
    memset(buf, '#', sizeof buf);
    message_stamp(buf, size);
    EXPECT_EQ(strlen(buf), size - 1);
    EXPECT_EQ(buf[size], '#');
  }
  // With size 0 there is no room even for a terminator, so nothing may be written.
  char untouched = '#';
  message_stamp(&untouched, 0);
  EXPECT_EQ(untouched, '#');
}

// Feeds different init data files to an initialisation without redirection. Bad ports become 0,
// and the range check must come before narrowing to int: 4294967376 is 2^32 + 80 and -4294967216
// is -2^32 + 80, so a bare cast would turn either into 80. The host line that is too long has 18
// characters of opening tag and 240 of name, 258 in all, so its end tag falls outside the first
// 255.
TEST_F(DiagnosticsTest, InitDataValues) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string expected;  // client dir | symbol store | proxy flag | proxy text
  } cases[] = {
      {"everything",
       "<app_init_data>\n<quirn_dir>/var/lib/quirn</quirn_dir>\n<symstore>http://sym.example/</symstore>\n"
       "<proxy_info>\n<use_http_proxy/>\n<http_server_name>proxy.example</http_server_name>\n"
       "<http_server_port>3128</http_server_port>\n</proxy_info>\n</app_init_data>\n",
       "/var/lib/quirn|http://sym.example/|1|proxy.example:3128"},
      {"proxy not in use",
       "<app_init_data>\n<http_server_name>proxy.example</http_server_name>\n"
       "<http_server_port>3128</http_server_port>\n</app_init_data>\n",
       "||0|"},
      {"port with a base prefix",
       "<use_http_proxy/>\n<http_server_name>h</http_server_name>\n<http_server_port>0x1F90</http_server_port>\n",
       "||1|h:8080"},
      {"no port", "<use_http_proxy/>\n<http_server_name>h</http_server_name>\n", "||1|h:0"},
      {"port out of range",
       "<use_http_proxy/>\n<http_server_name>h</http_server_name>\n"
       "<http_server_port>99999999999999999999999</http_server_port>\n",
       "||1|h:0"},
      // As a long it fits; cut to int it would be port 80.
      {"port past int",
       "<use_http_proxy/>\n<http_server_name>h</http_server_name>\n"
       "<http_server_port>4294967376</http_server_port>\n",
       "||1|h:0"},
      {"port below int",
       "<use_http_proxy/>\n<http_server_name>h</http_server_name>\n"
       "<http_server_port>-4294967216</http_server_port>\n",
       "||1|h:0"},
      {"flag after host and port",
       "<http_server_port>80</http_server_port>\n<http_server_name>h</http_server_name>\n<use_http_proxy/>\n",
       "||1|h:80"},
      {"trimmed and decoded", "<quirn_dir>  /a&amp;b  </quirn_dir>\n", "/a&b||0|"},
      {"nothing read after the end tag",
       "<app_init_data>\n</app_init_data>\n<symstore>late</symstore>\n<use_http_proxy/>\n", "||0|"},
      {"long host", "<use_http_proxy/>\n<http_server_name>" + std::string(200, 'h') +
                        "</http_server_name>\n<http_server_port>1</http_server_port>\n",
       "||1|" + std::string(200, 'h') + ":1"},
      // Lines are read 255 characters at a time: a longer one loses its tag text.
      {"host line too long", "<use_http_proxy/>\n<http_server_name>" + std::string(240, 'h') +
                                 "</http_server_name>\n<http_server_port>1</http_server_port>\n",
       "||1|:1"},
      {"no file", std::nullopt, "||0|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.clear();
    if (c.file) write("init_data.xml", *c.file);
    CHILD child = run_child([] {
      int rc = quirn_diagnostics_init(0);
      return std::to_string(rc) + " " + diagnostics_client_dir() + "|" + diagnostics_symstore() +
             "|" + (diagnostics_proxy_enabled() ? "1" : "0") + "|" + diagnostics_proxy_text();
    });
    ASSERT_TRUE(exited(child, 0));
    // Initialisation returns 0 in every case: bad values or a missing file leave fields empty or
    // zero but do not make it fail.
    EXPECT_EQ(child.report, "0 " + c.expected);
  }
}

TEST_F(DiagnosticsTest, SymbolStoreIsSetOnlyWhileEmpty) {
  write("init_data.xml", "<symstore>from init data</symstore>\n");
  CHILD child = run_child([] {
    std::string r;
    // Set before initialisation to show two things: 300 characters are cut to 255, and the value
    // does not outlive the initialisation that follows.
    diagnostics_set_symstore(std::string(300, 's').c_str());
    r += std::to_string(strlen(diagnostics_symstore())) + " ";
    quirn_diagnostics_init(0);  // clears it, then reads the init data
    r += diagnostics_symstore();
    // Ignored, since the init data has already filled the field; the first non-empty value wins
    // until the next initialisation.
    diagnostics_set_symstore("later");
    r += std::string("|") + diagnostics_symstore();
    return r;
  });
  ASSERT_TRUE(exited(child, 0));
  EXPECT_EQ(child.report, "255 from init data|from init data");
}

// A crash report: the signal line, then "Stack trace (N frames):" followed by
// exactly N frame lines, then "\nExiting...\n" at the very end.
void expect_crash_report(const std::string& text, const std::string& signal_line) {
  size_t at = text.find(signal_line + "\n");
  ASSERT_NE(at, std::string::npos) << text;
  std::smatch m;
  // Kept in a named string because the match object holds iterators into it and is still used for
  // the suffix further down.
  std::string rest = text.substr(at + signal_line.size() + 1);
  ASSERT_TRUE(std::regex_search(rest, m, std::regex(R"(^Stack trace \((\d+) frames\):\n)"))) << rest;
  int frames = std::stoi(m[1]);
  // The bounds stand in for an exact depth, which varies with the build and the C library.
  EXPECT_GE(frames, 2);
  EXPECT_LE(frames, 64);
  std::string body = m.suffix();
  const std::string ending = "\nExiting...\n";
  ASSERT_GE(body.size(), ending.size());
  EXPECT_EQ(body.substr(body.size() - ending.size()), ending);
  // The ending starts with its own newline, the blank line before "Exiting...". With it removed,
  // the last frame still has its line end, so the number of newlines equals the number of frames.
  body.resize(body.size() - ending.size());
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), frames) << body;
}

// Registered with atexit to tell _exit from exit: its text would appear in stderr.txt if the
// handler ended the process the ordinary way.
void say_exit_handler_ran() { fputs("exit handler ran\n", stderr); }

// -1 marks "keep the default" in the table because 0 is a code worth testing: after a stored 0 the
// process must exit with 0 even though it crashed.
TEST_F(DiagnosticsTest, CrashHandlerEndsTheProcessWithTheCrashCode) {
  struct Case {
    const char* name;
    int signal;
    bool install_by_hand;  // not one of the signals the module installs for
    int crash_code;        // -1 keeps the default
    std::string line;
    int exit_code;
  } cases[] = {
      {"segv", SIGSEGV, false, -1, "SIGSEGV: segmentation violation", 193},
      {"ill", SIGILL, false, -1, "SIGILL: illegal instruction", 193},
      {"abort", SIGABRT, false, -1, "SIGABRT: abort called", 193},
      {"bus", SIGBUS, false, -1, "SIGBUS: bus error", 193},
      {"sys", SIGSYS, false, -1, "SIGSYS: system call given invalid argument", 193},
      {"int", SIGINT, true, -1, "SIGINT: interrupt program", 193},
      {"unknown", SIGUSR1, true, -1, "unknown signal " + std::to_string(SIGUSR1), 193},
      {"stored status", SIGSEGV, false, 77, "SIGSEGV: segmentation violation", 77},
      {"stored zero", SIGABRT, false, 0, "SIGABRT: abort called", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.clear();
    CHILD child = run_child([&] {
      if (quirn_diagnostics_init(diag_default_flags) != 0) return std::string("init failed");
      atexit(say_exit_handler_ran);
      if (c.install_by_hand) diagnostics_set_handler(c.signal, diagnostics_crash_handler);
      if (c.crash_code >= 0) diagnostics_set_crash_exit_code(c.crash_code);
      if (c.signal == SIGABRT) {
        abort();
      } else {
        raise(c.signal);
      }
      // Reached only if the handler returned. The report must be empty, since a process ended
      // inside the handler never gets to send one.
      return std::string("survived");
    });
    EXPECT_TRUE(exited(child, c.exit_code)) << "status " << child.status;
    EXPECT_EQ(child.report, "");
    std::string err = read("stderr.txt").value_or("");
    // A fatal check in this helper returns from the helper alone, so the exit handler check below
    // still runs.
    expect_crash_report(err, c.line);
    EXPECT_EQ(err.find("exit handler ran"), std::string::npos);
  }
}

TEST_F(DiagnosticsTest, HangupAndBrokenPipeOnlyPrintTheirLine) {
  CHILD child = run_child([] {
    if (quirn_diagnostics_init(diag_default_flags) != 0) return std::string("init failed");
    // SIGHUP is not among the signals the module installs for, so the test attaches the handler
    // itself; SIGPIPE already has it from the initialisation.
    diagnostics_set_handler(SIGHUP, diagnostics_crash_handler);
    raise(SIGHUP);
    int fds[2];
    if (pipe(fds) != 0) return std::string("no pipe");
    close(fds[0]);
    errno = 0;
    ssize_t n = ::write(fds[1], "x", 1);
    // Saved at once, because the close that follows may change errno.
    int err = errno;
    close(fds[1]);
    return std::string("continued ") + std::to_string(n) + (err == EPIPE ? " EPIPE" : " other");
  });
  ASSERT_TRUE(exited(child, 0));
  EXPECT_EQ(child.report, "continued -1 EPIPE");
  // The exact text shows that these two signals print no stack trace and no "Exiting..." line.
  EXPECT_EQ(read("stderr.txt"),
            "SIGHUP: terminal line hangup\nSIGPIPE: write on a pipe with no reader\n");
}

void dummy_handler(int) {}

// Installing must respect what the process had set up: signals already ignored stay ignored, and
// for the others only the handler is replaced. SIGILL gets a distinctive mask and flags beforehand
// so that their loss would show.
TEST_F(DiagnosticsTest, InstallKeepsIgnoredSignalsAndTheActionsMaskAndFlags) {
  CHILD child = run_child([] {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGBUS, SIG_IGN);
    struct sigaction before{};
    before.sa_handler = dummy_handler;
    sigemptyset(&before.sa_mask);
    sigaddset(&before.sa_mask, SIGUSR2);
    before.sa_flags = SA_RESTART | SA_NODEFER;
    sigaction(SIGILL, &before, nullptr);
    if (quirn_diagnostics_init(diag_default_flags) != 0) return std::string("init failed");

    std::string r;
    for (int sig : {SIGPIPE, SIGBUS, SIGSEGV, SIGABRT, SIGSYS, SIGILL, SIGHUP, SIGINT}) {
      struct sigaction now;
      sigaction(sig, nullptr, &now);
      r += now.sa_handler == SIG_IGN                     ? "ignored "
           : now.sa_handler == diagnostics_crash_handler ? "crash "
           : now.sa_handler == SIG_DFL                   ? "default "
                                                         : "other ";
    }
    struct sigaction ill;
    sigaction(SIGILL, nullptr, &ill);
    r += sigismember(&ill.sa_mask, SIGUSR2) ? "mask " : "no-mask ";
    r += (ill.sa_flags & SA_RESTART) && (ill.sa_flags & SA_NODEFER) ? "flags" : "no-flags";

    int fds[2];
    if (pipe(fds) == 0) {
      close(fds[0]);
      // With SIGPIPE ignored the write simply fails. If the crash handler had been installed
      // anyway, its SIGPIPE line would precede this one in stderr.txt.
      if (::write(fds[1], "x", 1) < 0) fputs("write failed\n", stderr);
      close(fds[1]);
    }
    return r;
  });
  ASSERT_TRUE(exited(child, 0));
  EXPECT_EQ(child.report, "ignored ignored crash crash crash crash default default mask flags");
  EXPECT_EQ(read("stderr.txt"), "write failed\n") << "an ignored SIGPIPE was caught";
}

TEST_F(DiagnosticsTest, SetHandlerKeepsTheRestOfTheAction) {
  CHILD child = run_child([] {
    // SIGUSR1 begins with the default action but a non-empty mask and SA_RESTART, so a handler set
    // through a fresh, zeroed action would lose both and be noticed.
    struct sigaction before{};
    before.sa_handler = SIG_DFL;
    sigemptyset(&before.sa_mask);
    sigaddset(&before.sa_mask, SIGUSR2);
    before.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &before, nullptr);
    diagnostics_set_handler(SIGUSR1, dummy_handler);
    struct sigaction now;
    sigaction(SIGUSR1, nullptr, &now);
    return std::string(now.sa_handler == dummy_handler ? "handler " : "no-handler ") +
           (sigismember(&now.sa_mask, SIGUSR2) ? "mask " : "no-mask ") +
           ((now.sa_flags & SA_RESTART) ? "flags" : "no-flags");
  });
  ASSERT_TRUE(exited(child, 0));
  EXPECT_EQ(child.report, "handler mask flags");
}

}  // namespace
