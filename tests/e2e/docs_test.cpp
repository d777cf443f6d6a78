// The docs against the code: every VirtualBox command whose failure vmcarrier
// reports as "Error in ITEM for VM" has its entry, keyed by ITEM, in
// docs/troubleshooting.md.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The arguments of the call whose "(" is at open, split at top-level commas.
std::vector<std::string> call_arguments(const std::string& text, size_t open) {
  std::vector<std::string> args(1);
  int depth = 0;
  bool quoted = false;
  for (size_t i = open + 1; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '\\') {
        args.back() += c;
        c = text[++i];
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth-- == 0) break;
    } else if (c == ',' && depth == 0) {
      args.emplace_back();
      continue;
    }
    args.back() += c;
  }
  return args;
}

std::vector<std::string> literals(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = text.find('"', at)) != std::string::npos) {
    size_t end = text.find('"', at + 1);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return out;
}

bool is_false(std::string s) {
  s.erase(0, s.find_first_not_of(" \n\t"));
  return s.rfind("false", 0) == 0;
}

// Items given as literals to vbm_popen with its error report on, and to the
// creation plan's steps unless they are marked as not stopping (which do not
// report).
std::set<std::string> reported_items(const std::string& source) {
  std::set<std::string> items;
  for (const char* call : {"vbm_popen(", "p.run("}) {
    const bool step = std::string(call) == "p.run(";
    for (size_t at = source.find(call); at != std::string::npos; at = source.find(call, at + 1)) {
      std::vector<std::string> args = call_arguments(source, at + strlen(call) - 1);
      const size_t item = step ? 1 : 2;
      if (args.size() <= item) continue;
      if (!step && (args.size() < 4 || is_false(args[3]))) continue;
      if (step && args.size() > 2 && is_false(args[2])) continue;
      for (const std::string& l : literals(args[item])) items.insert(l);
    }
  }
  return items;
}

TEST(Docs, TroubleshootingHasEveryReportedCommand) {
  const std::string root = VMC_SOURCE_DIR;
  const std::string doc = read_file(root + "/docs/troubleshooting.md");
  ASSERT_FALSE(doc.empty());
  std::set<std::string> items;
  for (const char* dir : {"vm", "vm/vbox", "supervisor"}) {
    DIR* d = opendir((root + "/" + dir).c_str());
    ASSERT_NE(d, nullptr) << dir;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".cpp") != 0) continue;
      if (name.find("_test.cpp") != std::string::npos) continue;
      for (const std::string& i : reported_items(read_file(root + "/" + dir + "/" + name))) items.insert(i);
    }
    closedir(d);
  }
  // A handful at least, or the search itself is broken.
  EXPECT_GT(items.size(), 20u);
  for (const std::string& item : items) {
    EXPECT_NE(doc.find("`" + item + "`"), std::string::npos) << "no entry for \"Error in " << item << " for VM\"";
  }
}

}  // namespace

namespace {

// Every code vmcarrier's own log lines end with has its row; each cause of
// -182 has a line of its own; a run that leaves no end file is explained.
TEST(Docs, CodesAndEndsAreExplained) {
  std::string trouble = read_file(std::string(VMC_SOURCE_DIR) + "/docs/troubleshooting.md");
  for (const char* row : {"| -103 | `write() failed` |", "| -105 | `fwrite() failed` |", "| -108 | `fopen() failed` |"})
    EXPECT_NE(trouble.find(row), std::string::npos) << row;
  size_t causes = trouble.find("-182 after `startvm` has these causes");
  ASSERT_NE(causes, std::string::npos);
  size_t end = trouble.find("\n\n", trouble.find("\n- ", causes));
  int items = 0;
  for (size_t at = trouble.find("\n- ", causes); at < end; at = trouble.find("\n- ", at + 1)) ++items;
  EXPECT_GE(items, 3);
  std::string endings = read_file(std::string(VMC_SOURCE_DIR) + "/docs/endings.md");
  EXPECT_NE(endings.find("An exit with 0 that leaves neither \"quirn_finish_called\" nor"), std::string::npos);
}

// The stand-in says what it does not do as VirtualBox would, and how to aim
// a fault rule at one command.
TEST(Docs, TheStandInTellsItsLimits) {
  std::string readme = read_file(std::string(VMC_SOURCE_DIR) + "/sim/vbox/README.md");
  EXPECT_NE(readme.find("but at most 5 seconds of it per step"), std::string::npos);
  EXPECT_NE(readme.find("### Picking N for \"from N\""), std::string::npos);
  std::string cap = read_file(std::string(VMC_SOURCE_DIR) + "/sim/vbox/vm_process.cpp");
  EXPECT_NE(cap.find("std::min(seconds / scale, 5.0)"), std::string::npos) << "the documented cap changed";
}

}  // namespace
