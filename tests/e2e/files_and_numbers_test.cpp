// Files and numbers from outside under faults: the slot's filesystem fills
// up while the job runs (every file the client reads is then whole or
// absent, never a torn or empty one, and the job still ends with its
// status); an upload status past int's range is not taken for success.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/cost.h"
#include "tests/e2e/scenario.h"

namespace {

// Takes every free block of the slot's filesystem, once the VM has come
// online (the checkpoint file is written then), and again whenever some is
// freed.
void keep_slot_full(const std::string& slot) {
  if (access((slot + "/vbox_checkpoint.xml").c_str(), F_OK) != 0) return;
  int fd = open((slot + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static const std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
}

std::vector<std::string> names_beginning(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// A job with a shared folder and the given elements, and its guest's steps.
SCENARIO_SETUP shared_job(const std::string& elements, const std::string& steps) {
  SCENARIO_SETUP setup;
  setup.job = "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>128</memory_size_mb>\n"
              "<enable_shared_directory/>\n" + elements + "</vbox_job>\n";
  setup.guest = "#!vboxsim-guest\n" + steps;
  return setup;
}

std::string what_happened(const SCENARIO_RESULT& r) {
  return "slot " + r.slot + "\n--- log:\n" + r.log + "\n--- client:\n" + r.client_output;
}

E2E_COST(FullDisk, FilesTheClientReadsAreWholeOrAbsent, 23);
TEST(FullDisk, FilesTheClientReadsAreWholeOrAbsent) {
  std::string why = slot_tmpfs_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  SCENARIO_SETUP setup = shared_job("<enable_graphics_support/>\n", "sleep 14\npoweroff 0\n");
  setup.program_args = words("--trickle 1");
  setup.slot_tmpfs_kib = 4096;
  setup.during = keep_slot_full;
  SCENARIO_RESULT r = run_scenario(setup);
  SCOPED_TRACE(what_happened(r));
  ASSERT_TRUE(r.slot_mounted);
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_TRUE(r.exists("filler")) << "the slot never filled up";

  // The finish file can't be written on the full disk: the exit goes on
  // with the status, and no empty file tells the client otherwise.
  EXPECT_EQ(r.exit_status, 0);
  if (r.has_finish) {
    EXPECT_EQ(r.finish, "0\n");
  }
  EXPECT_FALSE(r.has_temporary_exit) << r.temporary_exit;

  // The client takes each trickle away by renaming it; what it took and
  // what is left must be whole.
  std::vector<std::string> trickles = names_beginning(r.slot, "trickle_up");
  for (const std::string& name : trickles) {
    std::string text = r.file(name);
    EXPECT_EQ(text.rfind("<variety>cpu_time</variety>\n<cpu_time>", 0), 0u) << name << ": " << text;
    EXPECT_NE(text.find("</cpu_time>"), std::string::npos) << name << ": " << text;
  }
  if (r.exists("graphics_status.xml")) {
    std::string g = r.file("graphics_status.xml");
    EXPECT_EQ(g.rfind("<graphics_status>\n", 0), 0u) << g;
    EXPECT_NE(g.find("</graphics_status>\n"), std::string::npos) << g;
  }
  for (const char* port_file : {"vbox_webapi.xml", "vbox_remote_desktop.xml"}) {
    if (r.exists(port_file)) {
      EXPECT_NE(r.file(port_file).find("</host_port>"), std::string::npos) << port_file;
    }
  }
  std::string cp = r.file("vbox_checkpoint.xml");
  EXPECT_NE(cp.find("</vbox_checkpoint>\n"), std::string::npos) << cp;
  for (const std::string& name : names_beginning(r.slot, "")) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << "temporary file left: " << name;
  }
  EXPECT_TRUE(r.leftover_pids.empty()) << "processes left behind: " << r.leftover_pids.size();
  if (HasFailure()) {
    unmount_slot(r);  // the files go with it; the log is in the trace above
  } else {
    remove_scenario(r);
  }
}

// Cut to int, 4294967296 would be 0: the upload reported as done.
E2E_COST(OutsideNumbers, AnUploadStatusPastIntsRangeIsNoSuccess, 21);
TEST(OutsideNumbers, AnUploadStatusPastIntsRangeIsNoSuccess) {
  SCENARIO_SETUP setup = shared_job("<intermediate_upload_file>part.dat</intermediate_upload_file>\n",
                                    "write shared/part.dat data\nsleep 12\npoweroff 0\n");
  setup.client_args = words("--upload-status 4294967296");
  SCENARIO_RESULT r = run_scenario(setup);
  SCOPED_TRACE(what_happened(r));
  EXPECT_TRUE(r.finished_in_time);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.finish, "0\n");
  EXPECT_NE(r.log.find("Reporting an intermediate file. (part.dat)"), std::string::npos);
  EXPECT_NE(r.log.find("handle_upload_file_status: can't parse <status>4294967296</status>"), std::string::npos);
  EXPECT_EQ(r.log.find("Intermediate file uploaded."), std::string::npos);
  EXPECT_TRUE(r.leftover_pids.empty()) << "processes left behind: " << r.leftover_pids.size();
  if (!HasFailure()) remove_scenario(r);
}

}  // namespace
