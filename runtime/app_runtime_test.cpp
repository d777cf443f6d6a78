#include "runtime/app_runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <vector>

#include "lib/fs.h"
#include "lib/proc.h"
#include "runtime/init_data.h"
#include "runtime/runtime_test_support.h"
#include "runtime/shmem.h"

namespace {

// The endings run in a death-test child; these checks run in the parent on
// the files the child left behind.
struct AppRuntime : ::testing::Test {
  // The runtime opens its files by bare name, so a test needs a working directory of its own;
  // gtest builds a new fixture, and so a new directory, for each test.
  SCOPED_TEMP_DIR cwd{"vmc_runtime_", SCOPED_TEMP_DIR::ENTER};
  void SetUp() override {
    ASSERT_TRUE(cwd.ok());
    reset_runtime_state();
  }
  void TearDown() override { reset_runtime_state(); }

  static RUNTIME_OPTIONS supervisor_options() {
    RUNTIME_OPTIONS o{};
    o.main_program = 1;
    o.check_heartbeat = 1;
    o.handle_process_control = 1;
    return o;
  }
  // A failed ASSERT returns from this helper alone, and the test goes on. The 42 is a marker that
  // the mapped-file test finds again as last_reported_cpu_time.
  static void write_init_data(int shm_key, double checkpoint_period = 0) {
    APP_INIT_DATA aid;
    aid.shm_key = shm_key;
    aid.checkpoint_period = checkpoint_period;
    aid.wu_cpu_time = 42;
    FILE* f = fopen(INIT_DATA_FILE, "w");
    ASSERT_NE(f, nullptr);
    write_init_data_file(f, aid);
    fclose(f);
  }
  static std::string stderr_text() { return read_whole_file("stderr.txt"); }
};

// In a death-test child: the clock stands still but for the main thread's
// sleeps, and the timer thread parks in its first sleep, so start-up state
// stays as start-up left it. What the main thread slept is written to
// "sleeps.txt" as the process exits.
struct PARKING_CLOCK : CLOCK {
  // Taken when the clock is built, so the clock must be made on the main thread.
  pthread_t main_thread = pthread_self();
  std::mutex m;
  double t = 1700000000.0;
  std::vector<double> sleeps;
  double now() override {
    std::lock_guard<std::mutex> l(m);
    return t;
  }
  void sleep(double s) override {
    // Parking comes before the lock is taken, so a parked thread can't hold m and block now() or
    // write_sleeps().
    if (!pthread_equal(pthread_self(), main_thread)) {
      for (;;) pause();  // SIGALRM is blocked here: never returns
    }
    std::lock_guard<std::mutex> l(m);
    // Time jumps by the length of the sleep: a 35 s wait is over at once, yet now() reads 35 s
    // later.
    t += s;
    sleeps.push_back(s);
  }
};
// Global because an atexit handler takes no argument. It isn't freed, as the parked thread and the
// handler use it up to the end of the process.
PARKING_CLOCK* child_clock = nullptr;
void write_sleeps() {
  FILE* f = fopen("sleeps.txt", "w");
  if (!f) return;
  std::lock_guard<std::mutex> l(child_clock->m);
  for (double s : child_clock->sleeps) fprintf(f, "%g\n", s);
  fclose(f);
}
void use_child_clock() {
  child_clock = new PARKING_CLOCK;
  set_clock(child_clock);
  // Handlers run on exit() but not on _exit(), so a child that stops with 50 or 51 leaves no
  // sleeps.txt.
  atexit(write_sleeps);
}

// Runs start-up, checks a condition, then finishes with status 0; any failed
// step exits with its own code instead.
#define EXPECT_START_AND_FINISH(options, condition)                  \
  EXPECT_EXIT(                                                       \
      {                                                              \
        use_child_clock();                                           \
        if (quirn_runtime_init(options) != 0) _exit(50);             \
        if (!(condition)) _exit(51);                                 \
        quirn_finish(0);                                             \
      },                                                             \
      ::testing::ExitedWithCode(0), "")

TEST_F(AppRuntime, WithoutInitDataRunsStandaloneAndFinishes) {
  EXPECT_START_AND_FINISH(supervisor_options(),
                          quirn_standalone_mode() && !quirn_shared_segment() &&
                              !quirn_runtime_options().check_heartbeat &&
                              runtime_state().time_until_checkpoint == 300 &&
                              runtime_state().timer_thread_started);
  EXPECT_EQ(read_whole_file(FINISH_CALLED_FILE), "0\n");
  EXPECT_FALSE(path_exists(LOCKFILE_NAME)) << "released and removed";
  EXPECT_EQ(read_whole_file("sleeps.txt"), "2\n");
  std::string err = stderr_text();
  EXPECT_NE(err.find(" Can't open init data file - running in standalone mode\n"), std::string::npos)
      << err;
  // The runtime's own stamp, time of day and process id, as its other lines.
  EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)\\d\\d:\\d\\d:\\d\\d \\(\\d+\\): called quirn_finish\\(0\\)\n")))
      << err;
}

// Parent and child map the same file, so a status the child sends can be received here after it
// has exited. The period of 60.9 must arrive as 60, cut and not rounded.
TEST_F(AppRuntime, MappedFileSegmentWithKeyMinusOne) {
  void* client = nullptr;
  ASSERT_EQ(create_shmem_mmap(MMAP_FILE_NAME, SHARED_SEGMENT_SIZE, &client), 0);
  auto* seg = static_cast<SHARED_SEGMENT*>(client);
  clear_shared_segment(seg);
  write_init_data(-1, 60.9);
  EXPECT_START_AND_FINISH(supervisor_options(),
                          !quirn_standalone_mode() && quirn_shared_segment() &&
                              runtime_state().time_until_checkpoint == 60 &&
                              runtime_state().last_reported_cpu_time == 42 &&
                              quirn_report_status(1.0, 0.0, 0.0) == 0);
  char msg[MSG_CHANNEL_SIZE];
  ASSERT_TRUE(seg->app_status.receive(msg));
  EXPECT_EQ(std::string(msg).find("<current_cpu_time>1.000000e+00</current_cpu_time>"), 0u);
  detach_shmem_mmap(client, SHARED_SEGMENT_SIZE);
}

TEST_F(AppRuntime, SystemVSegmentByKey) {
  // The low 16 bits of the process id keep test runs side by side apart: id 0x1234 gives key
  // 0x56441234.
  int key = int(0x56440000 | (getpid() & 0xffff));
  // Removes a segment that a broken-off run may have left under this key. Usually there is none,
  // so the result is ignored.
  destroy_shmem(key);
  void* client = nullptr;
  ASSERT_EQ(create_shmem(key, SHARED_SEGMENT_SIZE, 0, &client), 0);
  auto* seg = static_cast<SHARED_SEGMENT*>(client);
  clear_shared_segment(seg);
  // Queued before the child starts, so the message is already waiting when the timer thread first
  // looks.
  seg->control_request.send("<suspend/>");
  write_init_data(key);
  // The timer thread runs on the real clock here; wait for it to take the
  // message, with a deadline.
  EXPECT_EXIT(
      {
        if (quirn_runtime_init(supervisor_options()) != 0) _exit(50);
        if (quirn_standalone_mode()) _exit(51);
        double until = now_seconds() + 60;
        while (!quirn_status().suspended) {
          if (now_seconds() > until) _exit(52);
          sleep_seconds(0.05);
        }
        use_child_clock();  // no real wait in the finish
        quirn_finish(0);
      },
      ::testing::ExitedWithCode(0), "");
  // An empty channel shows that the child took the message from this very segment, not from a
  // private one.
  EXPECT_FALSE(seg->control_request.full());
  detach_shmem(client);
  destroy_shmem(key);
}

// The file exists and can be mapped, so its size of 1024 bytes is what makes set-up fail.
TEST_F(AppRuntime, SegmentTooSmallForTheChannelsMeansStandalone) {
  void* p = nullptr;
  ASSERT_EQ(create_shmem_mmap(MMAP_FILE_NAME, 1024, &p), 0);
  detach_shmem_mmap(p, 1024);
  write_init_data(-1);
  EXPECT_START_AND_FINISH(supervisor_options(), quirn_standalone_mode() && !quirn_shared_segment());
  EXPECT_NE(stderr_text().find(" Can't set up shared mem: -1. Will run in standalone mode.\n"),
            std::string::npos);
}

TEST_F(AppRuntime, MissingSegmentMeansStandalone) {
  write_init_data(-1);  // no quirn_mmap_file
  EXPECT_START_AND_FINISH(supervisor_options(), quirn_standalone_mode());
  EXPECT_NE(stderr_text().find("Can't set up shared mem: -1"), std::string::npos);
}

TEST_F(AppRuntime, BusyLockWaits35SecondsThenExitsTemporarily) {
  EXCLUSIVE_LOCK other;  // this process; the death-test child is another
  // Must stay held until the child has ended, or the child would get the lock and start normally.
  ASSERT_EQ(other.acquire(LOCKFILE_NAME), 0);
  // Start-up itself must end the process with status 0; reaching _exit(50) means that it returned.
  EXPECT_EXIT(
      {
        use_child_clock();
        quirn_runtime_init(supervisor_options());
        _exit(50);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_whole_file(TEMPORARY_EXIT_FILE),
            "600\nWaiting to acquire slot directory lock.  Another instance may be running.\n");
  EXPECT_EQ(read_whole_file("sleeps.txt"), "35\n");
  std::string err = stderr_text();
  EXPECT_NE(err.find(" Can't acquire lockfile (-154) - waiting 35s\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" Can't acquire lockfile (-154) - exiting\n"), std::string::npos) << err;
  EXPECT_TRUE(path_exists(LOCKFILE_NAME)) << "the holder's lock file stays";
  other.release(LOCKFILE_NAME);
}

TEST_F(AppRuntime, WithoutMainProgramNoLockAndNoFinishFile) {
  RUNTIME_OPTIONS o = supervisor_options();
  o.main_program = 0;
  // Checked inside the child while it runs, since a lock file removed in the finish would leave no
  // trace for the parent.
  EXPECT_START_AND_FINISH(o, !path_exists(LOCKFILE_NAME));
  EXPECT_FALSE(path_exists(FINISH_CALLED_FILE));
  EXPECT_FALSE(path_exists(LOCKFILE_NAME));
}

// The notice flag counts only with a message: without one the file is the status alone. With one,
// the third line is "notice" or empty.
TEST_F(AppRuntime, FinishFileContents) {
  struct {
    int status;
    const char* message;
    bool notice;
    const char* file;
  } cases[] = {
      {0, nullptr, true, "0\n"},
      {194, nullptr, false, "194\n"},
      {5, "VM failed", false, "5\nVM failed\n\n"},
      {7, "Guest says done", true, "7\nGuest says done\nnotice\n"},
  };
  for (const auto& c : cases) {
    // Otherwise a file from the case before could pass for this one's.
    unlink(FINISH_CALLED_FILE);
    EXPECT_EXIT(
        {
          use_child_clock();
          runtime_state().options.main_program = 1;
          quirn_finish_with_message(c.status, c.message, c.notice);
        },
        ::testing::ExitedWithCode(c.status), "");
    EXPECT_EQ(read_whole_file(FINISH_CALLED_FILE), c.file) << c.status;
  }
}

// Unlike the finish file, a message without notice leaves no empty third line here.
TEST_F(AppRuntime, TemporaryExitFileContents) {
  struct {
    int delay;
    const char* message;
    bool notice;
    const char* file;
  } cases[] = {
      {86400, nullptr, false, "86400\n"},
      {300, nullptr, true, "300\n"},
      {300, "VM snapshot failed. Will exit and restart in 300 sec.", false,
       "300\nVM snapshot failed. Will exit and restart in 300 sec.\n"},
      {60, "Guest asked", true, "60\nGuest asked\nnotice\n"},
  };
  for (const auto& c : cases) {
    unlink(TEMPORARY_EXIT_FILE);
    EXPECT_EXIT(quirn_request_temporary_exit(c.delay, c.message, c.notice),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_whole_file(TEMPORARY_EXIT_FILE), c.file) << c.delay;
  }
}

TEST_F(AppRuntime, UncreatableTemporaryExitFileReturnsToTheCaller) {
  // A directory of that name makes opening the file for writing fail even for root, which file
  // permissions would not.
  ASSERT_EQ(mkdir(TEMPORARY_EXIT_FILE, 0700), 0);
  // Called in the test process itself: the call has to return its error instead of exiting.
  EXPECT_EQ(quirn_request_temporary_exit(300, "x", false), -108);
}

}  // namespace
