// The stand-in's output against real VirtualBox output: the same keys are
// padded the same way, the same machine-readable values are quoted the same
// way, and log and error lines have the same shape.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "sim/vbox/sim_harness.h"

namespace vboxsim {
namespace {

std::string fixture_dir() { return std::string(VMC_FIXTURES_DIR) + "/vbox"; }

// An empty line in the middle is kept, and a final newline adds no empty line: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// "Key:" -> the padding after the colon, for lines with a value.
std::map<std::string, size_t> paddings(const std::string& text) {
  std::map<std::string, size_t> out;
  for (const auto& line : lines_of(text)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    // A line that ends at its colon, or has only spaces after it, has no value to measure and is
    // left out.
    size_t value = line.find_first_not_of(' ', colon + 1);
    if (value == std::string::npos) continue;
    // "Name:   eth0" has its colon at 4 and its value at 8, so the padding is 3. emplace keeps the
    // first entry when a key comes again, as in a list of several adapters.
    out.emplace(line.substr(0, colon), value - colon - 1);
  }
  return out;
}

// key -> whether the value is quoted.
std::map<std::string, bool> quoting(const std::string& text) {
  std::map<std::string, bool> out;
  for (const auto& line : lines_of(text)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // memory=1024 gives false and name="vm1" gives true. The size check covers "key=", where no
    // character follows the sign.
    out.emplace(line.substr(0, eq), line.size() > eq + 1 && line[eq + 1] == '"');
  }
  return out;
}

class FixtureShapes : public SimTest {
 protected:
  // GTEST_SKIP returns from here, so without fixtures the base set-up is not run and neither is
  // the test body.
  void SetUp() override {
    if (!exists(fixture_dir())) GTEST_SKIP() << "no VirtualBox fixtures at " << fixture_dir();
    SimTest::SetUp();
  }
  std::string fixture(const std::string& name) { return read(fixture_dir() + "/" + name); }
};

// Values differ from host to host, so only the padding of keys found in both texts is compared.
// The minimum number of shared keys keeps a case from passing because nothing matched.
TEST_F(FixtureShapes, ReportsPadTheirKeysLikeVirtualBox) {
  make_vm("vm1", "disk");
  struct Case {
    std::string settings, command, fixture;
    size_t min_shared;  // keys both texts have
  } cases[] = {
      {"", "showhdinfo \"" + slot + "/vm1.vdi\" ", "showhdinfo/v5.2-linux-showmediuminfo-locked-write.txt", 9},
      {"", "list hostinfo ", "hostinfo/v7.2.12-hostinfo-macos-intel.txt", 15},
      {"", "list systemproperties", "misc/systemproperties-v7.0-linux.txt", 8},
      {"", "list bridgedifs", "misc/bridgedifs-v5.1.26-windows-nonascii-name.txt", 9},
      {"extpack oracle\nversion 6.0.4r128413\n", "list extpacks", "misc/extpacks-v6.0.4-oracle-pack.txt", 7},
      {"extpack oracle\nversion 7.2.4r170995\n", "list extpacks", "misc/extpacks-v7.2.4-oracle-pack-vrde-crypto.txt", 8},
  };
  for (const auto& c : cases) {
    settings(c.settings);
    auto mine = paddings(vbm(c.command).out), real = paddings(fixture(c.fixture));
    size_t shared = 0;
    for (const auto& [key, pad] : mine) {
      auto it = real.find(key);
      if (it == real.end()) continue;
      ++shared;
      EXPECT_EQ(pad, it->second) << c.command << ": '" << key << ":'";
    }
    EXPECT_GE(shared, c.min_shared) << c.command;
  }
  // 7.2.6's pack: module fields without any padding, as VirtualBox prints
  // empty values.
  settings("extpack oracle-no-vrde\nversion 7.2.6r172322\n");
  auto mine = lines_of(vbm("list extpacks").out);
  auto real = lines_of(fixture("misc/extpacks-v7.2.6-oracle-pack-no-vrde.txt"));
  // The lines are compared by index, so both texts must have the same number of them; the
  // assertion stops the test before an index could run past the end.
  ASSERT_EQ(mine.size(), real.size());
  for (size_t i = 0; i < real.size(); ++i) {
    if (real[i].back() == ':') {
      EXPECT_EQ(mine[i], real[i]);
    }
  }
}

TEST_F(FixtureShapes, MachineReadableValuesAreQuotedLikeVirtualBox) {
  make_vm("vm1", "disk");
  // The forwarding rule makes showvminfo print a Forwarding(0) entry, whose quoting can then be
  // checked too.
  ASSERT_EQ(vbm("modifyvm \"vm1\" --natpf1 \"ssh,tcp,127.0.0.1,2222,,22\" ").status, 0);
  auto mine = quoting(vbm("showvminfo \"vm1\" --machinereadable ").out);
  auto real = quoting(fixture("showvminfo/v7.0-poweroff-linux-encryption-line.txt"));
  auto older = quoting(fixture("showvminfo/v5.2-saved-mac.txt"));
  // insert leaves existing keys alone, so where both samples have a key the 7.0 one decides, and
  // the older one only fills gaps.
  real.insert(older.begin(), older.end());  // keys 7.0's sample lacks, such as Forwarding(0)
  size_t shared = 0;
  for (const auto& [key, quoted] : mine) {
    auto it = real.find(key);
    if (it == real.end()) continue;
    ++shared;
    EXPECT_EQ(quoted, it->second) << key;
  }
  EXPECT_GE(shared, 40u);
}

TEST_F(FixtureShapes, LogAndErrorLinesHaveVirtualBoxsShape) {
  // This guest logs one line and powers off, so its log holds a whole run, from Starting through
  // Running to the end, once the state is poweroff.
  make_vm("vm1", "#!vboxsim-guest\nguestlog hello\npoweroff 0\n");
  RunResult r = vbm("startvm \"vm1\" --type headless");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(wait_for([&] { return state("vm1") == "poweroff"; }));
  // Matches a line such as "00:00:01.234567 text": two digits for each clock part, exactly six for
  // the fraction, then a space.
  const std::regex stamped(R"(^\d\d:\d\d:\d\d\.\d{6} .*)");
  for (const auto& line : lines_of(fixture("vboxlog/v7.2.4-linux-gui-header.txt")))
    ASSERT_TRUE(std::regex_match(line, stamped)) << "fixture: " << line;
  std::string log = vm_log("vm1");
  for (const auto& line : lines_of(log)) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  for (const char* mark : {" Process ID: ", " Console: Machine state changed to 'Starting'\n",
                           " Console: Machine state changed to 'Running'\n", " VMMDev: Guest Log: "}) {
    EXPECT_NE(log.find(mark), std::string::npos) << mark;
  }
  EXPECT_NE(read(fixture_dir() + "/vboxlog/v5.2.22-linux-running-guestlog-excerpt.txt").find(" VMMDev: Guest Log: "),
            std::string::npos);

  // The callee part is optional, since both forms are accepted. "code VBOX_E_INVALID_OBJECT_STATE
  // (0x80bb0007), component SessionMachine, interface IMachine" fits after the prefix, while hex
  // digits in capitals would not.
  const std::regex details(R"(^VBoxManage: error: Details: code [A-Z_]+ \(0x[0-9a-f]{8}\), component \w+, interface \w+(, callee nsISupports)?$)");
  for (const char* f : {"errors/modifyvm-already-locked-for-session-4.2.txt", "errors/unregistervm-while-locked-5.1.28.txt",
                        "errors/showvminfo-object-not-found-4.0.4-ose.txt"}) {
    // Starts false so that a text without a Details line fails. With several such lines the last
    // one decides.
    bool seen = false;
    for (const auto& line : lines_of(fixture(f)))
      if (line.find("Details:") != std::string::npos) seen = std::regex_match(line, details);
    EXPECT_TRUE(seen) << f;
  }
  for (const std::string& args : {std::string("showvminfo \"nothere\" "), std::string("modifyvm \"vm1\" --memory 1 "),
                                  "closemedium disk \"" + slot + "/vm1.vdi\" "}) {
    bool seen = false;
    for (const auto& line : lines_of(vbm(args).out))
      if (line.find("Details:") != std::string::npos) seen = std::regex_match(line, details);
    EXPECT_TRUE(seen) << args;
  }
  // The power button of a paused VM is refused in VirtualBox's words.
  make_vm("vm2", "#!vboxsim-guest\nsleep 600\n");
  // The long sleep keeps the guest from ending before it is paused and asked to shut down.
  ASSERT_EQ(vbm("startvm \"vm2\" --type headless").status, 0);
  ASSERT_EQ(vbm("controlvm \"vm2\" pause").status, 0);
  EXPECT_EQ(vbm("controlvm \"vm2\" acpipowerbutton").out,
            fixture("errors/controlvm-acpipowerbutton-invalid-state-paused-5.0.txt"));
  EXPECT_EQ(vbm("controlvm \"vm2\" poweroff").status, 0);
  // The first line of a lookup failure reads as VirtualBox's does.
  EXPECT_EQ(lines_of(vbm("showvminfo \"IE7\" ").out)[0],
            lines_of(fixture("errors/showvminfo-object-not-found-4.0.4-ose.txt"))[0]);
}

// A VM that does not power up: startvm's error lines are VirtualBox's, word
// for word, and so are the lines VBox.log ends with when VT-x is missing.
TEST_F(FixtureShapes, PowerUpFailuresReadAsVirtualBoxs) {
  // Keeps only lines that begin with the error prefix, since rfind from position 0 can match
  // nowhere else. Progress lines in either text then don't disturb the comparison.
  auto error_lines = [](const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : lines_of(text))
      if (line.rfind("VBoxManage: error: ", 0) == 0) out.push_back(line);
    return out;
  };
  const struct {
    const char* code;
    const char* fixture;
  } cases[] = {
      {"VERR_SVM_DISABLED", "errors/startvm-svm-disabled-6.1.txt"},
      {"VERR_VMX_MSR_ALL_VMX_DISABLED", "errors/startvm-vmx-all-disabled-5.2.txt"},
      {"VERR_VMX_IN_VMX_ROOT_MODE", "errors/startvm-vmx-in-vmx-root-mode-6.0.txt"},
      {"VERR_SVM_IN_USE", "errors/startvm-svm-in-use-7.x.txt"},
      {"VERR_NO_LOW_MEMORY", "errors/startvm-no-low-memory-7.x.txt"},
  };
  std::string faults;
  // Each code serves both as VM name and as failure, so one settings file holds the five rules and
  // each VM meets its own.
  for (const auto& c : cases) faults += "vmfault \"" + std::string(c.code) + "\" powerup_failure " + c.code + "\n";
  settings(faults);
  for (const auto& c : cases) {
    make_vm(c.code, "");
    RunResult r = vbm("startvm \"" + std::string(c.code) + "\" --type headless");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(error_lines(r.out), error_lines(fixture(c.fixture))) << c.code;
  }

  // Releases from 6.1 on have no software virtualisation, so a host without vmx or svm must refuse
  // even this plain VM. No fault rule is used: the refusal comes from the flags given to the one
  // startvm command.
  settings("version 6.1.38r153438\n");
  make_vm("novtx", "");
  RunResult r = sh("VBOXSIM_HOST_CPU_FLAGS='fpu pae sse2' VBoxManage -q startvm \"novtx\" --type headless");
  EXPECT_EQ(r.status, 1) << r.out;
  auto unstamped = [](const std::string& text) {
    std::vector<std::string> out;
    // The stamp takes 15 characters and the space after it one more, so cutting 16 leaves the
    // message and lets runs of different timing compare equal. Shorter lines stay whole.
    for (const auto& line : lines_of(text)) out.push_back(line.size() > 16 ? line.substr(16) : line);
    return out;
  };
  std::vector<std::string> mine = unstamped(vm_log("novtx"));
  std::vector<std::string> real = unstamped(fixture("vboxlog/v6.x-linux-gui-vmx-no-vmx-power-up-failed.txt"));
  // The fixture's last lines are the GUI's, which a headless VM has not.
  real.resize(3);
  // Taking the last three lines below needs a log of at least three.
  ASSERT_GE(mine.size(), real.size());
  EXPECT_EQ(std::vector<std::string>(mine.end() - 3, mine.end()), real);
}
}  // namespace
}  // namespace vboxsim
