// Test helpers for the VM control units: a runner that answers in
// VirtualBox's place from rules, a temporary slot directory that becomes the
// working directory, and fixture file reading.
#ifndef VMC_VM_VM_TEST_SUPPORT_H
#define VMC_VM_VM_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vm/command_runner.h"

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

  ANSWERING_RUNNER() { set_command_runner(this); }
  ~ANSWERING_RUNNER() override { set_command_runner(nullptr); }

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
