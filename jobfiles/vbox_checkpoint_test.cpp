#include "jobfiles/vbox_checkpoint.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lib/fake_clock.h"
#include "lib/fs.h"
#include "lib/testing/temp_dir.h"
#include "lib/proc.h"

namespace {

// A copy of the layout in VBOX_CHECKPOINT::write(), so that a change there fails these tests until
// this text is changed as well.
const char* const checkpoint_format =
    "<vbox_checkpoint>\n    <elapsed_time>%f</elapsed_time>\n    <cpu_time>%f</cpu_time>\n"
    "    <webapi_port>%d</webapi_port>\n    <remote_desktop_port>%d</remote_desktop_port>\n"
    "</vbox_checkpoint>\n";

std::string formatted(double elapsed, double cpu, int web, int rd) {
  char buf[512];
  snprintf(buf, sizeof(buf), checkpoint_format, elapsed, cpu, web, rd);
  return buf;
}

// Runs each test in a fresh directory, as the program runs in its slot.
class CheckpointTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  static std::string get(const char* name) { return read_file(name).value_or("(absent)"); }
  int parse_quietly(VBOX_CHECKPOINT& c) {
    testing::internal::CaptureStderr();
    int r = c.parse(".", stderr_reader_sink());
    log_ = testing::internal::GetCapturedStderr();
    return r;
  }

  SCOPED_FAKE_CLOCK clock_;
  SCOPED_TEMP_DIR dir_{"vboxckpt.", SCOPED_TEMP_DIR::ENTER};
  std::string log_;
};

TEST_F(CheckpointTest, WritesTheThreeFilesInTheirExactForm) {
  VBOX_CHECKPOINT c;
  c.webapi_port = 8080;
  c.remote_desktop_port = 5901;
  ASSERT_EQ(c.update(10, 2.25), 0);
  EXPECT_EQ(get(VBOX_CHECKPOINT_FILENAME),
            "<vbox_checkpoint>\n    <elapsed_time>10.000000</elapsed_time>\n"
            "    <cpu_time>2.250000</cpu_time>\n    <webapi_port>8080</webapi_port>\n"
            "    <remote_desktop_port>5901</remote_desktop_port>\n</vbox_checkpoint>\n");
  EXPECT_EQ(get(VBOX_WEBAPI_FILENAME), "<webapi>\n  <host_port>8080</host_port>\n</webapi>\n");
  EXPECT_EQ(get(VBOX_REMOTE_DESKTOP_FILENAME),
            "<remote_desktop>\n  <host_port>5901</host_port>\n</remote_desktop>\n");
  EXPECT_EQ(get(VBOX_CHECKPOINT_FILENAME ".tmp"), "(absent)");
}

TEST_F(CheckpointTest, PortFilesKeepTheFirstPortsForever) {
  VBOX_CHECKPOINT c;
  c.webapi_port = 1111;
  ASSERT_EQ(c.update(1, 1), 0);
  // The first update has already created this file; text that write() can't produce would show a
  // later rewrite.
  write_file(VBOX_REMOTE_DESKTOP_FILENAME, "left by someone else");
  c.webapi_port = 2222;
  c.remote_desktop_port = 3333;
  ASSERT_EQ(c.update(2, 2), 0);
  EXPECT_EQ(get(VBOX_WEBAPI_FILENAME), "<webapi>\n  <host_port>1111</host_port>\n</webapi>\n");
  EXPECT_EQ(get(VBOX_REMOTE_DESKTOP_FILENAME), "left by someone else");
  EXPECT_EQ(get(VBOX_CHECKPOINT_FILENAME), formatted(2, 2, 2222, 3333));
}

TEST_F(CheckpointTest, APortFileIsNeverCreatedThroughALink) {
  // O_EXCL refuses any existing name, a dangling link included.
  ASSERT_EQ(symlink("elsewhere", VBOX_WEBAPI_FILENAME), 0);
  VBOX_CHECKPOINT c;
  c.webapi_port = 80;
  // The result is that of the checkpoint file alone, so it says nothing about the port file; the
  // check of the link's target does.
  ASSERT_EQ(c.update(1, 1), 0);
  struct stat sb;
  EXPECT_NE(lstat("elsewhere", &sb), 0);
}

TEST_F(CheckpointTest, AFailedWriteLeavesThePreviousCheckpoint) {
  VBOX_CHECKPOINT c;
  ASSERT_EQ(c.update(5, 1), 0);
  // The capture needs a descriptor for its own temporary file, so it starts before the limit drops
  // and is read after the limit is back.
  testing::internal::CaptureStderr();
  // No descriptor to spare: the temporary file can't be created.
  struct rlimit files;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // Only the soft limit drops to 0. The hard limit stays, so that the process may raise the soft
  // one again.
  struct rlimit none = {0, files.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  int rc = c.update(6, 2);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(rc, -108);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("VBOX_CHECKPOINT::write(): can't write vbox_checkpoint.xml (-108)"),
            std::string::npos);
  EXPECT_EQ(get(VBOX_CHECKPOINT_FILENAME), formatted(5, 1, 0, 0));
  EXPECT_EQ(c.update(7, 3), 0);
  EXPECT_EQ(get(VBOX_CHECKPOINT_FILENAME), formatted(7, 3, 0, 0));
}

// A file of the fixed temporary name earlier versions used may be anyone's:
// a write neither reads it nor removes it.
TEST_F(CheckpointTest, AFileOfTheOldTemporaryNameIsLeftAlone) {
  write_file(VBOX_CHECKPOINT_FILENAME ".tmp", "<vbox_checkpoint><elapsed_time>9");
  VBOX_CHECKPOINT c;
  ASSERT_EQ(c.update(3, 4), 0);
  EXPECT_EQ(get(VBOX_CHECKPOINT_FILENAME), formatted(3, 4, 0, 0));
  EXPECT_EQ(get(VBOX_CHECKPOINT_FILENAME ".tmp"), "<vbox_checkpoint><elapsed_time>9");
}

TEST_F(CheckpointTest, ReadsWhatWasWritten) {
  VBOX_CHECKPOINT c;
  c.webapi_port = 40000;
  c.remote_desktop_port = 40001;
  ASSERT_EQ(c.update(123.5, 45.25), 0);
  VBOX_CHECKPOINT d;
  ASSERT_EQ(parse_quietly(d), 0);
  // Both times are exact in binary and need no more than the six decimals of "%f", so they compare
  // equal without a tolerance.
  EXPECT_EQ(d.elapsed_time, 123.5);
  EXPECT_EQ(d.cpu_time, 45.25);
  EXPECT_EQ(d.webapi_port, 40000);
  EXPECT_EQ(d.remote_desktop_port, 40001);
  EXPECT_EQ(log_, "");
}

// The checker reads a slot that is not the working directory.
TEST_F(CheckpointTest, ReadsTheDirectoryItIsGiven) {
  ASSERT_EQ(mkdir("slot", 0755), 0);
  write_file(VBOX_CHECKPOINT_FILENAME, "<vbox_checkpoint><elapsed_time>1</elapsed_time></vbox_checkpoint>");
  write_file("slot/" VBOX_CHECKPOINT_FILENAME,
             "<vbox_checkpoint><elapsed_time>2</elapsed_time><junk/></vbox_checkpoint>");
  VBOX_CHECKPOINT c;
  READER_MESSAGES messages;
  testing::internal::CaptureStderr();
  EXPECT_EQ(c.parse("slot", messages), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(c.elapsed_time, 2);
  EXPECT_EQ(messages.texts, std::vector<std::string>{"VBOX_CHECKPOINT::parse(): unexpected text junk/"});
  EXPECT_EQ(c.parse("elsewhere", messages), -108);
}

// Every time is written as it reads back: those whose "%f" text would be
// longer than the reader takes (from 1e248 up) are held and written at the
// limit, as a file that says more is read.
TEST_F(CheckpointTest, TimesAreWrittenAsTheyReadBack) {
  const double inf = HUGE_VAL;
  struct Case {
    double given, held;
  } cases[] = {
      {10, 10},
      {2.25, 2.25},
      {-7.5, -7.5},
      {checkpoint_time_limit, checkpoint_time_limit},
      {1e247, checkpoint_time_limit},
      {1e248, checkpoint_time_limit},
      {1e300, checkpoint_time_limit},
      {1.7976931348623157e308, checkpoint_time_limit},
      {inf, checkpoint_time_limit},
      {-1e300, -checkpoint_time_limit},
      {-inf, -checkpoint_time_limit},
      {std::nan(""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    VBOX_CHECKPOINT w;
    ASSERT_EQ(w.update(c.given, c.given), 0);
    EXPECT_EQ(w.elapsed_time, c.held);
    EXPECT_EQ(w.cpu_time, c.held);
    VBOX_CHECKPOINT r;
    ASSERT_EQ(parse_quietly(r), 0) << get(VBOX_CHECKPOINT_FILENAME);
    EXPECT_EQ(r.elapsed_time, c.held);
    EXPECT_EQ(r.cpu_time, c.held);
    EXPECT_LT(get(VBOX_CHECKPOINT_FILENAME).size(), 256u);

    // A file that gives the time in short form reads as what is written.
    char text[128];
    snprintf(text, sizeof text, "<vbox_checkpoint><cpu_time>%.17g</cpu_time></vbox_checkpoint>", c.given);
    write_file(VBOX_CHECKPOINT_FILENAME, text);
    VBOX_CHECKPOINT f;
    ASSERT_EQ(parse_quietly(f), 0) << text;
    EXPECT_EQ(f.cpu_time, c.held) << text;
  }
  // What "%f" made of 1e300 (302 characters) can't be read whole: the file
  // is unreadable, not a time of 0 read with success.
  char huge[512];
  snprintf(huge, sizeof huge, "<vbox_checkpoint><cpu_time>%f</cpu_time><webapi_port>9</webapi_port></vbox_checkpoint>",
           1e300);
  write_file(VBOX_CHECKPOINT_FILENAME, huge);
  VBOX_CHECKPOINT k;
  EXPECT_EQ(parse_quietly(k), -112);
  EXPECT_EQ(k.webapi_port, 9);
}

TEST_F(CheckpointTest, ParseResultsAndPartialFiles) {
  struct Case {
    const char* text;  // null: no file
    int result;
    double elapsed, cpu;
    int web;
  } cases[] = {
      {nullptr, -108, 0, 0, 0},
      {"<vbox_checkpoint><elapsed_time>120.5</elapsed_time></vbox_checkpoint>", 0, 120.5, 0, 0},
      {"<vbox_checkpoint><cpu_time>3</cpu_time><webapi_port>81</webapi_port>", -112, 0, 3, 81},
      {"<checkpoint><cpu_time>3</cpu_time></checkpoint>", -112, 0, 0, 0},
      {"", -112, 0, 0, 0},
      // A time that can't be read is no success (a restart then resumes the
      // snapshot), but the rest is read.
      {"<vbox_checkpoint><cpu_time>abc</cpu_time><webapi_port>82</webapi_port></vbox_checkpoint>", -112, 0, 0, 82},
      {"<vbox_checkpoint><webapi_port>99999999999999999999</webapi_port></vbox_checkpoint>", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    unlink(VBOX_CHECKPOINT_FILENAME);
    if (c.text) write_file(VBOX_CHECKPOINT_FILENAME, c.text);
    VBOX_CHECKPOINT k;
    EXPECT_EQ(parse_quietly(k), c.result) << (c.text ? c.text : "(none)");
    EXPECT_EQ(k.elapsed_time, c.elapsed) << (c.text ? c.text : "(none)");
    EXPECT_EQ(k.cpu_time, c.cpu) << (c.text ? c.text : "(none)");
    EXPECT_EQ(k.webapi_port, c.web) << (c.text ? c.text : "(none)");
  }
}

TEST_F(CheckpointTest, HostileFilesNeverCrash) {
  const std::string full = formatted(12, 3, 4, 5);
  const size_t complete = full.rfind('>') + 1;
  for (size_t n = 0; n < full.size(); n++) {
    write_file(VBOX_CHECKPOINT_FILENAME, full.substr(0, n));
    VBOX_CHECKPOINT k;
    ASSERT_EQ(parse_quietly(k), n >= complete ? 0 : -112) << n;
  }
  std::string deep;
  for (int i = 0; i < 5000; i++) deep += "<n>";
  struct Case {
    std::string text;
    int result;
    double cpu;
  } cases[] = {
      {"<vbox_checkpoint><cpu_time>" + std::string(1 << 20, '7') + "</cpu_time>", -112, 0},
      {"<vbox_checkpoint>" + deep + "<cpu_time>6</cpu_time></vbox_checkpoint>", 0, 6},
      {std::string("<vbox_checkpoint><cpu_time>4</cpu_time>\0</vbox_checkpoint>", 58), -112, 4},
      {"<vbox_checkpoint><cpu_time>1e999</cpu_time></vbox_checkpoint>", -112, 0},
  };
  for (const Case& c : cases) {
    write_file(VBOX_CHECKPOINT_FILENAME, c.text);
    VBOX_CHECKPOINT k;
    EXPECT_EQ(parse_quietly(k), c.result) << c.text.substr(0, 60);
    EXPECT_EQ(k.cpu_time, c.cpu) << c.text.substr(0, 60);
  }
}

TEST_F(CheckpointTest, FieldsTheFileDoesNotMentionKeepTheirValues) {
  write_file(VBOX_CHECKPOINT_FILENAME, "<vbox_checkpoint><cpu_time>2</cpu_time></vbox_checkpoint>");
  VBOX_CHECKPOINT k;
  k.elapsed_time = 50;
  k.remote_desktop_port = 7;
  ASSERT_EQ(parse_quietly(k), 0);
  EXPECT_EQ(k.elapsed_time, 50);
  EXPECT_EQ(k.cpu_time, 2);
  EXPECT_EQ(k.remote_desktop_port, 7);
}

TEST_F(CheckpointTest, UnknownItemsAreLoggedAndSkipped) {
  write_file(VBOX_CHECKPOINT_FILENAME,
      "<vbox_checkpoint>note<extra>1</extra><cpu_time>8</cpu_time></vbox_checkpoint>");
  VBOX_CHECKPOINT k;
  ASSERT_EQ(parse_quietly(k), 0);
  EXPECT_EQ(k.cpu_time, 8);
  // Tags are logged without their angle brackets, and the end tag of an unknown element gets a
  // line of its own.
  for (const char* item : {"note", "extra", "1", "/extra"}) {
    EXPECT_NE(log_.find(std::string("): VBOX_CHECKPOINT::parse(): unexpected text ") + item + "\n"),
              std::string::npos)
        << item << "\n" << log_;
  }
}

// A child rewrites the checkpoint in a loop, counting finished writes in
// shared memory; the parent kills it with SIGKILL after a random number of
// them, so the kill lands anywhere inside a write. Whatever is left must be
// one whole checkpoint, at least as recent as the last finished write.
TEST_F(CheckpointTest, SurvivesAKillAtAnyMomentOfARewrite) {
  auto* done = static_cast<std::atomic<long>*>(mmap(nullptr, sizeof(std::atomic<long>),
                                                    PROT_READ | PROT_WRITE,
                                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(done, MAP_FAILED);
  std::mt19937 rng(20261222);
  std::uniform_int_distribution<long> writes(1, 12);
  for (int trial = 0; trial < 200; trial++) {
    done->store(0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
      VBOX_CHECKPOINT c;
      c.webapi_port = 5000;
      c.remote_desktop_port = 6000;
      for (long i = 1; i < 1000000; i++) {
        // cpu_time tied to elapsed_time: a mix of two writes breaks the tie.
        if (c.update(double(i), double(i) * 0.5 + 1) == 0) done->store(i);
      }
      _exit(0);
    }
    long target = writes(rng);
    double deadline = real_now_seconds() + 60;
    while (done->load() < target && real_now_seconds() < deadline) sched_yield();
    kill(pid, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    long finished = done->load();  // final: the writer is gone
    ASSERT_GE(finished, target) << "the writer made no progress";

    VBOX_CHECKPOINT k;
    ASSERT_EQ(parse_quietly(k), 0) << "trial " << trial << ": " << get(VBOX_CHECKPOINT_FILENAME);
    long written = long(k.elapsed_time);
    EXPECT_GE(written, finished) << "trial " << trial;
    EXPECT_LE(written, finished + 1) << "trial " << trial;
    EXPECT_EQ(get(VBOX_CHECKPOINT_FILENAME), formatted(written, written * 0.5 + 1, 5000, 6000))
        << "trial " << trial;
  }
  munmap(done, sizeof(std::atomic<long>));
  // Whatever the kills left behind goes with the next start's clean-up.
  remove_stale_temp_files(".");
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    std::string name = e.path().filename();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << "left behind: " << name;
  }
}

}  // namespace
