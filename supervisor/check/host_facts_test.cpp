/*
 * Feeds short made-up /proc texts to the parsers of host_facts.h, so the results don't depend on
 * the machine that runs the tests.
 */
#include "supervisor/check/host_facts.h"

#include <gtest/gtest.h>

namespace {

TEST(HostFacts, FlagsOfTheFirstProcessor) {
  const std::string cpuinfo =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nflags\t\t: fpu vme vmx sse2\nbugs\t\t: spectre\n"
      "processor\t: 1\nflags\t\t: fpu\n";
  EXPECT_EQ(cpu_flags_from_cpuinfo(cpuinfo), "fpu vme vmx sse2");
  // The key here is "vmx flags", which must not pass for "flags".
  EXPECT_EQ(cpu_flags_from_cpuinfo("processor\t: 0\nvmx flags\t: ept\n"), "");
  EXPECT_EQ(cpu_flags_from_cpuinfo(""), "");
}

TEST(HostFacts, FlagsAreWholeWords) {
  // The rows put the flag at the start, middle and end, and inside longer words such as "vmxx" and
  // "xvmx".
  struct {
    const char* flags;
    const char* flag;
    bool present;
  } table[] = {
      {"fpu vmx sse2", "vmx", true},  {"svm", "svm", true},          {"fpu\tsvm", "svm", true},
      {"vmxx fpu", "vmx", false},     {"fpu xvmx", "vmx", false},    {"", "vmx", false},
      {"a hypervisor", "hypervisor", true},
  };
  for (const auto& t : table) EXPECT_EQ(has_cpu_flag(t.flags, t.flag), t.present) << t.flags << " / " << t.flag;
}

TEST(HostFacts, MemoryTotal) {
  EXPECT_EQ(memory_from_meminfo("MemTotal:       16384 kB\nMemFree: 1 kB\n"), 16384.0 * 1024);
  // MemTotal on a later line takes the search that begins at a line break.
  EXPECT_EQ(memory_from_meminfo("MemFree: 1 kB\nMemTotal: 2048 kB\n"), 2048.0 * 1024);
  EXPECT_EQ(memory_from_meminfo("MemFree: 1 kB\n"), 0);
  EXPECT_EQ(memory_from_meminfo("MemTotal: lots\n"), 0);
}

}  // namespace
