/*
 * Runs the exchange functions on real files in shared, while a fake runtime records what it is
 * handed and gives back preset results. A typical test names the files in the job, puts their
 * content in place, makes the call, and then checks the recorded calls, the files left behind and
 * the captured log. Several tests repeat the same call, because trickles and uploads carry their
 * state from one call to the next in the files and in the job. Table tests share one fixture
 * across their rows, so each row has to reset whatever the previous one left.
 */
#include "supervisor/guest_exchange.h"

#include <errno.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "supervisor/testing/fake_vm.h"
#include "supervisor/testing/slot_dir.h"

namespace {

// Google Test builds a new fixture for each test, so job settings and recorded calls don't carry
// over between tests. Members are constructed in order and destroyed in reverse, so slot exists
// before the job and the fakes and outlives them.
class GuestExchangeTest : public ::testing::Test {
 protected:
  SLOT_DIR slot;
  VBOX_JOB job;
  FAKE_VM vm;
  FAKE_RUNTIME rt;
};

TEST_F(GuestExchangeTest, FractionDoneTable) {
  // A line without a number leaves the last value standing, which is why 0.4 survives the text
  // after it. The 0.2 line is 31 bytes with its newline, so it just fits whole into the 32-byte
  // tail, and parsing stops after the number.
  struct Case {
    const char* content;
    double expected;
  } cases[] = {
      {"0.25\n0.5\n", 0.5},
      {"1.7\n", 1},
      {"-0.3\n", 0},
      {"only text\n", 0},
      {"0.4\nnot a number\n", 0.4},
      // Only the final 32 bytes count: the early 0.9 is out of reach.
      {"0.9\n..................................................\n", 0},
      {"0.1\n0.2 and a comment that runs on\n", 0.2},
      {"", 0},
  };
  job.fraction_done_filename = "progress";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    SLOT_DIR::put("shared/progress", c.content);
    // A value outside 0..1, so that a result can't be mistaken for an output that was never
    // written.
    double f = -5;
    EXPECT_TRUE(read_fraction_done_file(job, f));
    EXPECT_DOUBLE_EQ(f, c.expected);
  }
  // With the file gone the call must fail and leave f alone, unlike the empty file above, which
  // reads as 0.
  remove("shared/progress");
  double f = -5;
  EXPECT_FALSE(read_fraction_done_file(job, f));
  EXPECT_EQ(f, -5);
}

TEST_F(GuestExchangeTest, TriggerFileTable) {
  struct Case {
    const char* content;
    int code;
    bool notice;
    const char* message;
  } cases[] = {
      {"", 0, false, ""},
      {"3\n1\nAll done\n", 3, true, "All done\n"},
      {"3\n0\nLogged\nTwo lines", 3, false, "Logged\nTwo lines"},
      {"  42\n", 42, false, ""},
      {"abc\n7\n", 0, true, ""},
      // Cut to int these would read as 0, success, and no notice.
      {"4294967296\n4294967296\n", 2147483647, true, ""},
  };
  job.completion_trigger_file = "done";
  job.temporary_exit_trigger_file = "later";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    SLOT_DIR::put("shared/done", c.content);
    SLOT_DIR::put("shared/later", c.content);
    int code = -1;
    // Starting from the opposite of the expected flag, with a stale message and code, makes the
    // test fail if the function leaves an output unset.
    bool notice = !c.notice;
    std::string message = "stale";
    read_completion_trigger_file(job, code, notice, message);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(notice, c.notice);
    EXPECT_EQ(message, c.message);
    unsigned delay = 99;
    // Flipped again, since the first call has just set it to the expected value.
    notice = !c.notice;
    read_temporary_exit_trigger_file(job, delay, notice, message);
    EXPECT_EQ(delay, static_cast<unsigned>(c.code));
    EXPECT_EQ(notice, c.notice);
    EXPECT_EQ(message, c.message);
  }
}

TEST_F(GuestExchangeTest, LongTriggerLineContinuesAsTheNextLine) {
  job.completion_trigger_file = "done";
  SLOT_DIR::put("shared/done", "7" + std::string(1022, ' ') + "1\nrest\n");
  int code = 0;
  bool notice = false;
  std::string message;
  read_completion_trigger_file(job, code, notice, message);
  EXPECT_TRUE(notice);  // the overflow "1" is the second line
  EXPECT_EQ(message, "rest\n");
}

// Every file the supervisor reads from the guest, with a normal, an empty and
// an oversized content. An oversized file is logged once with its size and
// treated as unreadable; nothing of it goes on to the client.
TEST_F(GuestExchangeTest, GuestFilesAreReadWithinTheirLimits) {
  // Longer than the 16384 bytes a trigger file may hold.
  const std::string long_message(20000, 'm');
  // The outcome is the fraction for progress, the two numbers and the message for a trigger, and
  // the size sent for a trickle. Some rows sit right on a limit: 4 bytes of numbers plus 16380 of
  // message make 16384, which is accepted, and a trickle of 65536 bytes is sent while one of 65537
  // is not.
  struct Case {
    const char* file;
    std::string content;
    std::string outcome;
    bool oversized;
  } cases[] = {
      {"progress", "0.25\n0.5\n", "0.500", false},
      {"progress", "", "0.000", false},
      // A progress file may grow all run long: only its tail is read.
      {"progress", std::string(1 << 20, 'x') + "\n0.75\n", "0.750", false},
      {"done", "3\n1\nAll done\n", "3 1 All done\n", false},
      {"done", "", "0 0 ", false},
      {"done", "3\n1\n" + std::string(16384 - 4, 'm'), "3 1 " + std::string(16380, 'm'), false},
      // The status and notice flag stay; the message is dropped.
      {"done", "3\n1\n" + long_message, "3 1 ", true},
      {"later", "120\n1\nBack soon\n", "120 1 Back soon\n", false},
      {"later", "", "0 0 ", false},
      {"later", "120\n0\n" + long_message, "120 0 ", true},
      {"report", "<x>1</x>", "sent 8", false},
      {"report", "", "sent 0", false},
      {"report", std::string(65536, 't'), "sent 65536", false},
      {"report", std::string(65537, 't'), "not sent", true},
      {"report", std::string(3 << 20, 't'), "not sent", true},
  };
  job.fraction_done_filename = "progress";
  job.completion_trigger_file = "done";
  job.temporary_exit_trigger_file = "later";
  job.trickle_trigger_file = {"report"};
  for (const Case& c : cases) {
    std::string file = c.file;
    SCOPED_TRACE(file + ", " + std::to_string(c.content.size()) + " bytes");
    SLOT_DIR::put("shared/" + file, c.content);
    // Emptied for each row, so that an empty list below means this row's trickle was not sent.
    rt.trickles.clear();
    testing::internal::CaptureStderr();
    char outcome[64] = "";
    int first = 0;
    bool notice = false;
    std::string message;
    if (file == "progress") {
      double f = -1;
      EXPECT_TRUE(read_fraction_done_file(job, f));
      snprintf(outcome, sizeof outcome, "%.3f", f);
    } else if (file == "done") {
      read_completion_trigger_file(job, first, notice, message);
    } else if (file == "later") {
      unsigned delay = 0;
      read_temporary_exit_trigger_file(job, delay, notice, message);
      first = static_cast<int>(delay);
    } else {
      forward_trickle_ups(job, rt);
      // The file is gone in both cases, whether it was sent or was too big to read.
      EXPECT_FALSE(SLOT_DIR::exists("shared/report"));
      if (rt.trickles.empty()) {
        snprintf(outcome, sizeof outcome, "not sent");
      } else {
        snprintf(outcome, sizeof outcome, "sent %zu", rt.trickles[0].second.size());
      }
    }
    // Only the two numbers go into the 64-byte buffer. The message can be 16380 characters long,
    // so it is appended as a string in the comparison below.
    if (file == "done" || file == "later") snprintf(outcome, sizeof outcome, "%d %d ", first, notice);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome + message, c.outcome);
    std::string note = "'shared/" + file + "' is " + std::to_string(c.content.size()) + " bytes, more than its limit";
    // Checked in both directions: an oversized file must be noted with its exact size, and the
    // other rows must not be, including the progress file of over a megabyte.
    EXPECT_EQ(err.find(note) != std::string::npos, c.oversized) << err;
  }
}

TEST_F(GuestExchangeTest, TrickleFilesAreSentAndRemoved) {
  // The absent name stands in the middle to show that a missing file doesn't keep the later ones
  // from being sent.
  job.trickle_trigger_file = {"R", "absent", "S"};
  SLOT_DIR::put("shared/R", "T");
  SLOT_DIR::put("shared/S", "<x>1</x>");
  forward_trickle_ups(job, rt);
  ASSERT_EQ(rt.trickles.size(), 2u);
  EXPECT_EQ(rt.trickles[0], std::make_pair(std::string("R"), std::string("T")));
  EXPECT_EQ(rt.trickles[1], std::make_pair(std::string("S"), std::string("<x>1</x>")));
  EXPECT_FALSE(SLOT_DIR::exists("shared/R"));
  EXPECT_FALSE(SLOT_DIR::exists("shared/S"));
}

// A name the job lists twice is one file: sent once, then gone.
TEST_F(GuestExchangeTest, ATrickleListedTwiceIsSentOnce) {
  // The look reads the file once for each entry, so two copies of the message exist before the
  // first send.
  job.trickle_trigger_file = {"R", "R"};
  SLOT_DIR::put("shared/R", "T");
  forward_trickle_ups(job, rt);
  EXPECT_EQ(rt.trickles.size(), 1u);
  EXPECT_FALSE(SLOT_DIR::exists("shared/R"));
}

// A trickle the runtime could not queue is the guest's only copy: it stays
// for the next call, and the line says why the slot could not take it.
TEST_F(GuestExchangeTest, UnsentTrickleIsKeptWithItsCause) {
  // Each row pairs the runtime's result with the errno it leaves. The last row leaves 0 and
  // expects the general cause along with "no system error".
  struct CASE {
    int result, err;
    const char* cause;
  } cases[] = {
      {-103, ENOSPC, "write() failed (-103): the slot's disk is full (No space left on device)"},
      {-108, EROFS, "fopen() failed (-108): the slot directory is read-only (Read-only file system)"},
      {-108, EACCES, "fopen() failed (-108): the slot directory is not writable for this user (Permission denied)"},
      {-103, 0, "write() failed (-103): the slot directory could not be written (no system error)"},
  };
  job.trickle_trigger_file = {"R"};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.cause);
    SLOT_DIR::put("shared/R", "T");
    rt.trickles.clear();
    rt.trickle_result = c.result;
    rt.trickle_errno = c.err;
    testing::internal::CaptureStderr();
    forward_trickle_ups(job, rt);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("quirn_send_trickle_up() failed: ") + c.cause), std::string::npos) << err;
    EXPECT_NE(err.find("NOTE: Kept shared/R to send it again at the next try."), std::string::npos) << err;
    // The content must be intact as well, since the next try reads the message from this file
    // again.
    EXPECT_EQ(SLOT_DIR::get("shared/R"), "T");
    rt.trickle_result = 0;
    forward_trickle_ups(job, rt);  // the next try, with room again
    // One entry is the failed attempt and one the retry: the fake records a send even when it
    // returns an error.
    EXPECT_EQ(rt.trickles.size(), 2u);
    EXPECT_FALSE(SLOT_DIR::exists("shared/R"));
  }
}

TEST_F(GuestExchangeTest, TrickleThroughALinkIsNeverSent) {
  SLOT_DIR::put("volunteer_secret", "password");
  // A link's target is resolved from the directory holding the link, so from shared this leads to
  // the file put in the slot directory above.
  ASSERT_EQ(symlink("../volunteer_secret", "shared/R"), 0);
  // Tries both ways out of shared: a plain name that is a link, and a name that climbs out by
  // itself.
  job.trickle_trigger_file = {"R", "../volunteer_secret"};
  forward_trickle_ups(job, rt);
  EXPECT_TRUE(rt.trickles.empty());
  // The intact file shows that the deletion of trickles didn't reach outside shared either.
  EXPECT_EQ(SLOT_DIR::get("volunteer_secret"), "password");
}

TEST_F(GuestExchangeTest, IntermediateUploadsMoveThroughTheirStates) {
  job.intermediate_upload_file = {{"a", false, false}, {"b", false, false}};
  SLOT_DIR::put("shared/a", "data");
  // Each call moves an entry by one step at most. This one only makes the request; the status is
  // first asked for by the next call.
  forward_intermediate_uploads(job, rt);
  EXPECT_EQ(rt.uploads, std::vector<std::string>{"a"});  // b is not there
  EXPECT_TRUE(job.intermediate_upload_file[0].reported);
  forward_intermediate_uploads(job, rt);  // no answer yet: asked again, not requested again
  EXPECT_EQ(rt.uploads.size(), 1u);
  EXPECT_FALSE(job.intermediate_upload_file[0].ignore);
  // Until now the fake had no status to give, which kept the entry open.
  rt.upload_status = 0;
  forward_intermediate_uploads(job, rt);
  EXPECT_TRUE(job.intermediate_upload_file[0].ignore);
}

// The client's answer ends the entry either way; a failure is logged once
// with its status, -161 included, which is also the runtime's "no answer".
TEST_F(GuestExchangeTest, AnsweredUploadsAreLoggedOnce) {
  struct CASE {
    int status;
    const char* line;
  } cases[] = {
      {0, "Intermediate file uploaded. (a)"},
      {-161, "WARNING: The client could not upload an intermediate file. (a, status -161)"},
      {-224, "WARNING: The client could not upload an intermediate file. (a, status -224)"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.status);
    job.intermediate_upload_file = {{"a", false, false}};
    SLOT_DIR::put("shared/a", "data");
    // Takes back the previous row's answer, so the new entry starts with its request still
    // unanswered.
    rt.upload_status.reset();
    forward_intermediate_uploads(job, rt);
    rt.upload_status = c.status;
    testing::internal::CaptureStderr();
    // The first of these calls gets the answer, logs it and sets ignore; the other two must pass
    // the entry by in silence.
    for (int i = 0; i < 3; ++i) forward_intermediate_uploads(job, rt);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(job.intermediate_upload_file[0].ignore);
    size_t at = err.find(c.line);
    ASSERT_NE(at, std::string::npos) << err;
    // Searching again from just past the first match proves that the line appears only once.
    EXPECT_EQ(err.find(c.line, at + 1), std::string::npos) << err;
    // The wording of the other outcome must be absent. The warning says "upload an", so a search
    // for "uploaded" doesn't match it.
    EXPECT_EQ(err.find(c.status ? "uploaded" : "WARNING"), std::string::npos) << err;
  }
}

TEST_F(GuestExchangeTest, RefusedUploadIsGivenUp) {
  job.intermediate_upload_file = {{"a", false, false}};
  SLOT_DIR::put("shared/a", "data");
  rt.upload_result = -108;
  testing::internal::CaptureStderr();
  // The first call is refused and sets ignore, so the next two make no request. The fake records
  // refused requests too, which is why one is expected below.
  for (int i = 0; i < 3; ++i) forward_intermediate_uploads(job, rt);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rt.uploads.size(), 1u);
  EXPECT_TRUE(job.intermediate_upload_file[0].ignore);
  EXPECT_NE(err.find("quirn_upload_file() failed: "), std::string::npos);
}

TEST_F(GuestExchangeTest, TrickleStatusEventsFollowThePeriod) {
  double last = 0;
  send_trickle_status_event(7200, 3600, last, rt);  // restored elapsed time: at once
  // The event at 7200 set last to 7200, so 7201 is 1 into the new period and 10799 is 3599, both
  // too early. 10800 makes it exactly 3600, which is enough.
  send_trickle_status_event(7201, 3600, last, rt);
  send_trickle_status_event(10799, 3600, last, rt);
  send_trickle_status_event(10800, 3600, last, rt);
  ASSERT_EQ(rt.trickles.size(), 2u);
  EXPECT_EQ(rt.trickles[0].first, "cpu_time");
  EXPECT_EQ(rt.trickles[0].second, "<cpu_time>7200.000000</cpu_time>");
  EXPECT_EQ(rt.trickles[1].second, "<cpu_time>10800.000000</cpu_time>");
}

TEST_F(GuestExchangeTest, WebApplicationAnnouncedUnlessTheJobHasItsOwnGraphics) {
  job.pf_host_port = 8080;
  report_web_application(job, rt);
  EXPECT_EQ(rt.web_urls, std::vector<std::string>{"http://localhost:8080"});
  // An empty file will do, since only its existence is checked. The count below stays at 1 because
  // the second call announces nothing.
  SLOT_DIR::put("graphics_app", "");
  report_web_application(job, rt);
  EXPECT_EQ(rt.web_urls.size(), 1u);
  job.pf_host_port = 0;
  report_remote_desktop(0, rt);
  EXPECT_TRUE(rt.desktop_addrs.empty());
  report_remote_desktop(3390, rt);
  EXPECT_EQ(rt.desktop_addrs, std::vector<std::string>{"localhost:3390"});
}

TEST_F(GuestExchangeTest, InitDataExportBothForms) {
  APP_INIT_DATA aid;
  snprintf(aid.user_name, sizeof aid.user_name, "%s", "alice");
  snprintf(aid.authenticator, sizeof aid.authenticator, "%s", "k3y");
  aid.userid = 12;
  aid.hostid = 34;
  // 0.1 has no exact binary form, so it shows that all 17 digits are written, while 2 shows that a
  // whole number gets no decimals.
  aid.user_total_credit = 0.1;
  aid.host_total_credit = 2;
  export_init_data(aid, job, vm);
  EXPECT_TRUE(vm.floppy_writes.empty());  // floppy channel not enabled

  job.enable_floppyio = true;
  SLOT_DIR::put("init_data.xml", "<app_init_data>\n</app_init_data>\n");
  export_init_data(aid, job, vm);
  // init_data.xml is still in place, so the second write shows that this flag alone selects the
  // environment form.
  job.enable_vela_dataformat = true;
  export_init_data(aid, job, vm);
  ASSERT_EQ(vm.floppy_writes.size(), 2u);
  EXPECT_EQ(vm.floppy_writes[0], "<app_init_data>\n</app_init_data>\n");
  EXPECT_EQ(vm.floppy_writes[1],
            "QUIRN_USERNAME=alice\nQUIRN_AUTHENTICATOR=k3y\nQUIRN_USERID=12\nQUIRN_HOSTID=34\n"
            "QUIRN_USER_TOTAL_CREDIT=0.10000000000000001\nQUIRN_HOST_TOTAL_CREDIT=2\n");
}

}  // namespace
