// Every file that the client or the next start reads, written while the disk
// takes no more bytes (RLIMIT_FSIZE in a child process): the file is then the
// one from before, or absent, never a part, and the writer says it failed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "jobfiles/vbox_checkpoint.h"
#include "lib/fake_clock.h"
#include "runtime/app_runtime.h"
#include "runtime/runtime_test_support.h"
#include "runtime/timer.h"
#include "runtime/trickle.h"

namespace {

const char* const kAbsent = "<missing>";
const int kEnds = 1;  // the write ends the process even when it fails

struct WHOLE_FILE_CASE {
  const char* name;
  const char* file;
  const char* before;  // the file's text before the write, or kAbsent
  std::function<int()> write;  // runs in the child; its result, unless it exits
  std::string whole;           // what the write leaves when nothing stops it
  int error;                   // its result when the file can't grow, or kEnds
  int exit_status = -1;        // for a write that ends the process when it succeeds
};

void PrintTo(const WHOLE_FILE_CASE& c, std::ostream* os) { *os << c.name; }

// What a child left: the writer's result (or the process's exit status) and
// the file's text.
struct OUTCOME {
  int result;
  bool exited;
  std::string text;
  bool temp_left;
  bool trickle_waiting;
};

OUTCOME run_in_child(const WHOLE_FILE_CASE& c, rlim_t limit) {
  OUTCOME o{};
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return o;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    struct rlimit rl = {limit, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &rl);
    int reply[2] = {c.write(), runtime_state().trickle_up_waiting ? 1 : 0};
    if (write(fds[1], reply, sizeof reply) != sizeof reply) _exit(120);
    _exit(0);
  }
  close(fds[1]);
  int reply[2] = {0, 0};
  ssize_t got = read(fds[0], reply, sizeof reply);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  o.exited = got != sizeof reply;
  o.result = o.exited ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) : reply[0];
  o.trickle_waiting = reply[1] != 0;
  o.text = read_whole_file(c.file);
  o.temp_left = false;
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    std::string name = e.path().filename();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) o.temp_left = true;
  }
  return o;
}

struct WholeFiles : ::testing::TestWithParam<WHOLE_FILE_CASE> {
  SCOPED_FAKE_CLOCK clock;  // the finish's 2 s wait takes no real time
  SCOPED_TEMP_DIR cwd{"vmc_whole_", SCOPED_TEMP_DIR::ENTER};

  void SetUp() override {
    ASSERT_TRUE(cwd.ok());
    reset_runtime_state();
    runtime_state().options.main_program = 1;
    testing::internal::CaptureStderr();  // the children's messages
  }
  void TearDown() override {
    testing::internal::GetCapturedStderr();
    reset_runtime_state();
  }
  void prepare(const WHOLE_FILE_CASE& c) {
    cwd.clear();
    if (std::string(c.before) != kAbsent) write_file(c.file, c.before);
  }
};

TEST_P(WholeFiles, FullDiskLeavesTheOldFileOrNoneAndFails) {
  const WHOLE_FILE_CASE& c = GetParam();
  // No byte at all, a few, and all but the last one.
  for (rlim_t limit : {rlim_t(0), rlim_t(8), rlim_t(c.whole.size() - 1)}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    prepare(c);
    OUTCOME o = run_in_child(c, limit);
    EXPECT_EQ(o.text, c.before);
    EXPECT_FALSE(o.temp_left);
    if (c.error == kEnds) {
      EXPECT_TRUE(o.exited);
      EXPECT_EQ(o.result, c.exit_status);
    } else {
      EXPECT_FALSE(o.exited);
      EXPECT_EQ(o.result, c.error);
    }
    if (std::string(c.file) == TRICKLE_UP_FILE) {
      EXPECT_TRUE(o.trickle_waiting) << "the queued one's notice";
    }
  }
}

TEST_P(WholeFiles, WithRoomTheFileIsWhole) {
  const WHOLE_FILE_CASE& c = GetParam();
  prepare(c);
  OUTCOME o = run_in_child(c, RLIM_INFINITY);
  EXPECT_EQ(o.text, c.whole);
  EXPECT_FALSE(o.temp_left);
  if (c.exit_status >= 0) {
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.result, c.exit_status);
  } else {
    EXPECT_EQ(o.result, 0);
  }
}

int write_checkpoint_with_ports() {
  VBOX_CHECKPOINT c;
  c.webapi_port = 8080;
  c.remote_desktop_port = 5901;
  return c.update(20, 5);
}

const std::string kOldCheckpoint =
    "<vbox_checkpoint>\n    <elapsed_time>10.000000</elapsed_time>\n    <cpu_time>2.000000</cpu_time>\n"
    "    <webapi_port>8080</webapi_port>\n    <remote_desktop_port>5901</remote_desktop_port>\n"
    "</vbox_checkpoint>\n";
const std::string kOldTrickle = "<variety>first</variety>\n<queued/>";

std::vector<WHOLE_FILE_CASE> cases() {
  return {
      {"FinishFile", FINISH_CALLED_FILE, kAbsent,
       [] {
         quirn_finish_with_message(3, "Guest reported an error", true);
         return 0;
       },
       "3\nGuest reported an error\nnotice\n", kEnds, 3},
      {"TemporaryExitFile", TEMPORARY_EXIT_FILE, kAbsent,
       [] { return quirn_request_temporary_exit(86400, "VM environment needs to be cleaned up.", true); },
       "86400\nVM environment needs to be cleaned up.\nnotice\n", -105, 0},
      {"CheckpointFile", VBOX_CHECKPOINT_FILENAME, kOldCheckpoint.c_str(), write_checkpoint_with_ports,
       "<vbox_checkpoint>\n    <elapsed_time>20.000000</elapsed_time>\n    <cpu_time>5.000000</cpu_time>\n"
       "    <webapi_port>8080</webapi_port>\n    <remote_desktop_port>5901</remote_desktop_port>\n"
       "</vbox_checkpoint>\n",
       -105},
      // The port files are created once; a failed creation leaves none, so
      // that the next write tries again.
      {"WebApplicationPortFile", VBOX_WEBAPI_FILENAME, kAbsent,
       [] {
         write_checkpoint_with_ports();
         return path_exists(VBOX_WEBAPI_FILENAME) ? 0 : -105;
       },
       "<webapi>\n  <host_port>8080</host_port>\n</webapi>\n", -105},
      {"RemoteDesktopPortFile", VBOX_REMOTE_DESKTOP_FILENAME, kAbsent,
       [] {
         write_checkpoint_with_ports();
         return path_exists(VBOX_REMOTE_DESKTOP_FILENAME) ? 0 : -105;
       },
       "<remote_desktop>\n  <host_port>5901</host_port>\n</remote_desktop>\n", -105},
      // A trickle queued and waiting for its notice survives the next one.
      {"TrickleFile", TRICKLE_UP_FILE, kOldTrickle.c_str(),
       [] {
         runtime_state().trickle_up_waiting = true;
         return quirn_send_trickle_up("second", "<result>a longer message than the limit</result>");
       },
       "<variety>second</variety>\n<result>a longer message than the limit</result>", -103},
      {"GraphicsStatusFile", GRAPHICS_STATUS_FILE, kAbsent,
       [] { return quirn_write_graphics_status(1, 2, 0.5); },
       "<graphics_status>\n    <updated_time>1700000000.000000</updated_time>\n"
       "    <cpu_time>1.000000</cpu_time>\n    <elapsed_time>2.000000</elapsed_time>\n"
       "    <fraction_done>0.500000</fraction_done>\n    <quirn_status>\n"
       "        <no_heartbeat>0</no_heartbeat>\n        <suspended>0</suspended>\n"
       "        <quit_request>0</quit_request>\n        <abort_request>0</abort_request>\n"
       "        <network_suspended>0</network_suspended>\n    </quirn_status>\n</graphics_status>\n",
       -105},
  };
}

INSTANTIATE_TEST_SUITE_P(, WholeFiles, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
