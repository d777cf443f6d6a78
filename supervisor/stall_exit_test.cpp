#include "supervisor/stall_exit.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/proc.h"
#include "supervisor/testing/slot_dir.h"
#include "vm/process_runner.h"

namespace {

// The main thread is held in a VBoxManage that never ends; the stall exit,
// from another thread, logs where it stood, kills that tool and leaves a
// temporary exit for the client.
void stall_in_a_hung_tool() {
  std::thread main_thread([] {
    PROCESS_RUNNER runner;
    std::string output;
    int status = 0;
    runner.run({"sleep", "1000"}, output, status);
  });
  main_thread.detach();
  double deadline = real_now_seconds() + 60;
  while (running_process_group() == 0 && real_now_seconds() < deadline) real_sleep_seconds(0.01);
  SLOT_DIR::put("tool.pid", std::to_string(running_process_group()));
  exit_after_stall("VBoxManage (CPU throttle): VBoxManage -q controlvm \"vm\" cpuexecutioncap 50", 991.4);
}

TEST(StallExit, LogsWhereItStoodKillsTheToolAndExitsTemporarily) {
  SLOT_DIR slot;
  EXPECT_EXIT(stall_in_a_hung_tool(), testing::ExitedWithCode(0),
              "ERROR: No progress for 991 seconds; stopped at: VBoxManage \\(CPU throttle\\): "
              "VBoxManage -q controlvm \"vm\" cpuexecutioncap 50\n");
  EXPECT_EQ(SLOT_DIR::get("quirn_temporary_exit"),
            "300\nvmcarrier made no progress. Will exit and restart in 300 sec.\n");
  EXPECT_FALSE(SLOT_DIR::exists("quirn_temporary_exit.partial"));
  int tool = atoi(SLOT_DIR::get("tool.pid").c_str());
  ASSERT_GT(tool, 0);
  double deadline = real_now_seconds() + 30;
  while (process_exists(tool) && real_now_seconds() < deadline) real_sleep_seconds(0.01);
  EXPECT_FALSE(process_exists(tool));
}

}  // namespace
