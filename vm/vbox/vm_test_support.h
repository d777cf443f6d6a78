// Test helpers for the VirtualBox units: a runner that answers in
// VirtualBox's place from rules, a temporary slot directory that becomes the
// working directory, and fixture file reading.
#ifndef VMC_VM_VBOX_VM_TEST_SUPPORT_H
#define VMC_VM_VBOX_VM_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/fake_clock.h"
#include "runtime/runtime_port.h"
#include "vm/vbox/command_runner.h"
#include "vm/vbox/vbox_vm.h"

// Answers each command with the output of the first rule whose key occurs in
// the command's arguments joined by blanks; a rule with a count is used that
// many times. Unmatched commands print nothing (success).
struct ANSWERING_RUNNER : COMMAND_RUNNER {
  struct RULE {
    std::string key;
    std::string output;
    int times;  // -1: always
  };
  std::vector<RULE> rules;
  std::vector<std::vector<std::string>> calls;
  int start_error = 0;  // non-zero: no process starts
  // Commands holding one of these never answer: they take (clock) time
  // until the run's limit gives them up.
  std::vector<std::string> hangs;
  std::function<void()> during_hang{};  // before each of a hung run's sleeps

  ANSWERING_RUNNER& on(const std::string& key, const std::string& output, int times = -1) {
    rules.push_back({key, output, times});
    return *this;
  }

  static std::string join(const std::vector<std::string>& argv) {
    std::string s;
    for (const std::string& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
  }

  int run(const std::vector<std::string>& argv, std::string& output, int& exit_status) override {
    calls.push_back(argv);
    exit_status = 0;
    if (start_error) return start_error;
    std::string line = join(argv);
    for (RULE& r : rules) {
      if (r.times == 0 || line.find(r.key) == std::string::npos) continue;
      if (r.times > 0) --r.times;
      output = r.output;
      return 0;
    }
    output.clear();
    return 0;
  }

  int run_limited(const std::vector<std::string>& argv, std::string& output, int& exit_status,
                  RUN_LIMIT& limit) override {
    std::string line = join(argv);
    for (const std::string& key : hangs) {
      if (line.find(key) == std::string::npos) continue;
      calls.push_back(argv);
      while (monotonic_seconds() <= limit.deadline()) {
        if (during_hang) during_hang();
        sleep_seconds(0.5);
      }
      output.clear();
      return run_timed_out;
    }
    return run(argv, output, exit_status);
  }

  // The commands run, each joined by blanks without the "VBoxManage -q".
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      std::vector<std::string> rest(c.begin() + (c.size() >= 2 ? 2 : 0), c.end());
      out.push_back(join(rest));
    }
    return out;
  }
  int count(const std::string& key) const {
    int n = 0;
    for (const std::string& c : commands()) n += c.find(key) != std::string::npos;
    return n;
  }
};

// A fresh directory as the working directory for the test's lifetime.
struct TEMP_SLOT {
  std::string dir;
  std::string old_cwd;
  TEMP_SLOT() {
    char tmpl[] = "/tmp/vmc_slot_XXXXXX";
    dir = mkdtemp(tmpl);
    old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
  }
  ~TEMP_SLOT() {
    std::filesystem::current_path(old_cwd);
    std::filesystem::remove_all(dir);
  }
  void write(const std::string& name, const std::string& text) const {
    std::filesystem::path p(name);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(name, std::ios::binary) << text;
  }
  static std::string read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// Answers for the client runtime and records the status messages. VM
// objects and tools are handed it.
struct FAKE_RUNTIME : RUNTIME_PORT {
  QUIRN_STATUS flags{};
  APP_INIT_DATA aid;
  bool stop = false;
  bool abort = false;
  double end_at = 0;    // a clock time from which a quit is asked for
  double abort_at = 0;  // a clock time from which an abort is asked for
  struct STATUS {
    int other_pid;
    double cpu, checkpoint_cpu, fraction, sent, received;
  };
  std::vector<STATUS> reports;

  FAKE_RUNTIME() {
    aid.slot = 7;
    snprintf(aid.project_dir, sizeof aid.project_dir, "/projects/example");
    aid.major_version = 8;
    aid.minor_version = 0;
    aid.release = 2;
    snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "fpu vme vmx sse2");
  }

  QUIRN_STATUS& status() override { return flags; }
  bool standalone_mode() override { return false; }
  void copy_init_data(APP_INIT_DATA& copy) override { copy = aid; }
  int reread_init_data(APP_INIT_DATA& copy) override { return copy = aid, 0; }
  int write_graphics_status(double, double, double) override { return 0; }
  bool checkpoint_due() override { return false; }
  int checkpoint_done() override { return 0; }
  int send_trickle_up(const char*, const char*) override { return 0; }
  int upload_file(const char*) override { return 0; }
  bool upload_file_status(const char*, int&) override { return false; }
  void set_web_graphics_url(const char*) override {}
  void set_remote_desktop_addr(const char*) override {}
  bool stop_requested() override { return stop; }
  bool abort_requested() override { return abort || (abort_at > 0 && monotonic_seconds() >= abort_at); }
  bool end_requested() override {
    return stop || abort_requested() || (end_at > 0 && monotonic_seconds() >= end_at);
  }
  // Each look at the requests while a command runs.
  int watched = 0;
  void watch_requests() override { watched++; }
  int report_status(int other_pid, double cpu, double checkpoint_cpu, double fraction, double sent,
                    double received) override {
    reports.push_back({other_pid, cpu, checkpoint_cpu, fraction, sent, received});
    return 0;
  }
};

// A VM object in a temporary slot, with VirtualBox, the client and the clock
// answered by fakes. Standard error is captured while the test runs.
struct VM_TEST : testing::Test {
  SCOPED_FAKE_CLOCK clock;
  TEMP_SLOT slot;
  ANSWERING_RUNNER vbox;
  FAKE_RUNTIME client;
  vboxmanage::VBOX_VM vm{client};
  bool capturing = false;

  VM_TEST() {
    vm.vm_master_name = "quirn_0123456789abcdef";
    vm.vm_name = vm.vm_master_name;
    vm.virtualbox_version_raw = "6.1.38";
    vm.image_filename = "vm_image.vdi";
    vm.tool.set_runner(&vbox);
    vm.relay_guest_log = true;  // as start leaves it
    testing::internal::CaptureStderr();
    capturing = true;
  }
  ~VM_TEST() override {
    if (capturing) testing::internal::GetCapturedStderr();
  }
  // Standard error since the start (or the last call).
  std::string log() {
    std::string s = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    return s;
  }
  std::string vm_log_file() const { return vm.vm_master_name + "/Logs/VBox.log"; }
  // A VM of a fresh start found in condition c.
  void set_vm_condition(VM_CONDITION c) {
    VM_STATE s;
    s.condition = c;
    vm.set_state(s);
  }
};

inline std::string fixture_path(const std::string& name) {
  return std::string(VMC_FIXTURES_DIR) + "/vbox/" + name;
}

// Reads a VirtualBox fixture, or skips the test when the folder is absent.
#define READ_FIXTURE_OR_SKIP(var, name)                                  \
  std::string var;                                                       \
  do {                                                                   \
    std::ifstream in_(fixture_path(name), std::ios::binary);             \
    if (!in_) GTEST_SKIP() << "VirtualBox fixture absent: " << (name);   \
    std::stringstream ss_;                                               \
    ss_ << in_.rdbuf();                                                  \
    var = ss_.str();                                                     \
  } while (0)

#endif
