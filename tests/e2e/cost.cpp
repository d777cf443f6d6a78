#include "tests/e2e/cost.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

namespace {

std::map<std::string, int>& test_costs() {
  static std::map<std::string, int> costs;
  return costs;
}

// A case's name may come from more than one table; each declared cost of
// that name, so that two that differ are caught.
std::map<std::string, std::set<int>>& case_costs() {
  static std::map<std::string, std::set<int>> costs;
  return costs;
}

bool fail(const std::string& why) {
  std::fprintf(stderr, "E2E_COST: %s\n", why.c_str());
  return false;
}

// The cost of every test of the program, as lines that tests/e2e/costs.cmake
// reads ("Suite.Test" seconds). False, with the reason on stderr, when a
// declared cost names no test or a case's name has two costs.
bool write_costs(const ::testing::UnitTest& unit, const char* path) {
  bool ok = true;
  std::set<std::string> seen;
  std::ofstream out(path, std::ios::trunc);
  out << "# The end-to-end tests' declared costs, written by the test program.\n";
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite* suite = unit.GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); ++j) {
      const ::testing::TestInfo* t = suite->GetTestInfo(j);
      std::string full = std::string(t->test_suite_name()) + "." + t->name();
      int cost = 0;
      if (t->value_param() != nullptr) {
        std::string name = t->name();
        auto it = case_costs().find(name.substr(name.rfind('/') + 1));
        if (it != case_costs().end()) {
          if (it->second.size() > 1) ok = fail("cases named " + it->first + " have different costs; rename one");
          cost = *it->second.rbegin();
        }
      } else {
        auto it = test_costs().find(full);
        if (it != test_costs().end()) cost = it->second;
      }
      seen.insert(full);
      if (cost > 0) out << "vmc_e2e_cost([=[" << full << "]=] " << cost << ")\n";
    }
  }
  for (const auto& [name, cost] : test_costs()) {
    if (!seen.count(name)) ok = fail("the cost declared for " + name + " names no test of this program");
  }
  out.close();
  if (!out) ok = fail(std::string("cannot write ") + path);
  return ok;
}

// Asked for the costs (VMC_E2E_COSTS names the file to write), the program
// writes them as it starts and ends there, before it runs any test.
class COST_WRITER : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest& unit) override {
    const char* path = std::getenv("VMC_E2E_COSTS");
    if (path != nullptr) std::exit(write_costs(unit, path) ? 0 : 1);
  }
};

[[maybe_unused]] const bool installed = (::testing::UnitTest::GetInstance()->listeners().Append(new COST_WRITER), true);

}  // namespace

int e2e_cost(const char* suite, const char* test, int seconds) {
  test_costs()[std::string(suite) + "." + test] = seconds;
  return seconds;
}

void e2e_case_cost(const std::string& case_name, int seconds) {
  if (seconds > 0) case_costs()[case_name].insert(seconds);
}
