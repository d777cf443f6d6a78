/*
 * Decides whether a command invocation meets an injected fault, matching its joined arguments
 * against the rules and counting the matches in a file that outlives the process. One call takes
 * the lock, reads the counts, raises the count of each matching rule, picks the first rule whose
 * count qualifies and writes the counts back before it lets go of the lock. Faults of VMs are
 * chosen by name alone and involve no count.
 */
#include "sim/vbox/fault_rules.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>

#include "sim/vbox/record_text.h"

namespace vboxsim {

bool glob_match(const std::string& p, const std::string& t) {
  size_t pi = 0, ti = 0, star = std::string::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi, ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      // The latest star first stands for nothing; on a later mismatch it takes one more character
      // and matching resumes just after it. Earlier stars need no second look.
      star = pi++;
      mark = ti;
    } else if (star != std::string::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

const FaultRule* fire_fault(const std::string& home, const std::vector<FaultRule>& rules,
                            const std::vector<std::string>& args) {
  if (rules.empty() || args.empty()) return nullptr;
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  std::vector<size_t> matching;
  for (size_t i = 0; i < rules.size(); ++i) {
    const auto& f = rules[i];
    if ((f.subcommand == "*" || f.subcommand == args[0]) && glob_match(f.pattern, joined)) matching.push_back(i);
  }
  if (matching.empty()) return nullptr;

  // Counts persist across invocations; the key includes the rule text so an
  // edited settings file starts counting afresh.
  std::string path = home + "/vboxsim-faults.count";
  std::string lock = home + "/vboxsim-faults.lock";  // the count file itself is replaced
  int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  std::string text;
  read_text_file(path, text);
  std::map<std::string, int> counts;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto r = parse_record(line);
    if (r.size() == 2) counts[r[0]] = atoi(r[1].c_str());
  }
  const FaultRule* fired = nullptr;
  for (size_t i : matching) {
    const auto& f = rules[i];
    // The index keeps the counts of two identical rules apart, and it also means that moving a
    // rule restarts its count.
    std::string key = std::to_string(i) + " " + f.subcommand + " " + f.pattern + " " + f.action + " " + f.text;
    // Counting goes on after a rule has fired, so later rules keep their own numbering.
    int n = ++counts[key];
    bool hit = f.from ? n >= f.from : f.occurrences.empty();
    for (int o : f.occurrences) hit = hit || o == n;
    if (hit && !fired) fired = &f;
  }
  std::string out;
  for (const auto& [k, n] : counts) out += format_record({k, std::to_string(n)}) + "\n";
  write_file_atomic(path, out);
  // Closing the descriptor releases the flock, so this has to come after the write.
  close(fd);
  return fired;
}

std::vector<VmFault> vm_faults_for(const std::vector<VmFault>& faults, const std::string& vm_name) {
  std::vector<VmFault> out;
  for (const auto& f : faults)
    if (glob_match(f.vm_pattern, vm_name)) out.push_back(f);
  return out;
}

}  // namespace vboxsim
