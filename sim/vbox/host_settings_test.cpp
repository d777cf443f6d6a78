/*
 * Checks the settings parser and the clock scaling on text held in memory, without touching a
 * settings file. One test reads a long sample and compares the stored fields, one scales a small
 * set of delays by 10, and one feeds single bad lines that must be refused with their line number.
 */
#include "sim/vbox/host_settings.h"

#include <gtest/gtest.h>

namespace vboxsim {
namespace {

TEST(HostSettings, ParsesEveryKey) {
  Settings s;
  std::string error;
  ASSERT_TRUE(parse_settings("# host\nversion 6.1.38r153438\nprocessor_count 8\nhostinfo kernel-warning\n"
                             "extpack oracle\nguest_additions /opt/VBoxGuestAdditions.iso\nbridgedif enp3s0\n"
                             "bridgedif wlan0\ncommand_delay 0.25\ntime_scale 100\nvm_cpu_percent 5\n"
                             "fault modifyvm \"* --cableconnected1 *\" 1,3 code 0x80bb0007\n"
                             "fault * \"*\" from 2 error VBoxManage: error: RPC_S_SERVER_UNAVAILABLE\\nsecond line\n"
                             "fault startvm \"*\" always hang\n"
                             "fault controlvm \"* pause\" 1 hang 90\n"
                             "fault showvminfo \"*\" 2 stall 30\n"
                             "vmfault \"quirn_*\" powerup_failure VERR_VMX_NO_VMX\n",
                             s, error))
      << error;
  EXPECT_EQ(s.version, "6.1.38r153438");
  EXPECT_EQ(s.processor_count, 8);
  EXPECT_EQ(s.hostinfo, "kernel-warning");
  EXPECT_EQ(s.extpack, "oracle");
  EXPECT_EQ(s.guest_additions, "/opt/VBoxGuestAdditions.iso");
  EXPECT_EQ(s.bridged_ifs, (std::vector<std::string>{"enp3s0", "wlan0"}));
  EXPECT_DOUBLE_EQ(s.time_scale, 100);
  // The faults keep the order of their lines, which the indexes below rely on.
  ASSERT_EQ(s.faults.size(), 5u);
  EXPECT_EQ(s.faults[0].pattern, "* --cableconnected1 *");
  EXPECT_EQ(s.faults[0].occurrences, (std::vector<int>{1, 3}));
  // "from 2" is kept in from and not in the occurrence list.
  EXPECT_EQ(s.faults[1].from, 2);
  // The file holds a backslash and an n here; the parser makes them a real line end, so one
  // settings line can carry a message of two lines.
  EXPECT_EQ(s.faults[1].text, "VBoxManage: error: RPC_S_SERVER_UNAVAILABLE\nsecond line");
  EXPECT_EQ(s.faults[2].action, "hang");
  // A hang without a number keeps 0 seconds, unlike the next fault with its 90.
  EXPECT_EQ(s.faults[2].seconds, 0);
  EXPECT_EQ(s.faults[3].seconds, 90);
  EXPECT_EQ(s.faults[4].action, "stall");
  EXPECT_EQ(s.faults[4].seconds, 30);
  ASSERT_EQ(s.vm_faults.size(), 1u);
  // The star in the pattern matches the rest of the VM name.
  EXPECT_EQ(vm_faults_for(s.vm_faults, "quirn_abc").size(), 1u);
  EXPECT_TRUE(vm_faults_for(s.vm_faults, "other").empty());
}

TEST(HostSettings, FasterClockShortensEveryDelayButStartvmsBound) {
  Settings s;
  std::string error;
  ASSERT_TRUE(parse_settings("command_delay 5\ntime_scale 4\nstartvm_timeout 30\ntick 0.02\n"
                             "fault controlvm \"* pause\" 1 hang 90\nfault showvminfo \"*\" 2 stall 30\n"
                             "fault snapshot \"*\" 1 slow 40\n",
                             s, error))
      << error;
  apply_clock_scale(s, 10);
  EXPECT_DOUBLE_EQ(s.clock_scale, 10);
  EXPECT_DOUBLE_EQ(s.time_scale, 40);
  EXPECT_DOUBLE_EQ(s.command_delay, 0.5);
  // Hang, stall and slow share the seconds field, so one division covers them: 90, 30 and 40
  // become 9, 3 and 4.
  EXPECT_DOUBLE_EQ(s.faults[0].seconds, 9);
  EXPECT_DOUBLE_EQ(s.faults[1].seconds, 3);
  EXPECT_DOUBLE_EQ(s.faults[2].seconds, 4);
  EXPECT_DOUBLE_EQ(s.startvm_timeout, 30);
  EXPECT_DOUBLE_EQ(s.tick, 0.02);
  Settings plain = s;
  apply_clock_scale(plain, 1);  // the real clock: nothing changes
  EXPECT_DOUBLE_EQ(plain.time_scale, 40);
  // A scale of 1 returns early, so the copy keeps the 10 it was given before instead of going back
  // to 1.
  EXPECT_DOUBLE_EQ(plain.clock_scale, 10);
}

TEST(HostSettings, RejectsBadLines) {
  const char* bad[] = {
      "hostinfo sometimes",  "extpack maybe",           "time_scale 0",       "vm_cpu_percent 101",
      "fault modifyvm",      "fault modifyvm \"*\" 0 silent", "fault x \"*\" always explode",
      "fault x \"*\" always slow soon", "fault x \"*\" always hang later", "fault x \"*\" always stall", "vmfault \"*\" log",   "vmfault \"*\" melt",  "vmfault \"*\" linger",  "colour blue",
      "fault x \"unterminated always silent",
  };
  for (const char* line : bad) {
    Settings s;
    std::string error;
    EXPECT_FALSE(parse_settings(line, s, error)) << line;
    EXPECT_NE(error.find("line 1"), std::string::npos);
  }
}

}  // namespace
}  // namespace vboxsim
