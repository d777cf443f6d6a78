/*
 * Checks the timer by calling its tick by hand, ten ticks to the second, so a deadline of minutes
 * is reached at once and on an exact tick. A test plays the client by putting messages into the
 * channels of segment and then reads the outcome from quirn_status(), from state() or from what
 * take() removes from an outgoing channel. TimerTick covers the mode in which requests are
 * recorded as flags for the application to poll. DirectAction covers the mode in which the runtime
 * parks threads and ends the process itself; exits there run inside EXPECT_EXIT, in a child
 * process, so the parent's state is unchanged afterwards.
 */
#include "runtime/timer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "lib/diagnostics.h"
#include "lib/fake_clock.h"
#include "lib/fs.h"
#include "runtime/runtime_test_support.h"
#include "runtime/trickle.h"

namespace {

using TimerTick = RUNTIME_FIXTURE;

// The deadline starts at tick 300 and is compared once a second, on ticks divisible by 10. Tick
// 300 is not yet past the deadline, so the first check that fails is the one at tick 310.
TEST_F(TimerTick, NoHeartbeatIsNoticedAtTick310AndRepeats) {
  ticks(309);
  EXPECT_EQ(quirn_status().no_heartbeat, 0);
  ticks(1);
  EXPECT_EQ(quirn_status().no_heartbeat, 1);
  EXPECT_EQ(state().interrupt_count, 310);
}

// Each heartbeat is sent just before a group of ten ticks, so the first tick of the group takes it
// and moves the deadline to 300 ticks after itself.
TEST_F(TimerTick, HeartbeatsMoveTheDeadline) {
  for (int second = 0; second < 100; second++) {
    segment.heartbeat.send("<heartbeat/>");
    ticks(10);
  }
  EXPECT_EQ(quirn_status().no_heartbeat, 0);
  // The last heartbeat was taken at tick 991: the deadline is tick 1291.
  ticks(1290 - 1000);
  EXPECT_EQ(quirn_status().no_heartbeat, 0);
  // These ticks reach 1300, the first once-a-second check after the deadline of 1291; the check at
  // 1290 still passed.
  ticks(10);
  EXPECT_EQ(quirn_status().no_heartbeat, 1);
}

// The rows run in order on the same state, so the expected wss and max_wss carry over. A value
// that is missing, not a number, infinite or out of range leaves the last good one standing:
// 1234.5 from the first row lasts until the row with 77, and 2e9 to the end.
TEST_F(TimerTick, HeartbeatMessageContents) {
  QUIRN_STATUS& st = quirn_status();
  struct {
    const char* message;
    double wss;
    double max_wss;
    int network_suspended;
  } cases[] = {
      {"<heartbeat/><wss>1234.5</wss><max_wss>2e9</max_wss>", 1234.5, 2e9, 0},
      {"<heartbeat/><suspend_network/>", 1234.5, 2e9, 1},
      {"<heartbeat/><suspend_network />", 1234.5, 2e9, 1},
      {"<heartbeat/><suspend_network>0</suspend_network>", 1234.5, 2e9, 0},
      {"<suspend_network>2</suspend_network>", 1234.5, 2e9, 1},
      // No tag: the suspension ends with any heartbeat message.
      {"<wss>abc</wss>", 1234.5, 2e9, 0},
      {"<wss>1e999</wss><max_wss>nan</max_wss>", 1234.5, 2e9, 0},
      {"<wss>-</wss><max_wss>inf</max_wss>", 1234.5, 2e9, 0},
      {"<wss> 77</wss>", 77, 2e9, 0},
  };
  for (const auto& c : cases) {
    // Starting each row at 1 makes an expected 0 prove that this very message ended the network
    // suspension, rather than that it had not begun.
    st.network_suspended = 1;
    segment.heartbeat.send(c.message);
    ticks(1);
    EXPECT_EQ(st.wss, c.wss) << c.message;
    EXPECT_EQ(st.max_wss, c.max_wss) << c.message;
    EXPECT_EQ(st.network_suspended, c.network_suspended) << c.message;
  }
}

// The message is taken at tick 6. With the heartbeat tag the deadline would have moved to 306;
// without it the initial 300 stays, although the rest of the message is still read.
TEST_F(TimerTick, AMessageWithoutTheHeartbeatTagKeepsTheDeadline) {
  ticks(5);
  segment.heartbeat.send("<wss>1</wss>");
  ticks(1);
  EXPECT_EQ(state().heartbeat_giveup_count, 300);
}

// 400 ticks go well past tick 310, where a silent client would otherwise be noticed. The message
// still lying in the channel shows that the option turns off the reading as well as the deadline.
TEST_F(TimerTick, HeartbeatsAreNotReadWithoutCheckHeartbeat) {
  state().options.check_heartbeat = 0;
  segment.heartbeat.send("<heartbeat/>");
  ticks(400);
  EXPECT_TRUE(segment.heartbeat.full());
  EXPECT_EQ(quirn_status().no_heartbeat, 0);
}

// With a client_pid set, the client counts as alive while that process exists, so 1000 ticks
// without a heartbeat raise nothing. The test's own pid serves as a process that surely lives.
TEST_F(TimerTick, LiveClientProcessReplacesTheHeartbeat) {
  state().client_pid = getpid();
  ticks(1000);
  EXPECT_EQ(quirn_status().no_heartbeat, 0);

  pid_t child = fork();
  if (child == 0) _exit(0);
  // The child must be reaped before its pid is used: an exited child that has not been waited for
  // still occupies its process id, and a check for the process could find it.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  state().client_pid = child;
  // These are ticks 1001 to 1099. The process is looked up every 100 ticks, so the loss shows at
  // tick 1100 and not before.
  ticks(99);
  EXPECT_EQ(quirn_status().no_heartbeat, 0);
  ticks(1);
  EXPECT_EQ(quirn_status().no_heartbeat, 1) << "checked every 10 s";
}

// Tags are found anywhere in the text but must match whole, so "<suspended/>" does nothing. When
// one message holds both suspend and resume, resume wins in either order.
TEST_F(TimerTick, ControlMessages) {
  struct {
    const char* message;
    int suspended, quit, abort, reread;
  } cases[] = {
      {"<suspend/>", 1, 0, 0, 0},
      {"<resume/>", 0, 0, 0, 0},
      {"<suspend/><resume/>", 0, 0, 0, 0},
      {"<resume/><suspend/>", 0, 0, 0, 0},
      {"<suspend/><quit/>", 1, 1, 0, 0},
      {"<quit/>", 0, 1, 0, 0},
      {"<abort/>", 0, 0, 1, 0},
      {"junk <reread_app_info/> junk", 0, 0, 0, 1},
      {"<suspended/>", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Starts every row from cleared flags. Without it the quit of the fifth row would still be set
    // when the abort row expects 0, since nothing in these messages takes a quit back.
    SetUp();
    segment.control_request.send(c.message);
    ticks(1);
    const QUIRN_STATUS& st = quirn_status();
    EXPECT_FALSE(segment.control_request.full()) << c.message;
    EXPECT_EQ(st.suspended, c.suspended) << c.message;
    EXPECT_EQ(st.quit_request, c.quit) << c.message;
    EXPECT_EQ(st.abort_request, c.abort) << c.message;
    EXPECT_EQ(st.reread_app_info, c.reread) << c.message;
  }
}

// A quit is final: a later resume does not clear it. Without direct action no exit is handed to
// the worker tick, the ticks go on, and ending is left to the application.
TEST_F(TimerTick, QuitWithoutDirectActionOnlySetsTheFlag) {
  segment.control_request.send("<quit/>");
  ticks(1);
  segment.control_request.send("<resume/>");
  ticks(50);
  EXPECT_EQ(quirn_status().quit_request, 1);
  EXPECT_FALSE(state().worker_exit_request);
}

// The network counts as available until the application asks for it. The request turns the answer
// to 1, and the client's message, once a tick has taken it, turns it back to 0.
TEST_F(TimerTick, NetworkRequestHandshake) {
  EXPECT_EQ(quirn_network_ready(), 0);
  quirn_request_network();
  EXPECT_EQ(quirn_network_ready(), 1);
  segment.control_request.send("<network_available/>");
  ticks(1);
  EXPECT_EQ(quirn_network_ready(), 0);
}

// Ticks 1 to 11 and 32 to 40 count, 20 in all, which gives 2.0 s. A tick decides whether it counts
// by the state before its own control message takes effect.
TEST_F(TimerTick, SuspendedTicksDoNotCountAsElapsed) {
  ticks(10);
  segment.control_request.send("<suspend/>");
  ticks(20);
  segment.control_request.send("<resume/>");
  ticks(10);
  // The tick that takes "<suspend/>" still counts; the one taking "<resume/>" not.
  EXPECT_NEAR(quirn_get_elapsed_time(), 2.0, 1e-9);
  // The tick counter itself runs on through a suspension, so deadlines kept in ticks still come
  // due.
  EXPECT_EQ(state().interrupt_count, 40);
}

// The countdown of 300 s runs out on tick 3000, on a whole second, so 2999 ticks are still one
// second short.
TEST_F(TimerTick, CheckpointCountdownOf300Seconds) {
  ticks(2999);
  EXPECT_FALSE(quirn_checkpoint_due());
  ticks(1);
  EXPECT_TRUE(quirn_checkpoint_due());
  EXPECT_EQ(state().critical_depth, 1);
  // Asking again while already due enters a second level, and quirn_checkpoint_done leaves just
  // one. A caller that polls twice for one checkpoint therefore stays inside a section, and quits
  // and suspends stay deferred.
  EXPECT_TRUE(quirn_checkpoint_due());
  EXPECT_EQ(state().critical_depth, 2);
  quirn_checkpoint_done();
  EXPECT_EQ(state().critical_depth, 1);
  EXPECT_FALSE(quirn_checkpoint_due());
  EXPECT_EQ(state().time_until_checkpoint, 300);
}

// The first tick takes the suspend, and the countdown still needs exactly 6000 ticks for its 600
// s, so a suspension does not stretch it.
TEST_F(TimerTick, CountdownRunsWhileSuspendedAndHonoursTheMinimum) {
  segment.control_request.send("<suspend/>");
  quirn_set_minimum_checkpoint_period(600);
  EXPECT_EQ(state().time_until_checkpoint, 600);
  ticks(5999);
  EXPECT_FALSE(quirn_checkpoint_due());
  ticks(1);
  EXPECT_TRUE(quirn_checkpoint_due());
  quirn_checkpoint_done();
  // The restart uses the larger of the usual 300 s and the minimum of 600 s.
  EXPECT_EQ(state().time_until_checkpoint, 600);
  quirn_set_minimum_checkpoint_period(10);
  EXPECT_EQ(state().time_until_checkpoint, 600) << "never lowered";
}

// The job's CPU time is what earlier runs had used plus this process's own: 100 + 2.5 = 102.5. The
// checkpoint is reported done without a section having been entered, and the depth must stay at 0
// instead of going negative.
TEST_F(TimerTick, CheckpointDoneRecordsTheCpuTime) {
  state().initial_cpu_time = 100;
  state().worker_cpu_time = 2.5;
  quirn_checkpoint_done();
  EXPECT_EQ(quirn_get_job_cpu_time(), 102.5);
  EXPECT_EQ(state().last_checkpoint_cpu_time, 102.5);
  EXPECT_EQ(state().critical_depth, 0) << "never below 0";
}

TEST_F(TimerTick, ReportStatusFormatsAndDropsWhenFull) {
  EXPECT_EQ(quirn_report_status(77, 1.5, 0.5, 0.25, 10, 0), 0);
  EXPECT_EQ(quirn_report_status(0, 2, 1, 0.5, 0, 0), -103);
  // The text is that of the first call, 1.5 s and not 2, so a full channel keeps the old message
  // and drops the new one. The zero bytes_received has no line at all.
  EXPECT_EQ(take(segment.app_status),
            "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
            "<checkpoint_cpu_time>5.000000e-01</checkpoint_cpu_time>\n"
            "<fraction_done>2.500000e-01</fraction_done>\n"
            "<other_pid>77</other_pid>\n"
            "<bytes_sent>10.000000</bytes_sent>\n");
  EXPECT_EQ(quirn_report_status(3.0, 2.0, 0.5), 0);
  EXPECT_EQ(take(segment.app_status),
            "<current_cpu_time>3.000000e+00</current_cpu_time>\n"
            "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
            "<fraction_done>5.000000e-01</fraction_done>\n");
  EXPECT_EQ(quirn_report_status(0, 0, 0, 0, 0, 4096), 0);
  EXPECT_NE(take(segment.app_status).find("<bytes_received>4096.000000</bytes_received>\n"),
            std::string::npos);
}

// A zero and a negative zero compare equal with ==, yet they print differently. Rows three and
// four therefore fail if a change of value is judged by == alone.
TEST_F(TimerTick, ReportStatusTextFollowsEveryChange) {
  // Each call's message, taken before the next call; values repeat, and
  // change in one place each, down to the sign of a zero.
  struct {
    int pid;
    double cpu, checkpoint, fraction, sent, received;
    const char* expected;  // what the message holds
  } cases[] = {
      {0, 1, 0, 0.5, 0, 0, "<current_cpu_time>1.000000e+00</current_cpu_time>\n"},
      {0, 1, 0, 0.5, 0, 0, "<current_cpu_time>1.000000e+00</current_cpu_time>\n"},
      {0, 1, -0.0, 0.5, 0, 0, "<checkpoint_cpu_time>-0.000000e+00</checkpoint_cpu_time>\n"},
      {0, 1, 0, 0.5, 0, 0, "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"},
      {0, 1, 0, 0.75, 0, 0, "<fraction_done>7.500000e-01</fraction_done>\n"},
      {9, 1, 0, 0.75, 0, 0, "<other_pid>9</other_pid>\n"},
      {0, 1, 0, 0.75, 0, 0, "<fraction_done>7.500000e-01</fraction_done>\n"},
      {0, 1, 0, 0.75, 5, 0, "<bytes_sent>5.000000</bytes_sent>\n"},
      {0, 1, 0, 0.75, 5, 6, "<bytes_received>6.000000</bytes_received>\n"},
      {0, 2, 0, 0.75, 5, 6, "<current_cpu_time>2.000000e+00</current_cpu_time>\n"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(quirn_report_status(c.pid, c.cpu, c.checkpoint, c.fraction, c.sent, c.received), 0);
    // Empties the channel for the next row, whose report would otherwise return -103.
    std::string msg = take(segment.app_status);
    SCOPED_TRACE(msg);
    EXPECT_NE(msg.find(c.expected), std::string::npos);
    // The optional lines must be absent when their value is 0, also right after a row that had
    // them.
    EXPECT_EQ(msg.find("<other_pid>") != std::string::npos, c.pid != 0);
    EXPECT_EQ(msg.find("<bytes_sent>") != std::string::npos, c.sent != 0);
    EXPECT_EQ(msg.find("<bytes_received>") != std::string::npos, c.received != 0);
  }
}

TEST_F(TimerTick, StandaloneSendsNothing) {
  state().standalone = true;
  // With a null segment, a send that did not check for standalone mode first would crash here. The
  // fixture's own segment still exists, so its channels can be inspected below.
  state().segment = nullptr;
  EXPECT_EQ(quirn_report_status(1, 1, 1, 1, 1, 1), 0);
  quirn_set_web_graphics_url("http://x");
  EXPECT_FALSE(state().web_graphics_url_pending);
  ASSERT_EQ(quirn_send_trickle_up("v", "t"), 0);
  ticks(20);
  EXPECT_TRUE(state().trickle_up_waiting) << "written, never announced";
  EXPECT_FALSE(segment.app_status.full());
  EXPECT_FALSE(segment.trickle_up.full());
}

// The reported fraction is mapped into the range from start to end: 0.2 + 0.5 * (0.6 - 0.2) = 0.4.
// Until the application has set a fraction, the message has no fraction line, as the first second
// shows.
TEST_F(TimerTick, TimerStatusMessageScalesTheFraction) {
  state().options.send_status_msgs = 1;
  state().fraction_done_start = 0.2;
  state().fraction_done_end = 0.6;
  state().initial_cpu_time = 10;
  to_next_second();
  EXPECT_EQ(take(segment.app_status),
            "<current_cpu_time>1.000000e+01</current_cpu_time>\n"
            "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n");
  quirn_set_fraction_done(0.5);
  quirn_request_network();
  quirn_set_network_usage(0, 300);
  to_next_second();
  EXPECT_EQ(take(segment.app_status),
            "<current_cpu_time>1.000000e+01</current_cpu_time>\n"
            "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
            "<want_network>1</want_network>\n"
            "<fraction_done>4.000000e-01</fraction_done>\n"
            "<bytes_received>300.000000</bytes_received>\n");
  // The suspend is taken within this second, before the report would be due at its end, so not
  // even one more message goes out.
  segment.control_request.send("<suspend/>");
  to_next_second();
  EXPECT_EQ(take(segment.app_status), "<none>") << "not while suspended";
}

// The finishing tick is the fourth, not on a whole second, and still sends a status, so the final
// figures do not wait for the next second.
TEST_F(TimerTick, FinishingSendsALastStatusThenStops) {
  state().options.send_status_msgs = 1;
  ticks(3);
  state().finishing = true;
  ticks(1);
  EXPECT_TRUE(state().timer_stopped);
  EXPECT_NE(take(segment.app_status), "<none>");
  segment.control_request.send("<quit/>");
  ticks(30);
  // The finishing tick is not counted, and neither are the 30 after it; those also leave the quit
  // message unread.
  EXPECT_EQ(state().interrupt_count, 3);
  EXPECT_EQ(quirn_status().quit_request, 0);
  EXPECT_EQ(take(segment.app_status), "<none>");
}

// Kept at namespace scope because the callback is a plain function pointer and cannot capture.
// Each test that uses it must reset it first.
int callback_calls = 0;
void count_call() { callback_calls++; }

TEST_F(TimerTick, CallbackOncePerSecond) {
  callback_calls = 0;
  quirn_set_timer_callback(count_call);
  // Whole seconds fall on ticks 10, 20 and 30; the last five ticks begin a second that does not
  // end.
  ticks(35);
  EXPECT_EQ(callback_calls, 3);
}

TEST_F(TimerTick, ViewerAddressesGoOutOnSeparateSecondsUrlFirst) {
  quirn_set_web_graphics_url("http://localhost:8080");
  quirn_set_remote_desktop_addr("localhost:5901");
  // Fills the channel before either address can go out. Both must stay pending over the two
  // seconds in which the client reads nothing, without overwriting its unread message.
  segment.viewer_address.send("<client has not read this/>");
  to_next_second();
  to_next_second();
  EXPECT_EQ(take(segment.viewer_address), "<client has not read this/>");
  to_next_second();
  EXPECT_EQ(take(segment.viewer_address), "<web_graphics_url>http://localhost:8080</web_graphics_url>");
  to_next_second();
  EXPECT_EQ(take(segment.viewer_address), "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
  to_next_second();
  EXPECT_EQ(take(segment.viewer_address), "<none>") << "each announced once";
}

// The cut applies to the address alone, so both tags stay whole and the client can still parse the
// message.
TEST_F(TimerTick, ViewerAddressIsCutTo255Characters) {
  std::string url(300, 'u');
  quirn_set_web_graphics_url(url.c_str());
  to_next_second();
  EXPECT_EQ(take(segment.viewer_address),
            "<web_graphics_url>" + url.substr(0, 255) + "</web_graphics_url>");
}

// The two waiting flags are cleared only once the channel has accepted the notice. Clearing them
// on a failed send would lose the announcement.
TEST_F(TimerTick, TrickleAndUploadNoticesShareOneMessage) {
  ASSERT_EQ(quirn_send_trickle_up("cpu_time", "<cpu_time>1</cpu_time>"), 0);
  ASSERT_EQ(quirn_upload_file("out.dat"), 0);
  segment.trickle_up.send("<unread/>");
  to_next_second();
  EXPECT_TRUE(state().trickle_up_waiting) << "kept while the channel is full";
  EXPECT_EQ(take(segment.trickle_up), "<unread/>");
  to_next_second();
  EXPECT_EQ(take(segment.trickle_up), "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
  EXPECT_FALSE(state().trickle_up_waiting);
  EXPECT_FALSE(state().upload_request_waiting);
  to_next_second();
  EXPECT_EQ(take(segment.trickle_up), "<none>");
}

TEST_F(TimerTick, TwoTricklesInOneSecondGiveOneNotice) {
  ASSERT_EQ(quirn_send_trickle_up("a", "first"), 0);
  ASSERT_EQ(quirn_send_trickle_up("b", "second"), 0);
  to_next_second();
  EXPECT_EQ(take(segment.trickle_up), "<have_new_trickle_up/>\n");
  // There is one file for outgoing trickles, and the second call replaced the first one's text
  // before the client was told. The single notice means that the file holds something new, not how
  // many were sent.
  EXPECT_EQ(read_whole_file(TRICKLE_UP_FILE), "<variety>b</variety>\nsecond");
}

// A message sent before the application shows interest is not lost: it stays in the channel until
// watching starts, and the next tick takes it and reads the status file. Until then the lookup
// returns -161.
TEST_F(TimerTick, TrickleDownChannelIsReadOnlyOnceWatched) {
  segment.trickle_down.send("<upload_file_status/>");
  write_file(UPLOAD_STATUS_PREFIX "out.dat", "<status>0</status>\n");
  ticks(5);
  EXPECT_TRUE(segment.trickle_down.full());
  EXPECT_EQ(quirn_upload_file_status("out.dat"), -161);
  ASSERT_EQ(quirn_upload_file("out.dat"), 0);
  ticks(1);
  EXPECT_FALSE(segment.trickle_down.full());
  EXPECT_EQ(quirn_upload_file_status("out.dat"), 0);
}

// A scan is armed at the start and again by each announcement, and disarmed by a scan that finds
// nothing. The application has to remove the file it has handled, or the next call returns the
// same name again.
TEST_F(TimerTick, HaveTrickleDownRearmsTheScan) {
  char name[256];
  EXPECT_FALSE(quirn_receive_trickle_down(name, sizeof name)) << "first call scans, finds none";
  write_file("x_trickle_down_1", "<msg/>");
  EXPECT_FALSE(quirn_receive_trickle_down(name, sizeof name)) << "no scan until announced";
  // The receive calls above have also started the watching of this channel; otherwise the tick
  // would leave the announcement unread.
  segment.trickle_down.send("<have_trickle_down/>");
  ticks(1);
  ASSERT_TRUE(quirn_receive_trickle_down(name, sizeof name));
  EXPECT_STREQ(name, "x_trickle_down_1");
  EXPECT_TRUE(quirn_receive_trickle_down(name, sizeof name)) << "stays set until a scan finds none";
  unlink("x_trickle_down_1");
  EXPECT_FALSE(quirn_receive_trickle_down(name, sizeof name));
}

TEST_F(TimerTick, GraphicsStatusFileRoundTrip) {
  SCOPED_FAKE_CLOCK clock(1700000123.5);
  QUIRN_STATUS& st = quirn_status();
  st.suspended = 1;
  st.network_suspended = 1;
  // The values are binary fractions with few decimals, so the six printed places hold them exactly
  // and the comparisons after reading back can use plain equality.
  ASSERT_EQ(quirn_write_graphics_status(12.25, 30.5, 0.75), 0);
  EXPECT_EQ(read_whole_file(GRAPHICS_STATUS_FILE),
            "<graphics_status>\n"
            "    <updated_time>1700000123.500000</updated_time>\n"
            "    <cpu_time>12.250000</cpu_time>\n"
            "    <elapsed_time>30.500000</elapsed_time>\n"
            "    <fraction_done>0.750000</fraction_done>\n"
            "    <quirn_status>\n"
            "        <no_heartbeat>0</no_heartbeat>\n"
            "        <suspended>1</suspended>\n"
            "        <quit_request>0</quit_request>\n"
            "        <abort_request>0</abort_request>\n"
            "        <network_suspended>1</network_suspended>\n"
            "    </quirn_status>\n"
            "</graphics_status>\n");
  double updated = 0, cpu = 0, elapsed = 0, fraction = 0;
  QUIRN_STATUS back;
  back.abort_request = 1;
  ASSERT_EQ(quirn_read_graphics_status(updated, cpu, elapsed, fraction, back), 0);
  EXPECT_EQ(updated, 1700000123.5);
  EXPECT_EQ(cpu, 12.25);
  EXPECT_EQ(elapsed, 30.5);
  EXPECT_EQ(fraction, 0.75);
  EXPECT_EQ(back.suspended, 1);
  EXPECT_EQ(back.network_suspended, 1);
  EXPECT_EQ(back.abort_request, 0) << "zeroed first";

  std::string text = read_whole_file(GRAPHICS_STATUS_FILE);
  // Cuts off just the closing tag. All values are still present, yet the file has to be refused as
  // incomplete.
  write_file(GRAPHICS_STATUS_FILE, text.substr(0, text.find("</graphics_status>")));
  EXPECT_EQ(quirn_read_graphics_status(updated, cpu, elapsed, fraction, back), -112);
  unlink(GRAPHICS_STATUS_FILE);
  EXPECT_EQ(quirn_read_graphics_status(updated, cpu, elapsed, fraction, back), -108);
}

// The original is changed after the copy, which shows that the copy holds values of its own and
// does not follow the live record.
TEST_F(TimerTick, CopyStatusIsASnapshot) {
  quirn_status().quit_request = 1;
  quirn_status().wss = 5;
  QUIRN_STATUS copy;
  quirn_copy_status(copy);
  quirn_status().quit_request = 0;
  EXPECT_EQ(copy.quit_request, 1);
  EXPECT_EQ(copy.wss, 5);
}

// Direct action: the runtime ends the process itself.
struct DirectAction : RUNTIME_FIXTURE {
  void SetUp() override {
    RUNTIME_FIXTURE::SetUp();
    // Set after the base SetUp, so that the base's own preparation of the state cannot undo it.
    state().options.direct_process_action = 1;
  }
};

// The tick only records the request and its status, then returns false to say that the ticks are
// over. The process ends when a worker tick runs at a safe point.
TEST_F(DirectAction, QuitOutsideASectionHandsTheExitToTheWorkerTick) {
  segment.control_request.send("<quit/>");
  EXPECT_FALSE(quirn_timer_tick());
  EXPECT_TRUE(state().worker_exit_request);
  EXPECT_EQ(state().worker_exit_status, 0);
  write_file(LOCKFILE_NAME, "");
  // The lock is taken inside the statement, so the process that exits is the one that owns it.
  // Removal of the file is visible on disk to the parent, unlike changes in memory.
  EXPECT_EXIT(
      {
        EXCLUSIVE_LOCK lock;
        lock.acquire(LOCKFILE_NAME);
        state().lock_fd = lock.fd;
        quirn_worker_tick();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(path_exists(LOCKFILE_NAME)) << "released by the worker tick";
}

TEST_F(DirectAction, AbortExitsWith194AndMarksTheRun) {
  segment.control_request.send("<abort/>");
  EXPECT_FALSE(quirn_timer_tick());
  // The run is marked as aborted by the timer's tick already, before a worker tick carries out the
  // exit.
  EXPECT_TRUE(diagnostics_is_aborted());
  EXPECT_EXIT(quirn_worker_tick(), ::testing::ExitedWithCode(194), "");
}

TEST_F(DirectAction, LostClientExitsWithZero) {
  ticks(309);
  EXPECT_FALSE(quirn_timer_tick());
  // This is the same tick 310 as without direct action, but the flag stays 0: the process is ended
  // instead of the application being told.
  EXPECT_EQ(quirn_status().no_heartbeat, 0);
  EXPECT_EXIT(quirn_worker_tick(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DirectAction, QuitInsideASectionWaitsForItsEnd) {
  quirn_begin_critical_section();
  quirn_begin_critical_section();
  segment.control_request.send("<quit/>");
  ticks(1);
  EXPECT_EQ(quirn_status().quit_request, 1);
  EXPECT_FALSE(state().worker_exit_request);
  // Leaves the inner of two levels and must return; only the end of the outermost section acts on
  // the quit.
  quirn_end_critical_section();
  EXPECT_EXIT(quirn_end_critical_section(), ::testing::ExitedWithCode(0), "");
  // The exit above happened in a child, so here the depth is still 1 and the outermost end can be
  // tried again, now with an abort.
  quirn_status().quit_request = 0;
  quirn_status().abort_request = 1;
  EXPECT_EXIT(quirn_end_critical_section(), ::testing::ExitedWithCode(194), "");
}

// While the section is open the suspend is kept in suspend_deferred and suspended stays 0. The
// outermost end then sets the flag and holds the calling thread until the resume.
TEST_F(DirectAction, SuspendInsideASectionIsDeferredToItsEnd) {
  SCOPED_FAKE_CLOCK clock;
  quirn_begin_critical_section();
  segment.control_request.send("<suspend/>");
  ticks(1);
  EXPECT_EQ(quirn_status().suspended, 0);
  EXPECT_TRUE(state().suspend_deferred);
  // The client resumes once the section's end has carried out the suspend.
  std::thread client([&] {
    while (!quirn_status().suspended) std::this_thread::yield();
    // The main thread is held inside quirn_end_critical_section, so this thread also has to run
    // the ticks that take the resume. Without them neither thread would get any further.
    segment.control_request.send("<resume/>");
    while (segment.control_request.full()) quirn_timer_tick();
  });
  quirn_end_critical_section();
  client.join();
  EXPECT_EQ(quirn_status().suspended, 0);
  EXPECT_FALSE(state().suspend_deferred);
  EXPECT_GE(clock.clock.total_slept(), 1.0) << "waited in 1 s steps";
}

// While the job is suspended the application's threads may stand still
// holding any lock, so the timer thread calls no code of the application
// and reads no upload status files (which allocates) until the resume.
TEST_F(DirectAction, WhileSuspendedNoCallbackAndNoUploadStatusRead) {
  callback_calls = 0;
  quirn_set_timer_callback(count_call);
  // Watching is switched on by hand, so that the suspension is the only reason left for the
  // message to stay in the channel.
  state().trickle_down_watching = true;
  segment.control_request.send("<suspend/>");
  to_next_second();
  ASSERT_EQ(quirn_status().suspended, 1);
  segment.trickle_down.send("<upload_file_status/>");
  to_next_second();
  to_next_second();
  EXPECT_EQ(callback_calls, 0);
  EXPECT_TRUE(segment.trickle_down.full()) << "the message waits for the resume";
  segment.control_request.send("<resume/>");
  to_next_second();
  EXPECT_EQ(callback_calls, 1);
  EXPECT_FALSE(segment.trickle_down.full());
}

// Without worker ticks (SIGALRM blocked or taken by the application) the
// timer thread reads the CPU time itself, once a second.
TEST_F(DirectAction, WithoutWorkerTicksTheTimerReadsTheCpuTime) {
  // The volatile variable keeps the compiler from dropping the loop, so the process has surely
  // used some CPU time to be measured.
  volatile double sink = 0;
  for (int i = 0; i < 3000000; i++) sink = sink + i * 0.5;
  state().worker_cpu_time = 0;
  to_next_second();
  to_next_second();
  EXPECT_GT(quirn_get_worker_cpu_time(), 0);
  state().worker_cpu_time = 0;
  quirn_worker_tick();
  double by_tick = quirn_get_worker_cpu_time();
  // No CPU time reads as -1, so finding it unchanged after the next second proves that the timer
  // did not store a reading of its own.
  state().worker_cpu_time = -1;
  to_next_second();
  EXPECT_EQ(quirn_get_worker_cpu_time(), -1) << "a worker tick came: the timer leaves it to the tick";
  EXPECT_GT(by_tick, 0);
}

// Where the worker tick found its thread, and what it does there while the
// job is suspended: it parks it anywhere, inside the C library too, unless
// a critical section is open, a finish has begun or an exit is under way.
TEST_F(DirectAction, WorkerTickParksAnywhereUntilAFinishOrAnExitBegins) {
  SCOPED_FAKE_CLOCK clock;
  struct Case {
    const char* name;
    bool safe;
    bool in_section, finishing, exiting;
    bool parks;
  } cases[] = {
      {"safe point", true, false, false, false, true},
      {"inside the C library", false, false, false, false, true},
      {"in a critical section", true, true, false, false, false},
      {"finishing", true, false, true, false, false},
      {"an exit under way", true, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quirn_status().suspended = 1;
    if (c.in_section) quirn_begin_critical_section();
    state().finishing = c.finishing;
    state().exit_under_way = c.exiting;
    std::atomic<bool> back{false};
    const double slept = clock.clock.total_slept();
    // The resume comes after 5 s of fake sleep if the tick parks, or as soon as back is set if it
    // returns at once. Without the second condition the rows that do not park would wait in join
    // without end.
    std::thread resume([&] {
      // Time moves only while the tick sleeps, so a parked tick is seen by
      // the clock.
      while (!back && clock.clock.total_slept() - slept < 5) std::this_thread::yield();
      quirn_status().suspended = 0;
    });
    worker_tick(c.safe);
    back = true;
    resume.join();
    EXPECT_EQ(clock.clock.total_slept() - slept >= 5, c.parks);
    // No exit is pending in these rows, so no thread may be left recorded for another nudge.
    EXPECT_EQ(state().nudge_tid, 0);
    if (c.in_section) quirn_end_critical_section();
    state().finishing = false;
    state().exit_under_way = false;
  }
}

// An exit the timer thread asked for: carried out at a safe point, never
// elsewhere (the thread is nudged again soon), never inside a critical
// section, and never once a finish has begun.
TEST_F(DirectAction, ExitOnlyAtASafePointOutsideASectionAndBeforeAFinish) {
  state().worker_exit_request = true;
  state().worker_exit_status = 194;
  EXPECT_EXIT(worker_tick(true), ::testing::ExitedWithCode(194), "");
  // All 100 ticks must return, since none stands at a safe point. They leave this thread's id in
  // nudge_tid, which gives status 1; an exit carried out here would give 194.
  EXPECT_EXIT(
      {
        for (int i = 0; i < 100; i++) worker_tick(false);
        _exit(state().nudge_tid == static_cast<int>(gettid()) ? 1 : 2);
      },
      ::testing::ExitedWithCode(1), "");
  // Both ticks stand at a safe point with the exit requested, the first held back by the open
  // section and the second by the finish. Status 1 is reached only if both return; 194 would mean
  // that one of them ended the process.
  EXPECT_EXIT(
      {
        quirn_begin_critical_section();
        worker_tick(true);
        state().critical_depth = 0;
        state().finishing = true;
        worker_tick(true);
        _exit(1);
      },
      ::testing::ExitedWithCode(1), "");
}

// A critical section that begins once the end is decided never opens: the
// thread waits there for the end.
TEST_F(DirectAction, NoSectionBeginsOnceTheEndIsDecided) {
  // Claiming succeeds only with no section open, and marks critical_depth so that no later section
  // can open. The mark is taken off by hand below to try the refusal with a section open.
  EXPECT_TRUE(claim_end_of_process(state()));
  EXPECT_TRUE(claim_end_of_process(state())) << "decided already";
  state().critical_depth = 0;
  quirn_begin_critical_section();
  EXPECT_FALSE(claim_end_of_process(state())) << "a section is open";
  quirn_end_critical_section();
  EXPECT_EXIT(
      {
        claim_end_of_process(runtime_state());
        int claimed = runtime_state().critical_depth;
        std::thread([claimed] {
          // The section was asked for; had it begun, the thread would have
          // ended the process with 1 right after.
          while (runtime_state().critical_depth == claimed) std::this_thread::yield();
          // Gives the other thread time to reach its _exit(1), should the section have opened
          // wrongly.
          for (int i = 0; i < 1000; i++) std::this_thread::yield();
          _exit(3);
        }).detach();
        quirn_begin_critical_section();
        _exit(1);
      },
      ::testing::ExitedWithCode(3), "");
}

// The client's 30 s of silence while the application thread is parked, on
// the clock seam: the parked thread ends the process with 0.
TEST_F(DirectAction, LostClientEndsAParkedThread) {
  SCOPED_FAKE_CLOCK clock;
  // The wait for 1 s of fake sleep makes sure the thread is parked before the ticks start. Ticks 1
  // to 309 must pass, and tick 310 must hand over the exit, which the parked thread finds when it
  // looks again. Statuses 2, 3 and 4 tell apart an early end, a missed one and a thread that came
  // back.
  EXPECT_EXIT(
      {
        quirn_status().suspended = 1;
        std::thread parked([] { quirn_worker_tick(); });
        while (clock.clock.total_slept() < 1) std::this_thread::yield();
        for (int i = 0; i < 309; i++) {
          if (!quirn_timer_tick()) _exit(2);
        }
        if (quirn_timer_tick()) _exit(3);
        parked.join();
        _exit(4);
      },
      ::testing::ExitedWithCode(0), "No heartbeat from client for 30 sec - exiting");
}

TEST_F(DirectAction, WorkerTickReturnsAtOnceInsideASection) {
  // The flag is set directly, before the section begins; a suspend message arriving inside one
  // would be deferred and leave it 0. The tick must let the thread run on, or the section could
  // not reach its end.
  quirn_status().suspended = 1;
  quirn_begin_critical_section();
  quirn_worker_tick();  // returns: the suspension does not hold the thread here
  EXPECT_EQ(quirn_status().suspended, 1);
}

}  // namespace
