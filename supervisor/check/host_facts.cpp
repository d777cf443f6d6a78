/*
 * Takes the processor flags and the memory size out of the text of two /proc files.
 * read_host_facts reads each file whole and hands the text to a parser that touches no file
 * itself. Anything missing or unreadable comes out as an empty string or 0, so callers must treat
 * these as unknown.
 */
#include "supervisor/check/host_facts.h"

#include <cstdlib>
#include <cstring>

#include <cstdio>

bool has_cpu_flag(const std::string& flags, const char* flag) {
  const size_t n = strlen(flag);
  // An empty flag would be found everywhere without moving the search on, so it is turned away
  // first.
  if (n == 0) return false;
  size_t at = 0;
  while ((at = flags.find(flag, at)) != std::string::npos) {
    bool starts = at == 0 || isspace(static_cast<unsigned char>(flags[at - 1]));
    bool ends = at + n == flags.size() || isspace(static_cast<unsigned char>(flags[at + n]));
    if (starts && ends) return true;
    at += n;
  }
  return false;
}

std::string cpu_flags_from_cpuinfo(const std::string& cpuinfo) {
  size_t at = 0;
  while (at < cpuinfo.size()) {
    size_t end = cpuinfo.find('\n', at);
    if (end == std::string::npos) end = cpuinfo.size();
    std::string line = cpuinfo.substr(at, end - at);
    at = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    while (!key.empty() && isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    // The whole key must match, so a line "vmx flags" is passed over.
    if (key != "flags") continue;
    size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? "" : line.substr(start);
  }
  return "";
}

double memory_from_meminfo(const std::string& meminfo) {
  size_t at = meminfo.rfind("MemTotal:", 0) == 0 ? 0 : meminfo.find("\nMemTotal:");
  if (at == std::string::npos) return 0;
  // The search found the line break before the name; a match at the start of the text has none to
  // step over.
  if (meminfo[at] == '\n') at++;
  const char* p = meminfo.c_str() + at + strlen("MemTotal:");
  char* end = nullptr;
  double kb = strtod(p, &end);
  if (end == p || kb <= 0) return 0;
  return kb * 1024;
}

namespace {

// /proc files report a size of 0, so they are read to their end.
std::string read_proc_file(const char* path, size_t limit) {
  std::string text;
  FILE* f = fopen(path, "re");
  if (!f) return text;
  char buf[8192];
  size_t n;
  while (text.size() < limit && (n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

}  // namespace

HOST_FACTS read_host_facts() {
  HOST_FACTS facts;
  // The limit is tested before each read, so the text may pass it by less than one buffer.
  facts.cpu_flags = cpu_flags_from_cpuinfo(read_proc_file("/proc/cpuinfo", 1 << 22));
  facts.memory_bytes = memory_from_meminfo(read_proc_file("/proc/meminfo", 1 << 16));
  return facts;
}
