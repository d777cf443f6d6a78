/*
 * Checks how a VirtualBox machine's state is learned from its execution log and from showvminfo.
 * The pure parsers are run on literal strings first; then the VM object's operations run on a log
 * file the test writes, with canned VBoxManage answers in place of the program. The log tests
 * depend on state that lives in the VM object between calls: the read position, the reader with
 * its last state seen, the kept log text and the time of the last guest line printed. A test that
 * wants a log read as a new run's therefore sets the position back to 0 before it writes the file.
 */
#include "vm/vbox/monitoring.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vm/vbox/vm_test_support.h"

using testing::HasSubstr;
using testing::Not;

namespace {

// The digits in the table fill the bool columns in the order declared: online, saving, restoring,
// suspended, crashed, known. The rows that differ between the two sources come in pairs, since the
// same name can be online from the log and unknown from showvminfo. A name outside the table, such
// as poweroff or saved, yields no flag at all, so callers see it as plainly off and not as an
// error.
TEST(VmStateFlags, StateTableOfBothPolls) {
  struct {
    const char* state;
    bool from_log;
    bool online, saving, restoring, suspended, crashed, known;
  } cases[] = {
      {"running", false, 1, 0, 0, 0, 0, 1},
      {"paused", true, 1, 0, 0, 1, 0, 1},
      {"starting", false, 1, 0, 0, 0, 0, 1},  // the only one also starting
      {"starting", true, 1, 0, 0, 0, 0, 1},
      {"stopping", true, 1, 0, 0, 0, 0, 1},
      {"saving", false, 1, 1, 0, 0, 0, 1},
      {"restoring", true, 1, 0, 1, 0, 0, 1},
      {"livesnapshotting", false, 1, 0, 0, 0, 0, 1},
      {"deletingsnapshotonline", true, 1, 0, 0, 0, 0, 1},
      {"deletingsnapshotonline", false, 0, 0, 0, 0, 0, 0},
      {"deletingsnapshotlive", false, 1, 0, 0, 0, 0, 1},
      {"deletingsnapshotpaused", true, 1, 0, 0, 0, 0, 1},
      {"deletingsnapshotpaused", false, 0, 0, 0, 0, 0, 0},
      {"deletingsnapshotlivepaused", false, 1, 0, 0, 0, 0, 1},
      {"aborted", false, 0, 0, 0, 0, 1, 1},
      {"gurumeditation", true, 0, 0, 0, 0, 1, 1},
      {"poweroff", false, 0, 0, 0, 0, 0, 0},
      {"saved", false, 0, 0, 0, 0, 0, 0},
      {"Running", false, 0, 0, 0, 0, 0, 0},  // names are lower case
  };
  for (const auto& c : cases) {
    // The trace names the source too, because several state names occur once for each source with
    // different expectations.
    SCOPED_TRACE(std::string(c.state) + (c.from_log ? " (log)" : " (showvminfo)"));
    VM_STATE_FLAGS f = vm_state_flags(c.state, c.from_log);
    EXPECT_EQ(f.online, c.online);
    EXPECT_EQ(f.saving, c.saving);
    EXPECT_EQ(f.restoring, c.restoring);
    EXPECT_EQ(f.suspended, c.suspended);
    EXPECT_EQ(f.crashed, c.crashed);
    EXPECT_EQ(f.known, c.known);
    // Starting has no column of its own: it is derived from the name, so a new row needs no extra
    // digit, but a second state that counts as starting would have to be added here.
    EXPECT_EQ(f.starting, std::string(c.state) == "starting");
  }
}

// All counters of the output are added up, so a machine with two network adapters gives one total:
// 100 + 23 = 123. Exact comparison is fine, as whole numbers of this size are held exactly in a
// double.
TEST(StatisticsCounters, SumOfQuotedValues) {
  EXPECT_EQ(sum_statistics_counters(
                "<Statistics>\n<Counter c=\"100\" unit=\"bytes\" name=\"/Devices/e1000#0/ReceiveBytes\"/>\n"
                "<Counter c=\"23\" unit=\"bytes\" name=\"/Devices/e1000#1/ReceiveBytes\"/>\n</Statistics>\n"),
            123);
  EXPECT_EQ(sum_statistics_counters("no counters\n"), 0);
  // A counter whose closing quote is missing, as in output cut short, still counts with the digits
  // that are there.
  EXPECT_EQ(sum_statistics_counters("<Counter c=\"79582107"), 79582107);
}

// A VM process is VirtualBox's for this VM when an argument is the VM's
// name or UUID, whole: a path or another VM's name that holds them is not.
TEST(ProcessId, ArgumentsThatNameTheVm) {
  // The rows that must not match hold the name with a suffix, or the UUID at the end of a path. A
  // substring search would accept both and take a stranger's process for this VM's.
  const std::string name = "quirn_0123456789abcdef", uuid = "4b5f0a8e-1c2d-4e3f-9a0b-0123456789ab";
  struct {
    std::vector<std::string> args;
    bool names;
  } cases[] = {
      {{"/usr/lib/virtualbox/VBoxHeadless", "--comment", name, "--startvm", uuid, "--vrde", "config"}, true},
      {{"VBoxHeadless", "--startvm", uuid, "--home", "/h"}, true},
      {{"VirtualBoxVM", "--startvm", "{" + uuid + "}"}, true},
      {{"VBoxHeadless", "--comment", name}, true},
      {{"VBoxHeadless", "--startvm", "my own VM"}, false},
      {{"VBoxHeadless", "--startvm", name + "_2", "/h/vboxsim-stranger-" + uuid}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(arguments_name_vm(c.args, name, uuid), c.names);
  // An empty name or UUID must match nothing. Compared plainly, the empty argument in this list
  // would equal both, and a VM whose UUID is not known yet would claim an unrelated process.
  EXPECT_FALSE(arguments_name_vm({"x", ""}, "", ""));
}

TEST(ProcessId, LogOpenedAndMachineUuid) {
  // The time is read as UTC: 10:57:19 on that day is 39439 seconds past a midnight at 1761696000,
  // which gives 1761735439, and the fraction is kept.
  EXPECT_DOUBLE_EQ(parse_log_opened("00:00:00.553785 VirtualBox VM 7.2.4 r170995 linux.amd64 release log\n"
                                    "00:00:00.553786 Log opened 2025-10-29T10:57:19.366326000Z\n"),
                   1761735439.366326);
  // The words stand behind the guest log tag here, not right after the time stamp, so they are a
  // guest's text and give no opening time.
  EXPECT_EQ(parse_log_opened("00:00:00.1 VMMDev: Guest Log: Log opened 2025-10-29T10:57:19Z\n"), 0);
  EXPECT_EQ(parse_log_opened("00:00:00.1 Log opened yesterday\n"), 0);
  EXPECT_EQ(parse_log_opened(""), 0);
  // The key must not be found inside hardwareuuid, which comes first in this text, so taking the
  // first thing that looks like a UUID would return x.
  EXPECT_EQ(parse_machine_uuid("name=\"q\"\nhardwareuuid=\"x\"\nUUID=\"4b5f-01\"\nVMState=\"running\"\n"), "4b5f-01");
  // A key on the very first line has no line break before it, so a search for a line break
  // followed by the key would miss it.
  EXPECT_EQ(parse_machine_uuid("UUID=\"first-line\"\n"), "first-line");
  EXPECT_EQ(parse_machine_uuid("<VirtualBox>\n  <Machine uuid=\"{4b5f-02}\" name=\"q\">\n"), "4b5f-02");
  // Both keys end in the letters searched for, yet neither is the machine's own UUID; the result
  // stays empty.
  EXPECT_EQ(parse_machine_uuid("hardwareuuid=\"x\"\nSnapshotUUID=\"y\"\n"), "");
}

TEST(ProcessId, FromVmLog) {
  // Two lines qualify and the first one wins; the carriage return of a Windows log is stripped
  // from the number.
  EXPECT_EQ(parse_process_id("00:00:01.440870 Process ID: 8384\r\n00:00 Process ID: 9\n"), 8384);
  // Blanks alone after the tag are no number. The result 0 means no pid, the same as for a log
  // without the line.
  EXPECT_EQ(parse_process_id("00:00:01.440870 Process ID:   \n"), 0);
  EXPECT_EQ(parse_process_id("nothing\n"), 0);
  // Only VirtualBox's own line names the VM process, never a guest's text.
  EXPECT_EQ(parse_process_id("00:00:00.100000 VMMDev: Guest Log: Process ID: 1\n"
                             "00:00:00.200000 Process ID: 77\n"),
            77);
  EXPECT_EQ(parse_process_id("00:00:00.100000 VMMDev: Guest Log: Process ID: 1\n"), 0);
  // A guest can write a complete stamp into its text. What counts is the stamp at the start of the
  // line, so the second stamp in this line gives the tag behind it no standing.
  EXPECT_EQ(parse_process_id("00:00:00.1 VMMDev: Guest Log: 00:00:00.2 Process ID: 1\n"), 0);
}

// The start-up log holds only VirtualBox's lines, the pid after its tag.
TEST(ProcessId, FromStartupLog) {
  // Here the tag follows a program name and not the stamp, so the strict rule for VM log lines
  // would find nothing; this parser takes the first tag wherever it stands.
  EXPECT_EQ(startup_log_process_id("00:00:00.000100 VBoxHeadless startup: Process ID: 4242\n"), 4242);
  EXPECT_EQ(startup_log_process_id("00:00:00.000100 Log opened\n00:00:00.2 Process ID: 17\r\n"), 17);
  EXPECT_EQ(startup_log_process_id("00:00:00.000100 Process ID:  \n"), 0);
  EXPECT_EQ(startup_log_process_id(""), 0);
}

TEST(VmLogStamp, ShapesOfEveryVersion) {
  // The lengths include the blank after the stamp: 8 characters of time, a dot, 6 digits and the
  // blank make 16, and three digits make 13. A third hour digit gives 17. The rows with length 0
  // show what breaks a stamp: no blank after it, a dot without digits, a letter among the digits,
  // a missing field or a blank in front.
  struct {
    const char* line;
    size_t length;
  } cases[] = {
      {"00:00:01.443272 Console: x", 16},    // 4.2 and later
      {"00:00:01.443 Console: x", 13},       // three fraction digits
      {"100:00:01.000000 Console: x", 17},   // a run of more than 99 hours
      {"00:00:01 Console: x", 9},
      {"Console: x", 0},                     // a line posted without its stamp
      {"", 0},
      {"00:00:01.443272Console", 0},
      {"00:00:01. x", 0},
      {"00:0a:01.0 x", 0},
      {"00:01.0 x", 0},
      {" 00:00:01.0 x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(vm_log_stamp_length(c.line, strlen(c.line)), c.length);
  }
}

using Monitoring = VM_TEST;

// The return value is a status and the pid itself lands in vm_pid, which is why both are compared.
TEST_F(Monitoring, ProcessIdOnRealLogs) {
  struct {
    const char* file;
    int pid;
  } cases[] = {
      {"vboxlog/v5.1.18-windows-headless-header.txt", 8384},
      {"vboxlog/v7.2.4-linux-gui-header.txt", 12875},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    READ_FIXTURE_OR_SKIP(text, c.file);
    slot.write(vm_log_file(), text);
    // Clearing the pid keeps the check below from passing on the number left by the previous case.
    vm.vm_pid = 0;
    EXPECT_EQ(vm.get_vm_process_id(), 0);
    EXPECT_EQ(vm.vm_pid, c.pid);
  }
  slot.write(vm_log_file(), "00:00:00.1 no id yet\n");
  vm.vm_pid = 0;
  // A log that has no pid line yet and a log that does not exist give the same code, so a caller
  // cannot tell them apart by it.
  EXPECT_EQ(vm.get_vm_process_id(), -161);
  std::filesystem::remove(vm_log_file());
  EXPECT_EQ(vm.get_vm_process_id(), -161);
}

// One VM object goes through running, paused and powered off while the file is appended to, so
// each step also depends on where the previous read stopped.
TEST_F(Monitoring, PollFollowsAGrowingLog) {
  slot.write(vm_log_file(), "00:00:00.1 start\n00:00:00.2 Console: Machine state changed to 'Running'\n");
  ASSERT_EQ(vm.poll(true), 0);
  // A scan that finds no new state line answers with the last state seen, not with an empty one;
  // otherwise a quiet log would look like a stopped VM.
  EXPECT_EQ(vm.read_vm_log_state(), "running");  // nothing new: still running
  EXPECT_TRUE(vm.state().online());
  EXPECT_EQ(vm.state().condition, VM_CONDITION::running);
  EXPECT_FALSE(vm.state().crashed());
  EXPECT_THAT(log(), HasSubstr("VM state change detected. (old = '"));

  // A state line written in two pieces is seen once it is complete.
  std::ofstream(vm_log_file(), std::ios::app) << "00:00:05.0 Console: Machine state changed to 'Pa";
  // The line ends in the middle of the word and has no line break yet, so the poll must leave it
  // unread and keep the state as running.
  ASSERT_EQ(vm.poll(true), 0);
  EXPECT_TRUE(vm.state().online());
  EXPECT_FALSE(vm.state().is(VM_CONDITION::paused));
  // The first bytes complete the word begun above, so the state line can be read only if the
  // reader goes back to that line's start. The percent sign in the guest's text must come through
  // unchanged; used as a printf format, the text would have "% o" taken for a conversion.
  std::ofstream(vm_log_file(), std::ios::app) << "used'\n00:00:06.0 VMMDev: Guest Log: 100% ok\n";
  ASSERT_EQ(vm.poll(true), 0);
  EXPECT_TRUE(vm.state().online());
  EXPECT_TRUE(vm.state().is(VM_CONDITION::paused));
  // Reading the captured log also empties it, so the text is kept in a variable when more than one
  // check needs it.
  std::string l = log();
  EXPECT_THAT(l, HasSubstr("VM state change detected. (old = 'running', new = 'paused')"));
  EXPECT_THAT(l, HasSubstr("): Guest Log: 100% ok\n"));

  std::ofstream(vm_log_file(), std::ios::app)
      << "00:00:09.0 Console: Machine state changed to 'PoweredOff'\n";
  ASSERT_EQ(vm.poll(true), 0);
  // Powering off from the paused state has to clear the paused condition together with the online
  // one.
  EXPECT_FALSE(vm.state().online() || vm.state().is(VM_CONDITION::paused));
  EXPECT_THAT(log(), HasSubstr("VM is no longer in a running state. It is in 'poweredoff'."));
}

// A VM process that dies without a last state line leaves the log saying
// it runs: poll then asks VirtualBox.
TEST_F(Monitoring, PollAsksVirtualBoxOnceTheVmProcessIsGone) {
  // The child ends at once and is collected below, so its pid belongs to no process. Without the
  // waitpid it would remain as a zombie, which still exists for calls such as kill(pid, 0). _exit
  // skips the exit handlers and buffered output that the child shares with the test.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  struct {
    const char* name;
    // Where the process is gone and VirtualBox gives no usable answer, or still says running, the
    // poll reports -148 and leaves the VM online: the flags change only on an answer that settles
    // the matter, such as aborted. With a last state line of PoweredOff, or a live process, the
    // log is enough and showvminfo is not called.
    int pid;
    const char* last_line;
    const char* showvminfo;  // null: not asked
    int result;
    bool online, crashed;
  } cases[] = {
      {"gone, VirtualBox says aborted", dead, "Running", "name=\"x\"\nVMState=\"aborted\"\n", 0, 0, 1},
      {"gone, VirtualBox still says running", dead, "Running", "VMState=\"running\"\n", -148, 1, 0},
      {"gone, VirtualBox does not answer", dead, "Running", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n",
       -148, 1, 0},
      // A service that fails is not asked again within the poll (the next
      // poll asks again), so failed polls stay about a second apart.
      {"gone, VirtualBox's service fails", dead, "Running",
       "VBoxManage: error: Details: code CO_E_SERVER_EXEC_FAILURE (0x80080005)\n", -148, 1, 0},
      {"gone, VirtualBox's session locked", dead, "Running",
       "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n", -148, 1, 0},
      {"gone after its last state line", dead, "PoweredOff", nullptr, 0, 0, 0},
      {"alive", getpid(), "Running", nullptr, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vbox.rules.clear();
    vbox.calls.clear();
    if (c.showvminfo) vbox.on("showvminfo", c.showvminfo);
    vm.vm_pid = c.pid;
    vm.vm_pid_valid = true;
    // The previous case left the position at the end of its own log, so without this the new file
    // might be taken as already read.
    vm.vm_log_position = 0;
    set_vm_condition(VM_CONDITION::running);
    slot.write(vm_log_file(), std::string("00:00:01.000000 Console: Machine state changed to '") + c.last_line + "'\n");
    // The time is compared for equality afterwards: the poll may not sleep between tries, whatever
    // VirtualBox answers.
    double before = now_seconds();
    EXPECT_EQ(vm.poll(true), c.result);
    EXPECT_EQ(now_seconds(), before);
    EXPECT_EQ(vm.state().online(), c.online);
    EXPECT_EQ(vm.state().crashed(), c.crashed);
    // The count is exact, so a second attempt after a failed answer would be noticed as well as a
    // needless first one.
    EXPECT_EQ(vbox.count("showvminfo"), c.showvminfo ? 1 : 0);
  }
  EXPECT_THAT(log(), HasSubstr(", new = 'aborted')"));
}

// A log that cannot be read says nothing about the VM, so the poll fails with -148 and the running
// condition set here survives.
TEST_F(Monitoring, PollOfAMissingLogFailsAndKeepsFlags) {
  set_vm_condition(VM_CONDITION::running);
  EXPECT_EQ(vm.poll(false), -148);
  EXPECT_TRUE(vm.state().online());
  EXPECT_THAT(log(), HasSubstr("Error in parsing the log file\n"));
  // The error text comes back in the place of a state name. Code that uses the result must expect
  // a string that is no state.
  EXPECT_EQ(vm.read_vm_log_state(), "Error in parsing the log file");
}

TEST_F(Monitoring, PollReadsOnlyNewBytes) {
  std::string first = "00:00:00.2 Console: Machine state changed to 'Running'\n";
  slot.write(vm_log_file(), first + "00:00:01 partial");
  vm.poll(false);
  // The position stands after the last complete line, not at the end of the file, so the
  // unfinished line is read again in full by the next poll.
  EXPECT_EQ(vm.vm_log_position, static_cast<int64_t>(first.size()));
  std::ofstream(vm_log_file(), std::ios::app) << " line\n";
  vm.poll(false);
  // The finished line adds 22 bytes: 16 for the part that was there before, and 6 for the rest
  // with its line break.
  EXPECT_EQ(vm.vm_log_position, static_cast<int64_t>(first.size() + 22));
}

TEST_F(Monitoring, ReplacedOrTruncatedLogIsReadFromItsStart) {
  // With L for the length of this line, the old log holds 101 + L bytes. The line saying Paused is
  // one byte shorter, so the replacement of the same size needs 101 letters and a line break: (L -
  // 1) + 102 is 101 + L again. That case can be told only by the file's identity.
  const std::string running = "00:00:00.2 Console: Machine state changed to 'Running'\n";
  // Each new log starts with its state line, and the replacement is longer
  // than what was read of the old one, so a read from the old position
  // would miss the state.
  const std::string paused = "00:00:00.3 Console: Machine state changed to 'Paused'\n" +
                             std::string(200, 'y') + "\n00:00:00.4 VMMDev: Guest Log: new log\n";
  // A replacement of just the old size: its size alone shows nothing new.
  const std::string paused_same_size =
      "00:00:00.3 Console: Machine state changed to 'Paused'\n" + std::string(101, 'y') + "\n";
  struct {
    const char* name;
    bool replace;  // else truncated in place
    std::string next;
    const char* unfinished;  // the old log's last line, without its end
  } cases[] = {
      {"replaced by a new file", true, paused, ""},
      {"replaced by a new file of the same size", true, paused_same_size, ""},
      {"replaced while its last line was unfinished", true, paused, "00:00:01 half"},
      {"truncated and rewritten", false, "00:00:00.3 Console: Machine state changed to 'Paused'\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vm.vm_log_position = 0;
    slot.write(vm_log_file(), std::string(100, 'x') + "\n" + running + c.unfinished);
    ASSERT_EQ(vm.read_vm_log_state(), "running");
    // The case proves something only if part of the old log has been read, so that there is a
    // stale position to drop.
    ASSERT_GT(vm.vm_log_position, 0);
    if (c.replace) {
      std::string fresh = vm_log_file() + ".new";
      slot.write(fresh, c.next);
      // The rename puts a different file under the same name while the reader may still hold the
      // old one open. Reading on from that descriptor would never show the new log. The other
      // branch keeps the file, which then is shorter than the position reached.
      ASSERT_EQ(rename(fresh.c_str(), vm_log_file().c_str()), 0);
    } else {
      slot.write(vm_log_file(), c.next);
    }
    EXPECT_EQ(vm.read_vm_log_state(), "paused");
    EXPECT_EQ(vm.vm_log_position, static_cast<int64_t>(c.next.size()));
    // The kept text must equal the new log alone: neither old lines nor the old unfinished end may
    // be joined to its front.
    EXPECT_EQ(vm.vm_log, c.next);
    // And the new file is followed as it grows.
    std::ofstream(vm_log_file(), std::ios::app) << "00:00:09.0 Console: Machine state changed to 'Running'\n";
    EXPECT_EQ(vm.read_vm_log_state(), "running");
  }
  EXPECT_THAT(log(), HasSubstr("Guest Log: new log\n"));
}

TEST_F(Monitoring, LogChecksSeeThisRunsLogThroughPoll) {
  // The log of an earlier run, as poll_showvminfo saw it before the start.
  vm.vm_log = "00:00:00.1 Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))\n";
  // The failure checks look at the kept text and not at the file, so here they still answer from
  // the earlier run.
  EXPECT_TRUE(vm.log_reports_vm_extensions_unsupported());
  vm.vm_log_position = 0;  // as start leaves it
  slot.write(vm_log_file(), "00:00:00.1 Console: Machine state changed to 'Running'\n");
  vm.poll(false);
  // The first poll of the new log has to replace the kept text, or this run would be blamed for
  // the earlier run's failure.
  EXPECT_FALSE(vm.log_reports_vm_extensions_unsupported());
  std::ofstream(vm_log_file(), std::ios::app) << "00:01:00.0 VMMDev: Guest Log: EXIT_OUT_OF_MEMORY\n";
  // The line is in the file already, but no poll has read it yet; the check becomes true only
  // after the next one.
  EXPECT_FALSE(vm.log_reports_out_of_memory_exit());
  vm.poll(false);
  EXPECT_TRUE(vm.log_reports_out_of_memory_exit());

  // Only the last 8192 bytes are kept.
  std::ofstream(vm_log_file(), std::ios::app) << std::string(9000, 'x') << "\n";
  vm.poll(false);
  // More than 8192 bytes came in after the failure line, so it has dropped out of the kept text. A
  // check made too late no longer finds it.
  EXPECT_EQ(vm.vm_log.size(), 8192u);
  EXPECT_FALSE(vm.log_reports_out_of_memory_exit());
}

TEST_F(Monitoring, LogChecksOnRealLogLines) {
  // Several of these logs hold a failed power-up, yet the power_up column stays 0. A refusal with
  // a known cause is reported by that cause's own check, and the general check is left for a
  // failure such as the one after the loop, whose code is VINF_SUCCESS with E_FAIL.
  struct {
    const char* file;
    bool disabled, in_use, unsupported, power_up;
  } cases[] = {
      {"vboxlog/line-power-up-failed-svm-disabled-6.1.txt", 1, 0, 0, 0},
      {"vboxlog/line-power-up-failed-vmx-in-vmx-root-mode-6.0.txt", 0, 1, 0, 0},
      {"vboxlog/line-power-up-failed-vmx-no-vmx-dockermachine.txt", 0, 0, 1, 0},
      {"vboxlog/v6.x-linux-gui-vmx-no-vmx-power-up-failed.txt", 0, 0, 1, 0},
      {"vboxlog/v7.2.6-headless-vrde-extpack-power-up-failed-trimmed.txt", 0, 0, 0, 0},
      {"vboxlog/v5.2.22-linux-running-guestlog-excerpt.txt", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    READ_FIXTURE_OR_SKIP(text, c.file);
    vm.vm_log = text;
    EXPECT_EQ(vm.log_reports_vm_extensions_disabled(), c.disabled);
    EXPECT_EQ(vm.log_reports_vm_extensions_in_use(), c.in_use);
    EXPECT_EQ(vm.log_reports_vm_extensions_unsupported(), c.unsupported);
    EXPECT_EQ(vm.log_reports_power_up_failure(), c.power_up);
    EXPECT_FALSE(vm.log_reports_host_out_of_memory());
  }
  vm.vm_log = "Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))";
  EXPECT_TRUE(vm.log_reports_power_up_failure());
  vm.vm_log = "VMSetError: VERR_EM_NO_MEMORY";
  EXPECT_TRUE(vm.log_reports_host_out_of_memory());
}

// What startvm says when the host refuses the power-up, on VirtualBox's own
// outputs, gives the start failure its cause; a refusal of another kind
// (a session's lock, Hyper-V's) is none of these.
TEST(VboxHostRefusal, OnStartvmOutputs) {
  // The expected cause tells apart acceleration that is switched off, taken by another user of it,
  // or lacking, and a shortage of host memory. Text without a known refusal gives none, so a start
  // failure then has no cause from here.
  struct {
    const char* file;
    HV_CAUSE cause;
  } cases[] = {
      {"errors/startvm-svm-disabled-6.1.txt", HV_CAUSE::acceleration_disabled},
      {"errors/startvm-vmx-all-disabled-5.2.txt", HV_CAUSE::acceleration_disabled},
      {"errors/startvm-svm-in-use-7.x.txt", HV_CAUSE::acceleration_taken},
      {"errors/startvm-vmx-in-vmx-root-mode-6.0.txt", HV_CAUSE::acceleration_taken},
      {"errors/startvm-no-low-memory-7.x.txt", HV_CAUSE::host_out_of_memory},
      {"errors/startvm-already-locked-by-session-2022.txt", HV_CAUSE::none},
      {"errors/startvm-raw-mode-unavailable-hyperv-windows-5.2.txt", HV_CAUSE::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    READ_FIXTURE_OR_SKIP(text, c.file);
    EXPECT_EQ(vbox_host_refusal(text), c.cause);
  }
  EXPECT_EQ(vbox_host_refusal("VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX)\n"),
            HV_CAUSE::acceleration_missing);
  EXPECT_EQ(vbox_host_refusal(""), HV_CAUSE::none);
}

// VirtualBox's failure codes count from its own lines; the same codes in a
// guest's log line (its own VBoxService failing, say) are the guest's.
TEST_F(Monitoring, LogChecksIgnoreGuestLines) {
  vm.vm_log =
      "00:00:05.000000 VMMDev: Guest Log: VBoxService: alloc failed: VERR_NO_MEMORY\n"
      "00:00:05.100000 VMMDev: Guest Log: VERR_VMX_NO_VMX VERR_SVM_DISABLED VERR_SVM_IN_USE\n"
      "00:00:05.200000 VMMDev: Guest Log: Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))\n"
      "00:00:05.300000 VMMDev: Guest Log: EXIT_OUT_OF_MEMORY\n";
  EXPECT_FALSE(vm.log_reports_host_out_of_memory());
  EXPECT_FALSE(vm.log_reports_vm_extensions_unsupported());
  EXPECT_FALSE(vm.log_reports_vm_extensions_disabled());
  EXPECT_FALSE(vm.log_reports_vm_extensions_in_use());
  EXPECT_FALSE(vm.log_reports_power_up_failure());
  // This check follows the opposite rule from the others: its code is reported by the guest, so a
  // guest log line is exactly where it must be found.
  EXPECT_TRUE(vm.log_reports_out_of_memory_exit());  // the guest's own report
  // The same code now stands in a guest's line first and in VirtualBox's own line later. The
  // search must go on past the guest's hit and not stop at the first one.
  vm.vm_log += "00:00:06.000000 VMSetError: VERR_NO_MEMORY\n";
  EXPECT_TRUE(vm.log_reports_host_out_of_memory());
}

TEST_F(Monitoring, StateChangesOnARealLog) {
  READ_FIXTURE_OR_SKIP(text, "vboxlog/v5.2.22-linux-running-guestlog-excerpt.txt");
  slot.write(vm_log_file(), text);
  // The result is the last state of a real log in which guest lines are mixed with VirtualBox's
  // own.
  EXPECT_EQ(vm.read_vm_log_state(), "running");
  EXPECT_THAT(log(), HasSubstr("): Guest Log: BIOS: Booting from Hard Disk...\n"));
}

TEST_F(Monitoring, StateLinesOfEveryVersionAreSeen) {
  struct {
    const char* file;
    const char* state;
  } cases[] = {
      {"vboxlog/v5.1.18-windows-headless-header.txt", "starting"},
      {"vboxlog/v7.2.4-linux-gui-header.txt", "starting"},
      {"vboxlog/v6.x-linux-gui-vmx-no-vmx-power-up-failed.txt", "poweredoff"},
      {"vboxlog/v7.2.6-headless-vrde-extpack-power-up-failed-trimmed.txt", "poweredoff"},  // stamps removed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    READ_FIXTURE_OR_SKIP(text, c.file);
    // Each log follows a 'Running' one, as a new run's log would.
    vm.vm_log_position = 0;
    // A fresh reader's last state is poweredoff, which some rows expect. Passing through running
    // first makes sure that the state really comes from the log under test and is no leftover.
    slot.write(vm_log_file(), "00:00:00.000001 Console: Machine state changed to 'Running'\n");
    ASSERT_EQ(vm.read_vm_log_state(), "running");
    vm.vm_log_position = 0;
    slot.write(vm_log_file(), text);
    // One of these logs has no time stamps. Its state line counts because the marker then stands
    // at the very start of the line.
    EXPECT_EQ(vm.read_vm_log_state(), c.state);
  }
}

// A guest chooses the text of its log lines; VirtualBox's state line is
// the marker right after the line's time stamp, nowhere else.
TEST_F(Monitoring, GuestTextIsNeverTakenForTheVmState) {
  const std::string running = "00:00:00.277267 Console: Machine state changed to 'Running'\n";
  // Each line fails the rule in its own way: the marker behind the guest log tag, a copied stamp
  // in the middle, a bare carriage return that does not begin a new line, and a second blank
  // between the stamp and the marker.
  const char* forged[] = {
      "00:00:02.000000 VMMDev: Guest Log: Console: Machine state changed to 'PoweredOff'\n",
      "00:00:02.000000 VMMDev: Guest Log: 00:00:02.000000 Console: Machine state changed to 'PoweredOff'\n",
      "00:00:02.000000 VMMDev: Guest Log: x\r00:00:02.000000 Console: Machine state changed to 'PoweredOff'\n",
      "00:00:02.000000  Console: Machine state changed to 'PoweredOff'\n",
  };
  for (const char* line : forged) {
    SCOPED_TRACE(line);
    vm.vm_log_position = 0;
    slot.write(vm_log_file(), running + line);
    ASSERT_EQ(vm.poll(false), 0);
    EXPECT_TRUE(vm.state().online());
    EXPECT_EQ(vm.read_vm_log_state(), "running");
  }

  // A guest line longer than the largest read: the next read begins inside
  // it, where the guest's text is no line start either.
  vm.vm_log_position = 0;
  // The guest's line is padded to exactly 1 << 20 = 1048576 bytes before the copied state text. A
  // read of that size from the line's head would leave the next one starting right at the copied
  // stamp, which would look like a line's start if the reader did not remember being inside a
  // line.
  std::string head = "00:00:02.000000 VMMDev: Guest Log: ";
  slot.write(vm_log_file(), running + head + std::string((1 << 20) - head.size(), 'x') +
                                "00:00:03.000000 Console: Machine state changed to 'PoweredOff'\n");
  EXPECT_EQ(vm.read_vm_log_state(), "running");
  // The flag for being inside a line must end with that line. If it stayed set, this real state
  // line would be skipped.
  std::ofstream(vm_log_file(), std::ios::app) << "00:00:04.000000 Console: Machine state changed to 'Paused'\n";
  EXPECT_EQ(vm.read_vm_log_state(), "paused");
}

// The loop's sleep watches the log's folder: a sleep that saw no change
// lets the next poll know without asking the file, and every change is
// seen, at the latest after the next sleep.
TEST_F(Monitoring, TheLoopsSleepWatchesTheVmLog) {
  set_clock(nullptr);  // the watch is the real sleep's
  // The test's own pid stands for a live VM process, so the polls have no reason to ask VirtualBox
  // and the sleep does not see the process end.
  vm.vm_pid = getpid();
  vm.vm_pid_valid = true;
  const std::string running = "00:00:00.1 Console: Machine state changed to 'Running'\n";
  const std::string paused = "00:00:01.0 Console: Machine state changed to 'Paused'\n";
  auto append = [&](const std::string& line) { std::ofstream(vm_log_file(), std::ios::app) << line; };
  // Writing a second file and renaming it swaps the log in one step, so the reader cannot meet a
  // half-written one.
  auto replace = [&](const std::string& text) {
    slot.write(vm_log_file() + ".new", text);
    std::filesystem::rename(vm_log_file() + ".new", vm_log_file());
  };
  // The two hooks lie on either side of the first sleep. What happens before it is noticed by the
  // sleep, so the next poll reads the file. What happens after a quiet sleep is missed by that one
  // poll, which still says running, and is picked up after the second sleep: the delay is at most
  // one round.
  struct CASE {
    const char* name;
    std::function<void()> before_sleep, after_sleep;
    bool quiet;
    const char* state;        // after the sleep
    const char* state_later;  // after one more sleep
  } cases[] = {
      {"nothing written", [] {}, [] {}, true, "running", "running"},
      {"a line before the sleep", [&] { append(paused); }, [] {}, false, "paused", "paused"},
      {"the log replaced", [&] { replace(paused); }, [] {}, false, "paused", "paused"},
      {"a line right after the sleep", [] {}, [&] { append(paused); }, true, "running", "paused"},
      {"the folder removed and made again",
       [&] {
         // Removing the folder also ends the watch set on it, so the reader must notice that and
         // not go on trusting a watch that will never report again.
         std::filesystem::remove_all(vm.vm_master_name + "/Logs");
         slot.write(vm_log_file(), paused);
       },
       [] {}, false, "paused", "paused"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    vm.vm_log_position = 0;
    slot.write(vm_log_file(), running);
    ASSERT_EQ(vm.poll(false), 0);
    ASSERT_EQ(vm.read_vm_log_state(), "running");
    c.before_sleep();
    sleep_watching_vm(vm, 0.02);
    EXPECT_EQ(vm.vm_log_reader.quiet, c.quiet);
    c.after_sleep();
    ASSERT_EQ(vm.poll(false), 0);
    // The remembered state is inspected directly, because read_vm_log_state would scan the log
    // itself and hide what the poll had or had not seen.
    EXPECT_EQ(vm.vm_log_reader.state_seen, c.state);
    sleep_watching_vm(vm, 0.02);
    ASSERT_EQ(vm.poll(false), 0);
    EXPECT_EQ(vm.vm_log_reader.state_seen, c.state_later);
    // Quiet again once nothing changes.
    sleep_watching_vm(vm, 0.02);
    // Without a watch the reader asks the file at every scan, so no quiet sleep is demanded in
    // that case.
    EXPECT_TRUE(vm.vm_log_reader.quiet || vm.vm_log_reader.watch < 0);
  }
  // Gives the fixture its fake clock back, which was taken out above.
  set_clock(&clock.clock);
}

TEST_F(Monitoring, PollShowvminfoSetsFlagsAndRefreshesTheLog) {
  slot.write(vm_log_file(), "00:00:01.000000 VMMDev: Guest Log: hello\n");
  vbox.on("showvminfo", "name=\"quirn_0123456789abcdef\"\nVMState=\"running\"\nVMStateChangeTime=\"x\"\n");
  ASSERT_EQ(vm.poll_showvminfo(true), 0);
  EXPECT_TRUE(vm.state().online());
  EXPECT_EQ(vbox.commands()[0], "showvminfo quirn_0123456789abcdef --machinereadable");
  EXPECT_THAT(vm.vm_log, HasSubstr("Guest Log: hello"));
  std::string l = log();
  EXPECT_THAT(l, HasSubstr("new = 'running')"));
  EXPECT_THAT(l, HasSubstr("): Guest Log: hello\n"));
  // The frequent status query leaves no entry in the trace file, which would otherwise fill up
  // with polls.
  EXPECT_FALSE(std::filesystem::exists("vbox_trace.txt"));  // not traced

  vbox.rules.clear();
  vbox.on("showvminfo", "VMState=\"deletingsnapshotpaused\"\n");
  // From showvminfo this name is not in the state table, yet the poll succeeds: the VM that was
  // online becomes offline, with no error to point at the name.
  ASSERT_EQ(vm.poll_showvminfo(false), 0);
  EXPECT_FALSE(vm.state().online());

  // A failed command leaves the flags, yet the log is read again.
  set_vm_condition(VM_CONDITION::running);
  // The log grows while the command is made to fail, which shows that the two parts of the poll do
  // not depend on each other: -148 for the command, fresh text for the failure checks.
  std::ofstream(vm_log_file(), std::ios::app) << "00:00:02.000000 VMMDev: Guest Log: again\n";
  vbox.rules.clear();
  vbox.on("showvminfo", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  EXPECT_EQ(vm.poll_showvminfo(true), -148);
  EXPECT_TRUE(vm.state().online());
  EXPECT_THAT(vm.vm_log, HasSubstr("Guest Log: again"));
}

TEST_F(Monitoring, PollShowvminfoOnRealOutputs) {
  struct {
    const char* file;
    bool online, crashed;
  } cases[] = {
      {"showvminfo/v5.0-running-mac-vagrant-guestadditions.txt", 1, 0},
      {"showvminfo/v5.2-saved-mac.txt", 0, 0},
      {"showvminfo/v7.0-poweroff-linux-encryption-line.txt", 0, 0},
      {"showvminfo/line-vmstate-aborted-quoted-by-multipass.txt", 0, 1},
      {"showvminfo/v6.0-running-windows-host-partial-head.txt", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    READ_FIXTURE_OR_SKIP(text, c.file);
    vbox.rules.clear();
    vbox.on("showvminfo", text);
    // The VM starts from the opposite of the expected result, so a poll that changed nothing would
    // fail the case.
    set_vm_condition(c.online ? VM_CONDITION::off : VM_CONDITION::running);
    ASSERT_EQ(vm.poll_showvminfo(false), 0);
    EXPECT_EQ(vm.state().online(), c.online);
    EXPECT_EQ(vm.state().crashed(), c.crashed);
  }
}

TEST_F(Monitoring, GuestLogEntriesArePrintedOnce) {
  // The third line has no time stamp and so no time to compare with the last one printed; it is
  // left out rather than printed at every call.
  slot.write(vm_log_file(),
             "00:00:01.500000 VMMDev: Guest Log: one\n"
             "00:00:02.000000 VMMDev: Guest Log: two\n"
             "no stamp Guest Log: skipped\n");
  vm.dump_guest_log_entries();
  std::string l = log();
  EXPECT_THAT(l, HasSubstr("Guest Log: one\n"));
  EXPECT_THAT(l, HasSubstr("Guest Log: two\n"));
  EXPECT_THAT(l, Not(HasSubstr("skipped")));
  // What is new is decided by the stamp and not by the place in the file: the line must be later
  // than the last one printed, which was at 2.000000 seconds. An equal stamp and one of 1.999999
  // are dropped, while the one at a minute passes and becomes the new limit.
  std::ofstream(vm_log_file(), std::ios::app) << "00:00:02.000000 VMMDev: Guest Log: same time\n"
                                              << "00:00:01.999999 VMMDev: Guest Log: earlier\n"
                                              << "00:01:00.000000 VMMDev: Guest Log: later\n";
  vm.dump_guest_log_entries();
  l = log();
  EXPECT_THAT(l, Not(HasSubstr("one")));
  EXPECT_THAT(l, Not(HasSubstr("same time")));
  EXPECT_THAT(l, Not(HasSubstr("earlier")));
  EXPECT_THAT(l, HasSubstr("Guest Log: later\n"));
  EXPECT_EQ(vm.last_guest_log_time.minutes, 1);
}

// A guest that floods its log: both readers of guest lines write a run of
// identical lines once with its count, cut an overlong line, and the state
// and process id are still found.
// The log an earlier run left is read for the VM's state before this run
// starts the VM; its guest lines were relayed by that run.
TEST_F(Monitoring, AnEarlierRunsGuestLinesAreNotRelayed) {
  // The flag is off until this run has started the VM. Both polls read the log meanwhile, for the
  // state and the failure checks, but must keep its guest lines to themselves.
  vm.relay_guest_log = false;  // as a new process finds the VM
  slot.write(vm_log_file(), "00:00:00.1 VMMDev: Guest Log: step one\n"
                            "00:00:00.2 Console: Machine state changed to 'Saved'\n");
  ASSERT_EQ(vm.poll(true), 0);
  vbox.on("showvminfo", "name=\"quirn_0123456789abcdef\"\nVMState=\"saved\"\n");
  ASSERT_EQ(vm.poll_showvminfo(false), 0);
  std::string l = log();
  EXPECT_THAT(l, Not(HasSubstr("Guest Log: step one"))) << l;
  vm.relay_guest_log = true;  // started
  std::ofstream(vm_log_file(), std::ios::app) << "00:00:01.0 VMMDev: Guest Log: step two\n";
  // Only the line written after the flag was set is expected; the position already lies behind the
  // earlier run's lines.
  ASSERT_EQ(vm.poll(true), 0);
  EXPECT_THAT(log(), HasSubstr("): Guest Log: step two\n"));
}

TEST_F(Monitoring, AFloodedLogIsRelayedInBrief) {
  std::string text = "00:00:00.100000 Process ID: 4321\n";
  char stamp[32];
  for (int i = 0; i < 20000; i++) {
    // Every stamp is later than the one before, or the dump would drop the line as already
    // printed. A hundred lines share a second: i = 19999 gives 00:03:19.000100. The + 1 keeps the
    // first stamp above zero.
    snprintf(stamp, sizeof stamp, "00:%02d:%02d.%06d", i / 6000, i / 100 % 60, i % 100 + 1);
    text += std::string(stamp) + " VMMDev: Guest Log: the same line\n";
  }
  text += "00:05:00.000000 VMMDev: Guest Log: " + std::string(100000, 'z') + "\n";
  text += "00:05:01.000000 Console: Machine state changed to 'Running'\n";
  text += "00:05:02.000000 VMMDev: Guest Log: last\n";
  for (bool by_poll : {true, false}) {
    SCOPED_TRACE(by_poll ? "poll" : "dump_guest_log_entries");
    slot.write(vm_log_file(), text);
    // Position and last printed time are both reset, as the poll goes by the first and the dump by
    // the second; otherwise the second round would find nothing new.
    vm.vm_log_position = 0;
    vm.last_guest_log_time = GUEST_LOG_TIME();
    if (by_poll) {
      ASSERT_EQ(vm.poll(false), 0);
      EXPECT_TRUE(vm.state().online());
    } else {
      vm.dump_guest_log_entries();
    }
    std::string l = log();
    // Equal results from both ends mean that the line does not occur twice. The next check
    // supplies the number: 20000 lines are one printed and 19999 counted.
    EXPECT_EQ(l.find("Guest Log: the same line\n"), l.rfind("Guest Log: the same line\n"));
    EXPECT_THAT(l, HasSubstr("): Guest Log: ... repeated 19999 times\n"));
    // Cut to the relay's limit (the dump reads through a smaller buffer yet).
    EXPECT_THAT(l, testing::ContainsRegex("Guest Log: z{4085} \\[[0-9]+ more bytes\\]\n"));
    // The brief form must not swallow what follows a flood: the last line is still printed after
    // the run and the cut line.
    EXPECT_THAT(l, HasSubstr("): Guest Log: last\n"));
    // The flood alone is 20000 lines of 49 bytes, close to a million bytes, and the long line adds
    // 100000 more. The relay has to stay under a hundredth of that.
    EXPECT_LT(l.size(), 10000u);
  }
  vm.vm_pid = 0;
  EXPECT_EQ(vm.get_vm_process_id(), 0);
  // The pid stands in the first line of a log of more than a million bytes, so a search in the
  // tail alone would miss it.
  EXPECT_EQ(vm.vm_pid, 4321);
}

// A stamp with a number past int's range is not read: read wrapped, 4294967297
// hours would pass for 1 hour and hide every later line.
TEST_F(Monitoring, GuestLogStampPastIntIsNoStamp) {
  slot.write(vm_log_file(),
             "4294967297:00:00.000000 VMMDev: Guest Log: overlong hours\n"
             "00:00:00.99999999999999999999 VMMDev: Guest Log: overlong fraction\n"
             "00:00:05.000000 VMMDev: Guest Log: next\n");
  vm.dump_guest_log_entries();
  std::string l = log();
  EXPECT_THAT(l, Not(HasSubstr("overlong")));
  EXPECT_THAT(l, HasSubstr("Guest Log: next\n"));
  // The hours stay 0. Had 4294967297 been cut to 32 bits, this would be 1, and the line at 5
  // seconds would have counted as old.
  EXPECT_EQ(vm.last_guest_log_time.hours, 0);
  EXPECT_EQ(vm.last_guest_log_time.seconds, 5);
}

TEST_F(Monitoring, LogReadersTailStartsWithAWholeLine) {
  std::string text = std::string(100, 'a') + "\n";
  while (text.size() < 9000) text += std::string(99, 'b') + "\n";
  text.resize(9000);
  slot.write(vm_log_file(), text);
  std::string log_text;
  ASSERT_EQ(vm.get_vm_log(log_text, true, 8192), 0);
  // The file has 9000 bytes, so the tail begins at offset 808, 7 bytes into the line that starts
  // at 801. The reader drops the rest of that line and returns the 8099 bytes from offset 901 on.
  std::string tail = text.substr(text.size() - 8192);
  EXPECT_EQ(log_text, tail.substr(tail.find('\n') + 1));
  // With the flag off, the size limit is ignored and the whole log is returned.
  ASSERT_EQ(vm.get_vm_log(log_text, false, 8192), 0);
  EXPECT_EQ(log_text, text);

  // Short logs are whole.
  slot.write(vm.vm_master_name + "/Logs/VBoxStartup.log", "first\nsecond\n");
  ASSERT_EQ(vm.get_startup_log(log_text, true, 8192), 0);
  EXPECT_EQ(log_text, "first\nsecond\n");

  // Missing logs leave the text alone; only the trace reader says so.
  vm.virtualbox_home_directory = slot.dir + "/nohome";
  // The marker text shows whether a reader touches its output when the file is missing. Callers
  // cannot rely on an empty string to mean that there is no log.
  log_text = "kept";
  EXPECT_EQ(vm.get_system_log(log_text, true, 8192), 0);
  EXPECT_EQ(log_text, "kept");
  EXPECT_EQ(vm.get_trace_log(log_text, true, 8192), -161);
  EXPECT_EQ(log_text, "kept");
}

TEST_F(Monitoring, NetworkBytes) {
  vbox.on("TransmitBytes",
          "<Statistics>\n<Counter c=\"100\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>\n"
          "<Counter c=\"23\" unit=\"bytes\" name=\"/Devices/pcnet#0/TransmitBytes\"/>\n</Statistics>\n");
  vbox.on("ReceiveBytes", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  // Values that no counter can give make an untouched output visible.
  double sent = -1, received = -1;
  EXPECT_EQ(vm.get_network_bytes_sent(sent), 0);
  EXPECT_EQ(sent, 123);
  // The code printed by the failed command is returned as a signed number, 0x80004005 becoming
  // -2147467259, and the output keeps its -1.
  EXPECT_EQ(vm.get_network_bytes_received(received), static_cast<int>(0x80004005u));
  EXPECT_EQ(received, -1);
  EXPECT_EQ(vbox.commands()[0],
            "debugvm quirn_0123456789abcdef statistics --pattern /Devices/*/TransmitBytes");
}

TEST_F(Monitoring, ScreenshotCaptureOnlyWhenAllowedAndSupported) {
  // A screenshot that is not allowed, or not supported by the version, counts as success and runs
  // no command, so the error report goes on without it.
  EXPECT_EQ(vm.capture_screenshot(), 0);
  EXPECT_TRUE(vbox.calls.empty());
  vm.job.enable_screenshots_on_error = true;
  // The limit lies between two neighbouring versions: 5.0.0 is refused and 5.0.1 accepted.
  vm.virtualbox_version_raw = "5.0.0";
  EXPECT_EQ(vm.capture_screenshot(), 0);
  EXPECT_TRUE(vbox.calls.empty());

  vm.virtualbox_version_raw = "5.0.1";
  EXPECT_EQ(vm.capture_screenshot(), 0);
  ASSERT_EQ(vbox.calls.size(), 2u);
  EXPECT_EQ(vbox.commands()[0], "controlvm quirn_0123456789abcdef keyboardputscancode 39");
  EXPECT_EQ(vbox.commands()[1],
            "controlvm quirn_0123456789abcdef screenshotpng " + slot.dir + "/vbox_screenshot.png");
  // A single pause of one second belongs to the capture; the fake clock records it, so the test
  // does not really wait.
  EXPECT_EQ(clock.clock.sleeps(), std::vector<double>{1});
  EXPECT_THAT(log(), HasSubstr("Screenshot completed."));
}

TEST_F(Monitoring, ScreenshotDump) {
  EXPECT_EQ(vm.dump_screenshot(), 0);  // no file: nothing
  EXPECT_EQ(log(), "");
  // A file that exists but is empty is still reported, with a signature and no data; only a
  // missing file is passed over.
  slot.write("vbox_screenshot.png", "");
  EXPECT_EQ(vm.dump_screenshot(), 0);
  EXPECT_EQ(log(),
            "\nScreen Shot Information (Base64 Encoded PNG):\nMD5 Signature: "
            "d41d8cd98f00b204e9800998ecf8427e\nData: \n\n");
  slot.write("vbox_screenshot.png", "PNG");
  EXPECT_EQ(vm.dump_screenshot(), 0);
  // The signature is taken over the raw bytes and not over their encoded form. Three bytes encode
  // to four characters, UE5H, without padding.
  EXPECT_EQ(log(),
            "\nScreen Shot Information (Base64 Encoded PNG):\nMD5 Signature: "
            "55505ba281b015ec31f03ccb151b2a34\nData: UE5H\n\n");
}

TEST_F(Monitoring, HypervisorLogDump) {
  vm.virtualbox_home_directory = slot.dir;
  slot.write("VBoxSVC.log", "svc\n");
  slot.write(vm_log_file(), "vmlog\n");
  slot.write("vbox_trace.txt", "2026-01-02 03:04:05 (7): \nCommand: VBoxManage -q list hostinfo \nExit Code: 0\n"
                             "Output:\nProcessor count: 4\n\n");
  // The argument decides whether anything is written at all, although the logs exist.
  vm.dump_hypervisor_logs(false);
  EXPECT_EQ(log(), "");
  vm.dump_hypervisor_logs(true);
  // No start-up log was written, so its heading stands over an empty body. The trace is not copied
  // as it is: each command shrinks to one line with its end time and exit code, and its output is
  // left out.
  EXPECT_EQ(log(),
            "\n    Hypervisor System Log:\n\nsvc\n\n    VM Execution Log:\n\nvmlog\n\n    VM "
            "Startup Log:\n\n\n    VM Trace Log:\n\nThe commands that failed and the last ones, each with its "
            "start and duration (of an earlier run, the time it ended); vbox_trace.txt holds every command.\n"
            "ended 2026-01-02 03:04:05 (7): exit 0: VBoxManage -q list hostinfo \n\n");
  vm.dump_service_log();
  EXPECT_EQ(log(), "\n    Hypervisor System Log:\n\nsvc\n\n");
}

TEST_F(Monitoring, CpuTimeNeverDecreases) {
  vm.vm_pid = getpid();
  // The stored time is far above what this process can have used, so the smaller new reading must
  // give way to it. Callers may subtract two readings without getting a negative number.
  vm.vm_cpu_time = 1e9;
  EXPECT_EQ(vm.get_vm_cpu_time(), 1e9);
  vm.vm_cpu_time = 0;
  EXPECT_GE(vm.get_vm_cpu_time(), 0);
}

TEST_F(Monitoring, ExitCodeOfAChildVmProcess) {
  pid_t child = fork();
  // The child ends with 3 because a collected status of 0 could not be told from a child that
  // still runs.
  if (child == 0) _exit(3);
  vm.vm_pid = child;
  // A value that is neither expected result shows that the call writes 0 itself while there is
  // nothing to collect.
  unsigned long code = 99;
  // Poll with a deadline until the child has ended and been collected.
  double deadline = real_now_seconds() + 30;
  do {
    ASSERT_EQ(vm.get_vm_exit_code(code), 0);
    // The real sleep is needed, since the fixture's clock is a fake one and would not give the
    // child time to end.
    if (code == 0) real_sleep_seconds(0.01);
  } while (code == 0 && real_now_seconds() < deadline);
  EXPECT_TRUE(WIFEXITED(code));
  // The code is the raw wait status and not the exit code, so it has to be unpacked with the wait
  // macros.
  EXPECT_EQ(WEXITSTATUS(code), 3);
  vm.vm_pid = getpid();  // not a child: nothing collected
  EXPECT_EQ(vm.get_vm_exit_code(code), 0);
  EXPECT_EQ(code, 0u);
}

}  // namespace

namespace {

// Each VM object remembers the last state its polls logged, so a second
// object in the same process logs its first change from the initial states
// again.
TEST(FirstPoll, LogsTheChangeFromTheInitialStatesOncePerVm) {
  // The objects are set up by hand instead of through the fixture, because the test needs a fresh
  // VM object in each round within one process.
  SCOPED_FAKE_CLOCK clock;
  TEMP_SLOT slot;
  ANSWERING_RUNNER vbox;
  FAKE_RUNTIME client;
  vbox.on("showvminfo", "VMState=\"running\"\n");
  slot.write("quirn_first/Logs/VBox.log", "00:00:01.0 Console: Machine state changed to 'Running'\n");
  // The two polls remember their last state separately and begin with different names, poweredoff
  // for the log and poweroff for showvminfo. Each therefore logs a change of its own, in the order
  // the polls are called.
  const std::string first_change = "old = 'poweredoff', new = 'running'.*\n.*old = 'poweroff', new = 'running'";
  // The second round would find no first change if the remembered states were shared by the
  // process instead of held by the object.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    vboxmanage::VBOX_VM vm{client};
    vm.tool.set_runner(&vbox);
    vm.vm_master_name = vm.vm_name = "quirn_first";
    testing::internal::CaptureStderr();
    vm.poll(true);
    vm.poll_showvminfo(true);
    vm.poll(true);
    // The second pair of polls sees the same states again and must add nothing to the log.
    vm.poll_showvminfo(true);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, testing::ContainsRegex(first_change));
    // The same object logs a change only once.
    EXPECT_EQ(log.find("old = 'poweredoff'"), log.rfind("old = 'poweredoff'"));
  }
}

}  // namespace
