// The cost of an end-to-end scenario: about the seconds it takes on two
// cores, declared beside the scenario, so that ctest starts the longest
// first on a tree without timing data of its own (once it has measured
// times, ctest orders by those). The build asks each test program for its
// costs; a scenario that declares none costs VMC_E2E_COST
// (tests/e2e/CMakeLists.txt).
//
// A test declares its cost on the line above it:
//
//   E2E_COST(Endings, QuitAndAbortAreNamed, 53);
//   TEST(Endings, QuitAndAbortAreNamed) {
//
// (the build fails when an E2E_COST names no test, so a rename can't leave
// one behind). A table of cases gives a case its `cost` field and names
// its cases with e2e_case_name, which reads it:
//
//   INSTANTIATE_TEST_SUITE_P(Runs, GuestFlood, ::testing::ValuesIn(cases()),
//                            e2e_case_name<FLOOD_CASE>);
#ifndef VMC_TESTS_E2E_COST_H
#define VMC_TESTS_E2E_COST_H

#include <string>

#include "gtest/gtest.h"

// Records the cost of suite.test; returns seconds.
int e2e_cost(const char* suite, const char* test, int seconds);
// Records the cost of the cases named case_name (0: none declared).
void e2e_case_cost(const std::string& case_name, int seconds);

#define E2E_COST(suite, test, seconds) \
  [[maybe_unused]] static const int e2e_cost_##suite##_##test = e2e_cost(#suite, #test, seconds)

template <class CASE>
std::string e2e_case_name(const ::testing::TestParamInfo<CASE>& info) {
  std::string name(info.param.name);
  e2e_case_cost(name, info.param.cost);
  return name;
}

#endif
