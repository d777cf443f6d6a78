// VMs of the stand-in at run time: the VM process, VBox.log, control
// requests, guest scripts, snapshots and the refusals of a running VM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "sim/vbox/png.h"
#include "sim/vbox/port_forward.h"
#include "sim/vbox/sim_harness.h"
#include "sim/vbox/store.h"

namespace vboxsim {
namespace {

const char kIdleGuest[] =
    "#!vboxsim-guest\nguestlog up\nrepeat forever\n  append shared/ticks x\n  sleep 1\nend\n";

// The assertions in start() and poweroff() return from the helper alone, so a test goes on after a
// fatal failure there, and its later checks may fail as a consequence.
class Vm : public SimTest {
 protected:
  // kIdleGuest appends one character per guest second, so the file's length is a clock of the
  // guest. It counts on across a save and restore because the guest appends to the file and
  // doesn't rewrite it.
  size_t ticks() { return read(slot + "/shared/ticks").size(); }
  void start(const std::string& vm) {
    // The output is compared as a whole, so an additional warning line fails the test even when
    // the status is 0.
    RunResult r = vbm("startvm \"" + vm + "\" --type headless");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Waiting for VM \"" + vm + "\" to power on...\nVM \"" + vm + "\" has been successfully started.\n");
  }
  void poweroff(const std::string& vm) {
    // The process may outlive the command by a moment; a test that needs it gone has to wait for
    // that separately.
    RunResult r = vbm("controlvm \"" + vm + "\" poweroff");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // The states VBox.log went through, in order.
  std::vector<std::string> log_states(const std::string& vm, const std::string& name = "VBox.log") {
    // Takes the text between the mark and the next quote: a line ending in "changed to 'Running'"
    // yields "Running". Repeated states are kept, so a test can compare the full path of the
    // machine through its run.
    std::vector<std::string> states;
    std::string log = vm_log(vm, name);
    const std::string mark = "Console: Machine state changed to '";
    // Going on from p + 1 steps off the current hit; a search from p would find the same line
    // forever.
    for (size_t p = log.find(mark); p != std::string::npos; p = log.find(mark, p + 1)) {
      size_t b = p + mark.size();
      states.push_back(log.substr(b, log.find('\'', b) - b));
    }
    return states;
  }
  using States = std::vector<std::string>;
};

TEST_F(Vm, StartWritesTheLogAndReturnsOnceTheProcessRuns) {
  make_vm("vm1", kIdleGuest);
  start("vm1");
  std::string log = vm_log("vm1");
  int pid = vm_pid("vm1");
  ASSERT_GT(pid, 0) << log;
  EXPECT_TRUE(pid_alive(pid));
  EXPECT_EQ(state("vm1"), "running");
  // "HH:MM:SS.ffffff " before every line.
  EXPECT_EQ(log.substr(0, 3), "00:");
  // The stamp takes 8 characters for HH:MM:SS, 1 for the dot and 6 for the fraction, so the blank
  // after it stands at index 15.
  EXPECT_EQ(log[15], ' ');
  EXPECT_NE(log.find("Process ID: " + std::to_string(pid) + "\n"), std::string::npos);
  EXPECT_TRUE(exists(slot + "/vm1/Logs/VBoxStartup.log"));
  // startvm returns without waiting for the guest's first step, so the line of the script is
  // polled for.
  EXPECT_TRUE(wait_for([&] { return vm_log("vm1").find("VMMDev: Guest Log: up\n") != std::string::npos; }));
  poweroff("vm1");
  // Compared without waiting: the final state has to be in the log by the time the poweroff
  // command returns. The end of the process, checked last, may come later.
  EXPECT_EQ(log_states("vm1"), (States{"Starting", "Running", "Stopping", "PoweredOff"}));
  EXPECT_EQ(state("vm1"), "poweroff");
  EXPECT_TRUE(wait_for([&] { return !pid_alive(pid); }));
}

TEST_F(Vm, RunningMachineRefusesChanges) {
  make_vm("vm1", kIdleGuest);
  start("vm1");
  // Two kinds of refusal are told apart here: code 0x80bb0007 for a machine locked by its session,
  // and 0x80bb0002 for a command that doesn't fit the present state. Text and code are searched
  // separately, as other words may stand between them.
  struct Case {
    std::string args;
    const char* text;
    const char* code;
  } cases[] = {
      {"modifyvm \"vm1\" --cableconnected1 on ", "is already locked for a session (or being unlocked)",
       "VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"},
      {"storagectl \"vm1\" --name \"Floppy Controller\" --add floppy ", "is already locked for a session",
       "(0x80bb0007)"},
      {"unregistervm \"vm1\" --delete ", "Cannot unregister the machine 'vm1' while it is locked", "(0x80bb0007)"},
      {"startvm \"vm1\" --type headless", "is already locked by a session", "(0x80bb0007)"},
      {"snapshot \"vm1\" restorecurrent ", "running machine", "VBOX_E_INVALID_VM_STATE (0x80bb0002)"},
      {"controlvm \"vm1\" resume", "Invalid machine state: Running", "VBOX_E_INVALID_VM_STATE (0x80bb0002)"},
      {"bandwidthctl \"vm1\" add \"x\" --type network --limit 1G ", "not mutable", "(0x80bb0002)"},
  };
  // The rows share one running machine, so each relies on the refusals before it having changed
  // nothing. A wrongly accepted unregistervm, for instance, would make the later rows fail too.
  for (const auto& c : cases) {
    RunResult r = vbm(c.args);
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.code), std::string::npos) << c.args << "\n" << r.out;
  }
  // What a running machine does allow.
  for (const char* args : {"controlvm \"vm1\" cpuexecutioncap 50 ", "controlvm \"vm1\" setlinkstate1 off",
                           "controlvm \"vm1\" keyboardputscancode 39", "sharedfolder add \"vm1\" --name \"t\" --hostpath \"/tmp\" --transient"}) {
    RunResult r = vbm(args);
    EXPECT_EQ(r.status, 0) << args << "\n" << r.out;
  }
  // Reads the cap back, since exit status 0 alone wouldn't show that the running machine took the
  // new value.
  EXPECT_NE(vbm("showvminfo \"vm1\" --machinereadable ").out.find("cpuexecutioncap=50\n"), std::string::npos);
  poweroff("vm1");
}

TEST_F(Vm, PauseStopsTheGuestClockAndSaveStateKeepsIt) {
  settings("time_scale 1000\n");
  make_vm("vm1", kIdleGuest);
  start("vm1");
  // Lets the guest clock run for a while first, so that the later comparison is with a count well
  // above zero.
  ASSERT_TRUE(wait_for([&] { return ticks() > 20; }));
  ASSERT_EQ(vbm("controlvm \"vm1\" pause").status, 0);
  EXPECT_EQ(state("vm1"), "paused");
  // Read once the pause command has returned, so from here on the count must stand still. A guest
  // step that still ran during the pause or the save would make the comparison after savestate
  // fail.
  size_t paused_at = ticks();
  EXPECT_NE(vbm("controlvm \"vm1\" pause").out.find("Invalid machine state: Paused"), std::string::npos);
  RunResult r = vbm("controlvm \"vm1\" savestate");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ticks(), paused_at);
  EXPECT_EQ(state("vm1"), "saved");
  EXPECT_NE(vbm("modifyvm \"vm1\" --memory 256 ").out.find("not mutable (state is Saved)"), std::string::npos);

  // A saved VM restores and its guest goes on from where it stopped.
  start("vm1");
  EXPECT_EQ(log_states("vm1"), (States{"Restoring", "Running"}));
  // The second start moved the log of the first run to VBox.log.1. That one must end in Saved,
  // without Stopping or PoweredOff, while the new log begins with Restoring instead of Starting.
  EXPECT_EQ(log_states("vm1", "VBox.log.1"), (States{"Starting", "Running", "Paused", "Saving", "Saved"}));
  // Demands progress beyond the old count: if the pause came at 25 ticks, more than 45 are needed.
  // A guest that stayed frozen after the restore would time out here.
  EXPECT_TRUE(wait_for([&] { return ticks() > paused_at + 20; }));
  EXPECT_EQ(vm_log("vm1").find("Guest Log: up"), std::string::npos);  // no second boot
  // Control requests have to reach the new process of the restored machine as well, so pause and
  // resume are tried once more.
  ASSERT_EQ(vbm("controlvm \"vm1\" pause").status, 0);
  ASSERT_EQ(vbm("controlvm \"vm1\" resume").status, 0);
  EXPECT_EQ(state("vm1"), "running");
  poweroff("vm1");
}

TEST_F(Vm, GuestScriptRunsToItsEnd) {
  // The doubled backslash leaves the two characters \n in the script, and the append step turns
  // them into the line break that progress.txt is expected to end with. The single \n after it
  // ends the script line.
  make_vm("vm1",
          "#!vboxsim-guest\nguestlog job started\nrepeat 5\n  touch shared/heartbeat\n  sleep 10\nend\n"
          "write shared/fraction_done 0.5\nsleep 10\nappend shared/progress.txt 1.0\\n\n"
          "write shared/result.txt done\nnet 1500 300\npoweroff 0\n");
  start("vm1");
  // The script powers the machine off as its last step, so once this state shows, the earlier
  // steps are done and their files can be read without further waiting. No poweroff command is
  // needed either.
  ASSERT_TRUE(wait_for([&] { return state("vm1") == "poweroff"; }));
  EXPECT_TRUE(exists(slot + "/shared/heartbeat"));
  EXPECT_EQ(read(slot + "/shared/fraction_done"), "0.5");
  EXPECT_EQ(read(slot + "/shared/progress.txt"), "1.0\n");
  EXPECT_EQ(read(slot + "/shared/result.txt"), "done");
  std::string log = vm_log("vm1");
  EXPECT_NE(log.find("VMMDev: Guest Log: job started\n"), std::string::npos);
  EXPECT_EQ(log_states("vm1"), (States{"Starting", "Running", "Stopping", "PoweredOff"}));
}

TEST_F(Vm, GuestEndings) {
  // "abort" and "crash" both leave the state "aborted" but differ in the log: the first still
  // records Aborted, the second breaks off after Running.
  struct Case {
    const char* step;
    const char* vmstate;
    States log;
    const char* text;
  } cases[] = {
      {"abort", "aborted", {"Starting", "Running", "Aborted"}, ""},
      {"crash", "aborted", {"Starting", "Running"}, ""},
      {"guru", "gurumeditation", {"Starting", "Running", "GuruMeditation"}, "Guru Meditation"},
      {"log 00:00:01.000000 VERR_NO_MEMORY\npoweroff 3", "poweroff", {"Starting", "Running", "Stopping", "PoweredOff"},
       "VERR_NO_MEMORY"},
  };
  for (const auto& c : cases) {
    // The distance from the start of the table is the row's index. It keeps the names apart where
    // two rows end in the same state: vm_aborted0 and vm_aborted1.
    std::string vm = std::string("vm_") + c.vmstate + std::to_string(&c - cases);
    make_vm(vm, std::string("#!vboxsim-guest\nsleep 1\n") + c.step + "\n");
    start(vm);
    ASSERT_TRUE(wait_for([&] { return state(vm) == c.vmstate; })) << c.step << " " << state(vm);
    // Has to come before the poweroff at the end of the loop, which would let a machine in guru
    // meditation move on to further states.
    EXPECT_EQ(log_states(vm), c.log) << c.step;
    EXPECT_NE(vm_log(vm).find(c.text), std::string::npos) << c.step;
    // The other rows have ended by themselves by now; this machine is still up and has to be
    // switched off.
    if (std::string(c.vmstate) == "gurumeditation") poweroff(vm);
  }
}

// A host whose processor has no VT-x (the trial's flags name neither vmx
// nor svm): from 6.1 on VirtualBox has no software virtualisation and
// refuses every VM; an older release runs one of a single CPU without.
TEST_F(Vm, AHostWithoutVtxRunsNoVmFromSixOneOn) {
  // The 5.2.44 rows change one thing at a time: one CPU with a 32-bit guest starts, a second CPU
  // is refused, and so is a 64-bit guest type with a single CPU. The last row has vmx among its
  // flags, and there 7.0.14 runs both two CPUs and a 64-bit guest.
  const struct {
    const char* version;
    const char* flags;
    const char* ostype;
    int cpus;
    bool starts;
  } cases[] = {
      {"7.0.14r161095", "fpu pae sse2", "Linux26", 1, false},
      {"6.1.50r161033", "", "Linux26", 1, false},
      {"6.0.24r139119", "fpu pae sse2", "Linux26", 1, true},
      {"5.2.44r139111", "fpu pae sse2", "Linux26", 1, true},
      {"5.2.44r139111", "fpu pae sse2", "Linux26", 2, false},
      {"5.2.44r139111", "fpu pae sse2", "Linux26_64", 1, false},
      {"7.0.14r161095", "fpu pae vmx sse2", "Linux26_64", 2, true},
  };
  for (const auto& c : cases) {
    std::string vm = "vm" + std::to_string(&c - cases);
    SCOPED_TRACE(vm + ": " + c.version + ", flags '" + c.flags + "', " + c.ostype + ", " + std::to_string(c.cpus) +
                 " CPUs");
    // Set before the machine is made, so that the commands of a row, from creation to start, run
    // under the same version.
    settings(std::string("version ") + c.version + "\n");
    make_vm(vm, "#!vboxsim-guest\nsleep 1\npoweroff 0\n");
    ASSERT_EQ(vbm("modifyvm \"" + vm + "\" --cpus " + std::to_string(c.cpus) + " --ostype " + c.ostype).status, 0);
    // Goes through sh() because the variable has to stand in front of the command, where the shell
    // sets it for this one launch only. The single quotes keep the blanks inside the flags from
    // splitting the value.
    RunResult r = sh(std::string("VBOXSIM_HOST_CPU_FLAGS='") + c.flags + "' VBoxManage -q startvm \"" + vm +
                     "\" --type headless");
    if (c.starts) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(wait_for([&] { return state(vm) == "poweroff"; })) << state(vm);
      EXPECT_EQ(log_states(vm), (States{"Starting", "Running", "Stopping", "PoweredOff"}));
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Waiting for VM \"" + vm + "\" to power on...\n"
                     "VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX)\n"
                     "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, "
                     "interface IConsole\n");
    EXPECT_EQ(state(vm), "poweroff");
    // The launch gets as far as Starting and falls back to PoweredOff. Running must not appear, as
    // the guest script may not take a single step.
    EXPECT_EQ(log_states(vm), (States{"Starting", "PoweredOff"}));
    EXPECT_NE(vm_log(vm).find("Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))\n"),
              std::string::npos);
    // Its VM process ends.
    int pid = vm_pid(vm);
    EXPECT_TRUE(wait_for([&] { return !pid_alive(pid); }));
  }
}

TEST_F(Vm, SnapshotsListDeleteAndRestore) {
  make_vm("vm1", kIdleGuest);
  EXPECT_EQ(vbm("snapshot \"vm1\" list ").out, "This machine does not have any snapshots\n");
  start("vm1");
  std::vector<std::string> uuids;
  for (const char* name : {"quirn_10", "quirn_20", "quirn_30"}) {
    // The middle snapshot is taken while paused and the others while running, so that both ways of
    // taking one show up in the log.
    if (std::string(name) == "quirn_20") {
      ASSERT_EQ(vbm("controlvm \"vm1\" pause").status, 0);
    }
    RunResult r = vbm(std::string("snapshot \"vm1\" take ") + name);
    ASSERT_EQ(r.status, 0) << r.out;
    size_t p = r.out.find("Snapshot taken. UUID: ");
    ASSERT_NE(p, std::string::npos) << r.out;
    // The text searched for is 22 characters long, and a UUID in its usual form has 36, so this
    // cuts out exactly the UUID.
    uuids.push_back(r.out.substr(p + 22, 36));
    if (std::string(name) == "quirn_20") {
      ASSERT_EQ(vbm("controlvm \"vm1\" resume").status, 0);
    }
  }
  EXPECT_EQ(state("vm1"), "running");
  States states = log_states("vm1");
  // A snapshot of a running machine passes through LiveSnapshotting and returns to Running. One of
  // a paused machine passes through OnlineSnapshotting and returns to Paused; it is the resume
  // after quirn_20 that brings the next Running.
  EXPECT_EQ(states, (States{"Starting", "Running", "LiveSnapshotting", "Running", "Paused", "OnlineSnapshotting",
                            "Paused", "Running", "LiveSnapshotting", "Running"}));
  std::string list = vbm("snapshot \"vm1\" list ").out;
  // Each snapshot is the child of the one before and is indented three blanks deeper: 3, 6 and 9.
  // The star marks the current snapshot, the one restorecurrent goes back to.
  EXPECT_EQ(list, "   Name: quirn_10 (UUID: " + uuids[0] + ")\n      Name: quirn_20 (UUID: " + uuids[1] +
                      ")\n         Name: quirn_30 (UUID: " + uuids[2] + ") *\n");
  // Deletes the root of the chain while the machine runs. Its child quirn_20 must survive, and the
  // machine must be back in Running when the command returns.
  ASSERT_EQ(vbm("snapshot \"vm1\" delete \"" + uuids[0] + "\" ").status, 0);
  EXPECT_EQ(log_states("vm1").back(), "Running");
  // The entry before the last one. The temporary vector lives until the end of the statement, so
  // the iterator into it stays valid for the comparison.
  EXPECT_EQ(log_states("vm1").end()[-2], "DeletingSnapshotOnline");
  list = vbm("snapshot \"vm1\" list ").out;
  EXPECT_EQ(list.find(uuids[0]), std::string::npos);
  EXPECT_NE(list.find("   Name: quirn_20 (UUID: " + uuids[1] + ")\n"), std::string::npos) << list;
  EXPECT_NE(vbm("snapshot \"vm1\" delete \"nosuch\" ").out.find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
  // The machine has to be off first: restorecurrent is refused while it runs.
  poweroff("vm1");
  RunResult r = vbm("snapshot \"vm1\" restorecurrent ");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Restoring snapshot 'quirn_30' (" + uuids[2] + ")"), std::string::npos) << r.out;
  // quirn_30 was taken of a running guest, so restoring it leaves the machine saved rather than
  // powered off, and a later start would continue that guest.
  EXPECT_EQ(state("vm1"), "saved");
}

TEST_F(Vm, StatisticsAndScreenshot) {
  // The first number of a net step counts as sent and the second as received: 100 + 23 gives 123
  // bytes out, 2000 + 0 gives 2000 in. The log line follows both steps, so once it shows, the
  // counters are final.
  make_vm("vm1", "#!vboxsim-guest\nnet 100 2000\nnet 23 0\nguestlog sent\nrepeat forever\nsleep 100\nend\n");
  start("vm1");
  ASSERT_TRUE(wait_for([&] { return vm_log("vm1").find("Guest Log: sent") != std::string::npos; }));
  RunResult r = vbm("debugvm \"vm1\" statistics --pattern \"/Devices/*/TransmitBytes\" ");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
                   "<Counter c=\"123\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>\n</Statistics>\n");
  r = vbm("debugvm \"vm1\" statistics --pattern \"/Devices/*/ReceiveBytes\" ");
  EXPECT_NE(r.out.find("c=\"2000\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("TransmitBytes"), std::string::npos);

  std::string png = slot + "/vbox_screenshot.png";
  r = vbm("controlvm \"vm1\" screenshotpng \"" + png + "\"");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string bytes = read(png);
  ASSERT_GT(bytes.size(), 8u);
  // The literal holds no zero byte, so the comparison covers all 8 bytes of the PNG signature.
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Every chunk's CRC covers its type and data.
  size_t pos = 8, chunks = 0;
  // A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC, which makes 12 bytes plus the
  // data. The loop stops when not even an empty chunk fits any more.
  while (pos + 12 <= bytes.size()) {
    auto be32 = [&](size_t at) {
      // Without the step through uint8_t, a byte of 0x80 or more would be sign-extended where char
      // is signed and would spoil the higher bits.
      return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
             (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
    };
    uint32_t len = be32(pos);
    // Must precede the CRC check, which reads up to the end that this length announces.
    ASSERT_LE(pos + 12 + len, bytes.size());
    // The header chunk as an example: it starts at 8 with 13 bytes of data, so the CRC covers the
    // 17 bytes from 12 to 28 and is stored at 29. The next chunk starts at 33.
    EXPECT_EQ(crc32_of(bytes.substr(pos + 4, 4 + len)), be32(pos + 8 + len));
    pos += 12 + len;
    ++chunks;
  }
  EXPECT_EQ(pos, bytes.size());
  // Three is the least a PNG can have: header, image data and end.
  EXPECT_EQ(chunks, 3u);
  poweroff("vm1");
}

TEST_F(Vm, TrafficNeedsACable) {
  // The net step precedes the log line in the loop, so by the first "tick" the guest has already
  // tried to transfer something. A counter of 0 then means that the traffic was dropped, not that
  // none was tried.
  make_vm("vm1", "#!vboxsim-guest\nrepeat forever\n  net 100 10\n  guestlog tick\n  sleep 1\nend\n");
  ASSERT_EQ(vbm("modifyvm \"vm1\" --cableconnected1 off ").status, 0);
  start("vm1");
  std::string received = "debugvm \"vm1\" statistics --pattern \"/Devices/*/ReceiveBytes\" ";
  ASSERT_TRUE(wait_for([&] { return vm_log("vm1").find("Guest Log: tick") != std::string::npos; }));
  EXPECT_NE(vbm(received).out.find("c=\"0\""), std::string::npos);
  // The cable is plugged in on the running machine. The guest repeats its net step each second, so
  // the counter must leave 0 without a restart.
  ASSERT_EQ(vbm("controlvm \"vm1\" setlinkstate1 on").status, 0);
  EXPECT_TRUE(wait_for([&] { return vbm(received).out.find("c=\"0\"") == std::string::npos; }));
  poweroff("vm1");
}

TEST_F(Vm, LogsRotateOnEveryStart) {
  make_vm("vm1", "#!vboxsim-guest\npoweroff 0\n");
  std::vector<int> pids;
  for (int i = 0; i < 5; ++i) {
    start("vm1");
    pids.push_back(vm_pid("vm1"));
    // Waits for the end of each run, because a start is refused while the machine is still locked
    // by the previous one.
    ASSERT_TRUE(wait_for([&] { return state("vm1") == "poweroff"; }));
  }
  EXPECT_EQ(vm_pid("vm1"), pids[4]);
  for (int i = 1; i <= 3; ++i) {
    // With five runs, numbered from 0, VBox.log belongs to run 4, and VBox.log.1 to .3 belong to
    // runs 3, 2 and 1. The log of run 0 has been dropped, so there is no VBox.log.4.
    std::string old = vm_log("vm1", "VBox.log." + std::to_string(i));
    EXPECT_NE(old.find("Process ID: " + std::to_string(pids[4 - i]) + "\n"), std::string::npos) << i;
  }
  EXPECT_FALSE(exists(slot + "/vm1/Logs/VBox.log.4"));
}

TEST_F(Vm, ProcessEndsWhenItsMachineOrHomeIsGone) {
  make_vm("vm1", kIdleGuest);
  start("vm1");
  int pid = vm_pid("vm1");
  // The registry entry vanishes behind VirtualBox's back.
  ASSERT_TRUE(with_store(home, true, [](Store& s) {
    s.machines.clear();
    return true;
  }));
  EXPECT_TRUE(wait_for([&] { return !pid_alive(pid); }));
  // Only the registry entry was removed, so the machine's folder is still there and its log can
  // tell why the process ended.
  EXPECT_NE(vm_log("vm1").find("no longer registered"), std::string::npos);

  make_vm("vm2", kIdleGuest);
  start("vm2");
  // Taken while the home still exists, as the process has to be followed after the folder is gone.
  pid = vm_pid("vm2");
  ASSERT_GT(pid, 0);
  // The VM process may still open its lock file while the folder goes.
  ASSERT_TRUE(wait_for([&] { return system(("rm -rf '" + home + "' 2>/dev/null").c_str()) == 0; }));
  EXPECT_TRUE(wait_for([&] { return !pid_alive(pid); }));
}

TEST_F(Vm, ProcessEndsWithTheProcessItWatches) {
  make_vm("vm1", kIdleGuest);
  // The child does nothing but wait for a signal. It leaves with _exit so that it can't run the
  // exit handlers or flush the buffered output it copied from the test program.
  pid_t watched = fork();
  ASSERT_GE(watched, 0);
  if (watched == 0) {
    pause();
    _exit(0);
  }
  // The variable is inherited by the command that start() runs, so it has to be set before the
  // launch. Afterwards it names this test process, which later launches are then to watch.
  setenv("VBOXSIM_WATCH_PID", std::to_string(watched).c_str(), 1);
  start("vm1");
  setenv("VBOXSIM_WATCH_PID", std::to_string(getpid()).c_str(), 1);
  int pid = vm_pid("vm1");
  // Checked before the kill, so that the end seen afterwards can be put down to the watched
  // process.
  EXPECT_TRUE(pid_alive(pid));
  kill(watched, SIGKILL);
  // Reaps the child. Until then it would stay a zombie whose pid still exists, and the VM process
  // might go on taking it for alive.
  waitpid(watched, nullptr, 0);
  EXPECT_TRUE(wait_for([&] { return !pid_alive(pid); }));
  EXPECT_NE(vm_log("vm1").find("is gone; terminating"), std::string::npos);
}

TEST_F(Vm, GuestStaysInsideItsSharedFolders) {
  write(root + "/outside.txt", "volunteer file");
  ASSERT_EQ(symlink((root + "/outside.txt").c_str(), (slot + "/shared/link").c_str()), 0);
  ASSERT_EQ(symlink(root.c_str(), (slot + "/shared/dirlink").c_str()), 0);
  // Tries the ways out one by one: a link to a file, a path through a linked directory, a ".."
  // step and a folder that isn't shared, with write, remove and rename. The last rename stays
  // inside the folder and must work, which shows that the script went on after the refusals.
  make_vm("vm1", "#!vboxsim-guest\nwrite shared/link changed\nwrite shared/dirlink/outside.txt changed\n"
                 "write shared/../outside.txt changed\nremove shared/dirlink/outside.txt\nwrite other/x y\n"
                 "write shared/inside.txt ok\nrename shared/inside.txt shared/../moved.txt\n"
                 "rename shared/inside.txt shared/dirlink/moved.txt\nwrite shared/tmp.txt whole\n"
                 "rename shared/tmp.txt shared/done.txt\npoweroff 0\n");
  start("vm1");
  ASSERT_TRUE(wait_for([&] { return state("vm1") == "poweroff"; }));
  EXPECT_EQ(read(root + "/outside.txt"), "volunteer file");
  // Both renames of this file lead outside and must leave it where it was, with its content.
  EXPECT_EQ(read(slot + "/shared/inside.txt"), "ok");
  EXPECT_FALSE(exists(root + "/moved.txt"));
  EXPECT_EQ(read(slot + "/shared/done.txt"), "whole");
  EXPECT_FALSE(exists(slot + "/shared/tmp.txt"));
  std::string log = vm_log("vm1");
  // Each refused path must be named in the log in single quotes, so a step that is skipped
  // silently fails the test.
  for (const char* path : {"shared/link", "shared/dirlink/outside.txt", "shared/../outside.txt", "other/x",
                           "shared/../moved.txt", "shared/dirlink/moved.txt"})
    EXPECT_NE(log.find(std::string("'") + path + "'"), std::string::npos) << path;
}

// A free TCP port on the loopback address, as vmcarrier picks one.
int free_port() {
  // The address has port 0, which lets the kernel pick a free one; getsockname then reads the
  // choice back. Closing the socket releases the port for the VM process. The result is 0 when
  // bind or getsockname fails, and the caller checks for that.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// What a browser gets from 127.0.0.1:port: the whole answer, read until the
// VM process closes the connection, or "" when there is none in time.
std::string http_get(int port, double seconds) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char request[] = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
    // The length leaves out the terminating zero of the literal. MSG_NOSIGNAL makes a closed
    // connection an error instead of a SIGPIPE, which would end the whole test program.
    send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    double deadline = monotonic_now() + seconds;
    char buf[4096];
    for (;;) {
      pollfd p = {fd, POLLIN, 0};
      // The time limit holds for the whole answer, not for each read: with 20 seconds in all and 3
      // gone, poll waits 17000 ms at most. An answer that trickles in can't stretch it.
      int left = static_cast<int>((deadline - monotonic_now()) * 1000);
      if (left <= 0 || poll(&p, 1, left) <= 0) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // 0 means the other side has closed, which is the regular end of the answer; a negative
      // value is an error. What has arrived so far is returned in both cases.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

TEST_F(Vm, ForwardedPortAnswersWhileTheGuestRuns) {
  make_vm("vm1", kIdleGuest);
  int port = free_port();
  ASSERT_GT(port, 0);
  // The fields are rule name, protocol, host address, host port, guest address and guest port; the
  // guest address is left out.
  ASSERT_EQ(vbm("modifyvm \"vm1\" --natpf1 \"web,tcp,127.0.0.1," + std::to_string(port) + ",,80\"").status, 0);
  start("vm1");
  std::string page = http_get(port, 20);
  // With 0 as its last argument, rfind tries the very beginning only, so this asks whether the
  // answer starts with the status line.
  EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page;
  EXPECT_NE(page.find("<h1>vm1</h1>"), std::string::npos) << page;
  EXPECT_NE(page.find("host port " + std::to_string(port) + ", forwarded to guest port 80 by the rule \"web\""),
            std::string::npos)
      << page;
  // The body starts after the empty line, whose four characters are skipped. The announced length
  // must match the bytes that really follow.
  size_t body = page.find("\r\n\r\n") + 4;
  EXPECT_NE(page.find("Content-Length: " + std::to_string(page.size() - body) + "\r\n"), std::string::npos);
  // A second visitor gets the same page.
  EXPECT_EQ(http_get(port, 20), page);
  poweroff("vm1");
  // The poweroff command can return before the process has ended, so the test waits for that
  // before it checks that the port is closed.
  EXPECT_TRUE(wait_for([&] { return live_vm_processes().empty(); }));
  EXPECT_EQ(http_get(port, 1), "");  // nothing listens once the VM is off
}

TEST(PortForwardPage, NamesAreEscaped) {
  // Calls the page builder directly, without a VM. Machine and rule names are free text, so markup
  // characters in them must reach the browser as entities.
  std::string page = PortForwards::page("<vm>", "a&b", 8080, 80);
  EXPECT_NE(page.find("<h1>&lt;vm&gt;</h1>"), std::string::npos) << page;
  EXPECT_NE(page.find("\"a&amp;b\""), std::string::npos) << page;
}

TEST_F(Vm, KilledProcessLeavesAnAbortedMachine) {
  make_vm("vm1", kIdleGuest);
  start("vm1");
  int pid = vm_pid("vm1");
  // SIGKILL leaves the process no chance to record its end, so "aborted" has to come from someone
  // else noticing that it is dead.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(wait_for([&] { return state("vm1") == "aborted"; }));
  // An aborted machine can be changed and started again.
  EXPECT_EQ(vbm("modifyvm \"vm1\" --memory 256 ").status, 0);
  start("vm1");
  poweroff("vm1");

  // A launch whose command died holds no lock; a saved state it was to
  // restore survives it.
  pid_t gone = fork();
  // A child that ends at once and is reaped gives a pid that did belong to a process but no longer
  // does.
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  for (bool saved : {false, true}) {
    // Stages a launch cut off halfway: state "starting", held by the dead pid. The next look at
    // the state must resolve it to "saved" if a saved state was being restored and to "aborted"
    // otherwise. Each round sets all three fields anew, so the first doesn't influence the second.
    ASSERT_TRUE(with_store(home, true, [&](Store& s) {
      Machine* m = s.find_machine("vm1");
      m->state = "starting";
      m->session_pid = gone;
      m->restoring_from_saved = saved;
      return true;
    }));
    EXPECT_EQ(state("vm1"), saved ? "saved" : "aborted");
  }
}

TEST_F(Vm, FloppyChannelAndCpuUse) {
  settings("vm_cpu_percent 50\n");
  make_vm("vm1", "#!vboxsim-guest\nfloppy_read shared/from_host.txt\nfloppy_write reply from guest\n"
                 "guestlog exchanged\nrepeat forever\n  sleep 100\nend\n");
  // The image is two areas of 14335 bytes, the host's at 0 and the guest's at 14335, followed by
  // one flag byte for each at 28670 and 28671: 2 * 14335 + 2 = 28672.
  std::string image(28672, '\0');
  std::string message = "<init_data>host text</init_data>";
  image.replace(0, message.size(), message);
  image[28670] = 1;  // the host's message waits
  write(slot + "/floppy.img", image);
  ASSERT_EQ(vbm("storagectl \"vm1\" --name \"Floppy Controller\" --add floppy ").status, 0);
  RunResult r = vbm("storageattach \"vm1\" --storagectl \"Floppy Controller\" --port 0 --device 0 --medium \"" +
                    slot + "/floppy.img\" ");
  ASSERT_EQ(r.status, 0) << r.out;
  start("vm1");
  // The script logs this after both floppy steps, so the image and the shared file are complete
  // when they are read below.
  ASSERT_TRUE(wait_for([&] { return vm_log("vm1").find("Guest Log: exchanged") != std::string::npos; }));
  EXPECT_EQ(read(slot + "/shared/from_host.txt"), message);
  image = read(slot + "/floppy.img");
  ASSERT_EQ(image.size(), 28672u);
  EXPECT_EQ(image[28670], 0);  // taken
  EXPECT_EQ(image[28671], 1);  // the guest's message waits
  // Reads from the start of the guest's area up to the first zero byte, so the reply must be
  // followed by one.
  EXPECT_EQ(std::string(image.c_str() + 14335), "reply from guest");

  // The VM process spends the configured share of its time on the CPU.
  int pid = vm_pid("vm1");
  auto cpu_ticks = [&] {
    std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
    // The second field of the stat line is the program name in brackets, which may itself hold
    // blanks or brackets. Counting therefore starts after the last closing one, where p + 2 is the
    // beginning of field 3.
    size_t p = stat.rfind(')');
    if (p == std::string::npos) return 0L;
    std::istringstream in(stat.substr(p + 2));
    std::string f;
    long utime = 0, stime = 0;
    // Fields 14 and 15 are the user and system time in clock ticks; the words before them are read
    // only to be counted off.
    for (int i = 3; i <= 15 && in >> f; ++i) {
      if (i == 14) utime = atol(f.c_str());
      if (i == 15) stime = atol(f.c_str());
    }
    return utime + stime;
  };
  // The guest merely sleeps, so this time comes from the configured load. At the usual 100 ticks a
  // second, 10 ticks are 0.1 s of CPU time, about 0.2 s of waiting at 50 percent.
  EXPECT_TRUE(wait_for([&] { return cpu_ticks() >= 10; }));
  poweroff("vm1");
}

// The session of the issue: every command vmcarrier's life cycle runs, in
// order, with what each prints.
TEST_F(Vm, ScriptedSession) {
  // The disk image itself holds the guest script. Each letter in shared/steps marks one step done,
  // which later shows where the guest went on after the restore.
  write(slot + "/vm1.vdi",
        "#!vboxsim-guest\nappend shared/steps a\nsleep 10\nappend shared/steps b\nsleep 10\n"
        "append shared/steps c\nrepeat forever\n  sleep 100\nend\n");
  RunResult r = vbm("createvm --name \"vm1\" --basefolder \"" + slot + "\" --ostype \"Linux26_64\" --register");
  ASSERT_NE(r.out.find("is created and registered."), std::string::npos) << r.out;
  // These commands print nothing when they succeed, so empty output stands for success here and in
  // the next steps.
  ASSERT_EQ(vbm("modifyvm \"vm1\" --boot1 disk --boot2 dvd --boot3 none --boot4 none ").out, "");
  ASSERT_EQ(vbm("storagectl \"vm1\" --name \"Hard Disk Controller\" --add \"sata\" --controller \"IntelAHCI\" "
                "--hostiocache off --portcount 3").out, "");
  ASSERT_EQ(vbm("storageattach \"vm1\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
                "--setuuid \"\" --medium \"" + slot + "/vm1.vdi\" ").out, "");
  ASSERT_EQ(vbm("sharedfolder add \"vm1\" --name \"shared\" --hostpath \"" + slot + "/shared\"").out, "");
  start("vm1");
  EXPECT_NE(vbm("showvminfo \"vm1\" --machinereadable ").out.find("\nVMState=\"running\"\n"), std::string::npos);
  ASSERT_TRUE(wait_for([&] { return !read(slot + "/shared/steps").empty(); }));
  EXPECT_EQ(vbm("controlvm \"vm1\" pause").out, "");
  // Whatever the guest had written when it was paused stands in the snapshot.
  std::string at_snapshot = read(slot + "/shared/steps");
  r = vbm("snapshot \"vm1\" take quirn_10");
  EXPECT_NE(r.out.find("Snapshot taken. UUID: "), std::string::npos) << r.out;
  EXPECT_EQ(vbm("controlvm \"vm1\" resume").out, "");
  // The guest must reach its last letter before the power-off, so that the file's content is known
  // when the snapshot is restored.
  ASSERT_TRUE(wait_for([&] { return read(slot + "/shared/steps") == "abc"; }));
  r = vbm("controlvm \"vm1\" poweroff");
  EXPECT_EQ(r.out, "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n");
  EXPECT_NE(vbm("showvminfo \"vm1\" --machinereadable ").out.find("\nVMState=\"poweroff\"\n"), std::string::npos);
  r = vbm("snapshot \"vm1\" restorecurrent ");
  EXPECT_NE(r.out.find("Restoring snapshot 'quirn_10'"), std::string::npos) << r.out;
  start("vm1");
  EXPECT_EQ(log_states("vm1"), (States{"Restoring", "Running"}));
  // The guest goes on from where it stood in the snapshot: it writes again
  // what followed.
  std::string expected = "abc" + std::string("abc").substr(at_snapshot.size());
  EXPECT_TRUE(wait_for([&] { return read(slot + "/shared/steps") == expected; })) << read(slot + "/shared/steps");
  poweroff("vm1");
  r = vbm("unregistervm \"vm1\" --delete ");
  EXPECT_EQ(r.status, 0) << r.out;
  // Deleting takes the attached disk image along with the machine's folder, although the image
  // lies outside that folder.
  EXPECT_FALSE(exists(slot + "/vm1"));
  EXPECT_FALSE(exists(slot + "/vm1.vdi"));
  EXPECT_NE(vbm("showvminfo \"vm1\" --machinereadable ").out.find("VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"),
            std::string::npos);
}

}  // namespace
}  // namespace vboxsim
