// The timer thread and the worker tick running for real against a main
// thread that reads the status flags and calls the status, checkpoint and
// notice functions, with a client thread on the other side of the channels.
// Under the tsan preset this shows the runtime free of data races.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "lib/diagnostics.h"
#include "lib/proc.h"
#include "runtime/app_runtime.h"
#include "runtime/init_data.h"
#include "runtime/runtime_test_support.h"
#include "runtime/shmem.h"
#include "runtime/trickle.h"

namespace {

TEST(TimerThread, RunsAgainstTheMainThreadAndTheClient) {
  SCOPED_TEMP_DIR cwd("vmc_runtime_", SCOPED_TEMP_DIR::ENTER);
  ASSERT_TRUE(cwd.ok());
  reset_runtime_state();
  // Initialised here without redirection, so that the runtime leaves
  // standard error where it is.
  ASSERT_EQ(quirn_diagnostics_init(0), 0);
  void* p = nullptr;
  ASSERT_EQ(create_shmem_mmap(MMAP_FILE_NAME, SHARED_SEGMENT_SIZE, &p), 0);
  auto* seg = static_cast<SHARED_SEGMENT*>(p);
  clear_shared_segment(seg);
  {
    APP_INIT_DATA aid;
    aid.shm_key = -1;
    aid.checkpoint_period = 1;
    FILE* f = fopen(INIT_DATA_FILE, "w");
    ASSERT_NE(f, nullptr);
    write_init_data_file(f, aid);
    fclose(f);
  }
  RUNTIME_OPTIONS options{};
  options.main_program = 1;
  options.check_heartbeat = 1;
  options.handle_process_control = 1;
  options.send_status_msgs = 1;  // two writers of app_status in this process
  ASSERT_EQ(quirn_runtime_init(options), 0);
  ASSERT_FALSE(quirn_standalone_mode());
  // The crash handler has a stack to run on when the timer thread's own
  // 32 KiB are used up.
  static std::atomic<int> timer_signal_stack{-1};
  quirn_set_timer_callback([] {
    stack_t ss;
    timer_signal_stack = sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE) && ss.ss_size > 0;
  });

  std::atomic<bool> done{false};
  std::atomic<bool> saw_suspend{false}, saw_resume{false};
  std::atomic<int> status_messages{0};
  std::atomic<bool> saw_url{false}, saw_trickle{false};
  bool upload_answered = false, upload_notice_sent = false;  // client thread only
  ASSERT_EQ(quirn_upload_file("u.dat"), 0);
  std::thread client([&] {
    char msg[MSG_CHANNEL_SIZE];
    int step = 0;
    while (!done) {
      seg->heartbeat.send("<heartbeat/><wss>1000</wss>");
      if (seg->app_status.receive(msg)) status_messages++;
      if (seg->viewer_address.receive(msg) && strstr(msg, "<web_graphics_url>")) saw_url = true;
      if (seg->trickle_up.receive(msg)) {
        if (strstr(msg, "<have_new_trickle_up/>")) saw_trickle = true;
        if (strstr(msg, "<have_new_upload_file/>")) {
          // An unreadable status file makes the timer thread print, on its
          // own small stack, as well.
          write_file(UPLOAD_STATUS_PREFIX "u.dat", "<status>0</status>\n");
          write_file(UPLOAD_STATUS_PREFIX "bad", "no status\n");
          upload_answered = true;
        }
      }
      if (upload_answered && !upload_notice_sent && seg->trickle_down.send("<upload_file_status/>")) {
        upload_notice_sent = true;
      }
      if (step == 0 && seg->control_request.send("<suspend/>")) step = 1;
      if (step == 1 && saw_suspend && seg->control_request.send("<resume/>")) step = 2;
      if (step == 2 && saw_resume && seg->control_request.send("<quit/>")) step = 3;
      sleep_seconds(0.02);
    }
  });

  int checkpoints = 0;
  double until = now_seconds() + 120;
  const QUIRN_STATUS& st = quirn_status();
  bool all_seen = false;
  while (!all_seen && now_seconds() < until) {
    if (st.suspended) saw_suspend = true;
    if (saw_suspend && !st.suspended) saw_resume = true;
    quirn_report_status(0, 1, 0.5, 0.5, 0, 0);
    quirn_set_fraction_done(0.5);
    if (quirn_checkpoint_due()) {
      quirn_checkpoint_done();
      checkpoints++;
    }
    if (checkpoints == 1) {
      quirn_set_web_graphics_url("http://localhost:1");
      quirn_send_trickle_up("v", "t");
    }
    QUIRN_STATUS copy;
    quirn_copy_status(copy);
    (void)quirn_get_elapsed_time();
    (void)quirn_get_job_cpu_time();
    all_seen = st.quit_request && saw_resume && checkpoints >= 2 && saw_url && saw_trickle &&
               status_messages > 0 && st.wss == 1000 && !st.no_heartbeat &&
               quirn_upload_file_status("u.dat") == 0;
    sleep_seconds(0.05);
  }
  done = true;
  client.join();
  EXPECT_EQ(timer_signal_stack, 1);
  EXPECT_TRUE(all_seen) << "quit " << st.quit_request << " resume " << saw_resume << " checkpoints "
                        << checkpoints << " url " << saw_url << " trickle " << saw_trickle
                        << " status " << status_messages << " upload "
                        << quirn_upload_file_status("u.dat");
  // Without direct action SIGALRM never interrupts this thread, and no
  // interval timer raises it; the timer thread runs the worker tick, which
  // keeps the saved CPU time current.
  sigset_t mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_TRUE(sigismember(&mask, SIGALRM));
  struct itimerval timer;
  ASSERT_EQ(getitimer(ITIMER_REAL, &timer), 0);
  EXPECT_EQ(timer.it_interval.tv_sec + timer.it_interval.tv_usec, 0);
  double saved = runtime_state().worker_cpu_time.load();
  volatile double sink = 0;
  double deadline = real_now_seconds() + 20;
  while (runtime_state().worker_cpu_time.load() < saved + 0.05 && real_now_seconds() < deadline) {
    for (int i = 0; i < 100000; ++i) sink = sink + i;
  }
  EXPECT_GE(runtime_state().worker_cpu_time.load(), saved + 0.05);
  // Quiet the runtime for the rest of the process.
  runtime_state().timer_stopped = true;
  struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  signal(SIGALRM, SIG_IGN);
}

}  // namespace
