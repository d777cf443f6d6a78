// What the checker needs to know of the machine it runs on: the processor's
// feature flags and the memory size, read from /proc. The parsers take the
// files' text so that any host can be described.
#ifndef VMC_SUPERVISOR_CHECK_HOST_FACTS_H
#define VMC_SUPERVISOR_CHECK_HOST_FACTS_H

#include <string>

struct HOST_FACTS {
  std::string cpu_flags;      // blank-separated, as in /proc/cpuinfo
  double memory_bytes = 0;    // 0: unknown
};

// True when the blank-separated flags hold flag as a whole word.
bool has_cpu_flag(const std::string& flags, const char* flag);

// The "flags" line of the first processor in /proc/cpuinfo text; empty when
// there is none.
std::string cpu_flags_from_cpuinfo(const std::string& cpuinfo);
// MemTotal of /proc/meminfo text in bytes; 0 when absent.
double memory_from_meminfo(const std::string& meminfo);

// This machine's facts; what can't be read stays empty or 0.
HOST_FACTS read_host_facts();

#endif
