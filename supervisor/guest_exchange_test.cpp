#include "supervisor/guest_exchange.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "supervisor/testing/fake_vm.h"
#include "supervisor/testing/slot_dir.h"

namespace {

class GuestExchangeTest : public ::testing::Test {
 protected:
  SLOT_DIR slot;
  FAKE_VM vm;
  FAKE_RUNTIME rt;
};

TEST_F(GuestExchangeTest, FractionDoneTable) {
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
  vm.job.fraction_done_filename = "progress";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    SLOT_DIR::put("shared/progress", c.content);
    double f = -5;
    EXPECT_TRUE(read_fraction_done_file(vm.job, f));
    EXPECT_DOUBLE_EQ(f, c.expected);
  }
  remove("shared/progress");
  double f = -5;
  EXPECT_FALSE(read_fraction_done_file(vm.job, f));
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
  vm.job.completion_trigger_file = "done";
  vm.job.temporary_exit_trigger_file = "later";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    SLOT_DIR::put("shared/done", c.content);
    SLOT_DIR::put("shared/later", c.content);
    int code = -1;
    bool notice = !c.notice;
    std::string message = "stale";
    read_completion_trigger_file(vm.job, code, notice, message);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(notice, c.notice);
    EXPECT_EQ(message, c.message);
    unsigned delay = 99;
    notice = !c.notice;
    read_temporary_exit_trigger_file(vm.job, delay, notice, message);
    EXPECT_EQ(delay, static_cast<unsigned>(c.code));
    EXPECT_EQ(notice, c.notice);
    EXPECT_EQ(message, c.message);
  }
}

TEST_F(GuestExchangeTest, LongTriggerLineContinuesAsTheNextLine) {
  vm.job.completion_trigger_file = "done";
  SLOT_DIR::put("shared/done", "7" + std::string(1022, ' ') + "1\nrest\n");
  int code = 0;
  bool notice = false;
  std::string message;
  read_completion_trigger_file(vm.job, code, notice, message);
  EXPECT_TRUE(notice);  // the overflow "1" is the second line
  EXPECT_EQ(message, "rest\n");
}

TEST_F(GuestExchangeTest, TrickleFilesAreSentAndRemoved) {
  vm.job.trickle_trigger_file = {"R", "absent", "S"};
  SLOT_DIR::put("shared/R", "T");
  SLOT_DIR::put("shared/S", "<x>1</x>");
  forward_trickle_ups(vm, rt);
  ASSERT_EQ(rt.trickles.size(), 2u);
  EXPECT_EQ(rt.trickles[0], std::make_pair(std::string("R"), std::string("T")));
  EXPECT_EQ(rt.trickles[1], std::make_pair(std::string("S"), std::string("<x>1</x>")));
  EXPECT_FALSE(SLOT_DIR::exists("shared/R"));
  EXPECT_FALSE(SLOT_DIR::exists("shared/S"));
}

TEST_F(GuestExchangeTest, TrickleThroughALinkIsNeverSent) {
  SLOT_DIR::put("volunteer_secret", "password");
  ASSERT_EQ(symlink("../volunteer_secret", "shared/R"), 0);
  vm.job.trickle_trigger_file = {"R", "../volunteer_secret"};
  forward_trickle_ups(vm, rt);
  EXPECT_TRUE(rt.trickles.empty());
  EXPECT_EQ(SLOT_DIR::get("volunteer_secret"), "password");
}

TEST_F(GuestExchangeTest, IntermediateUploadsMoveThroughTheirStates) {
  vm.job.intermediate_upload_file = {{"a", false, false}, {"b", false, false}};
  SLOT_DIR::put("shared/a", "data");
  forward_intermediate_uploads(vm, rt);
  EXPECT_EQ(rt.uploads, std::vector<std::string>{"a"});  // b is not there
  EXPECT_TRUE(vm.job.intermediate_upload_file[0].reported);
  forward_intermediate_uploads(vm, rt);  // no answer yet: asked again, not requested again
  EXPECT_EQ(rt.uploads.size(), 1u);
  EXPECT_FALSE(vm.job.intermediate_upload_file[0].ignore);
  rt.upload_status = 0;
  forward_intermediate_uploads(vm, rt);
  EXPECT_TRUE(vm.job.intermediate_upload_file[0].ignore);
}

TEST_F(GuestExchangeTest, RefusedUploadIsGivenUp) {
  vm.job.intermediate_upload_file = {{"a", false, false}};
  SLOT_DIR::put("shared/a", "data");
  rt.upload_result = -108;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) forward_intermediate_uploads(vm, rt);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rt.uploads.size(), 1u);
  EXPECT_TRUE(vm.job.intermediate_upload_file[0].ignore);
  EXPECT_NE(err.find("quirn_upload_file() failed: "), std::string::npos);
}

TEST_F(GuestExchangeTest, TrickleStatusEventsFollowThePeriod) {
  last_trickle_time = 0;
  send_trickle_status_event(7200, 3600, rt);  // restored elapsed time: at once
  send_trickle_status_event(7201, 3600, rt);
  send_trickle_status_event(10799, 3600, rt);
  send_trickle_status_event(10800, 3600, rt);
  ASSERT_EQ(rt.trickles.size(), 2u);
  EXPECT_EQ(rt.trickles[0].first, "cpu_time");
  EXPECT_EQ(rt.trickles[0].second, "<cpu_time>7200.000000</cpu_time>");
  EXPECT_EQ(rt.trickles[1].second, "<cpu_time>10800.000000</cpu_time>");
}

TEST_F(GuestExchangeTest, WebApplicationAnnouncedUnlessTheJobHasItsOwnGraphics) {
  vm.job.pf_host_port = 8080;
  report_web_application(vm, rt);
  EXPECT_EQ(rt.web_urls, std::vector<std::string>{"http://localhost:8080"});
  SLOT_DIR::put("graphics_app", "");
  report_web_application(vm, rt);
  EXPECT_EQ(rt.web_urls.size(), 1u);
  vm.job.pf_host_port = 0;
  vm.rd_host_port = 0;
  report_remote_desktop(vm, rt);
  EXPECT_TRUE(rt.desktop_addrs.empty());
  vm.rd_host_port = 3390;
  report_remote_desktop(vm, rt);
  EXPECT_EQ(rt.desktop_addrs, std::vector<std::string>{"localhost:3390"});
}

TEST_F(GuestExchangeTest, InitDataExportBothForms) {
  APP_INIT_DATA aid;
  snprintf(aid.user_name, sizeof aid.user_name, "%s", "alice");
  snprintf(aid.authenticator, sizeof aid.authenticator, "%s", "k3y");
  aid.userid = 12;
  aid.hostid = 34;
  aid.user_total_credit = 0.1;
  aid.host_total_credit = 2;
  export_init_data(aid, vm);
  EXPECT_TRUE(vm.floppy_writes.empty());  // floppy channel not enabled

  vm.job.enable_floppyio = true;
  SLOT_DIR::put("init_data.xml", "<app_init_data>\n</app_init_data>\n");
  export_init_data(aid, vm);
  vm.job.enable_vela_dataformat = true;
  export_init_data(aid, vm);
  ASSERT_EQ(vm.floppy_writes.size(), 2u);
  EXPECT_EQ(vm.floppy_writes[0], "<app_init_data>\n</app_init_data>\n");
  EXPECT_EQ(vm.floppy_writes[1],
            "QUIRN_USERNAME=alice\nQUIRN_AUTHENTICATOR=k3y\nQUIRN_USERID=12\nQUIRN_HOSTID=34\n"
            "QUIRN_USER_TOTAL_CREDIT=0.10000000000000001\nQUIRN_HOST_TOTAL_CREDIT=2\n");
}

}  // namespace
