#include "vm/vm_state.h"

#include <gtest/gtest.h>

#include "vm/vbox/vm_test_support.h"

namespace {

TEST(VmState, WhatTheVmWentThroughSinceItsStart) {
  const VM_CONDITION off = VM_CONDITION::off, running = VM_CONDITION::running,
                     crashed = VM_CONDITION::crashed, paused = VM_CONDITION::paused;
  // States are written as condition, ran_since_start, crashed_since_start; an empty {} is off with
  // both flags false.
  struct {
    const char* name;
    VM_STATE now;
    VM_CONDITION found;
    bool passed_running;
    VM_STATE next;
  } cases[] = {
      {"comes up", {}, running, false, {running, true, false}},
      {"ran and went off between two polls", {}, off, true, {off, true, false}},
      {"never ran", {}, off, false, {off, false, false}},
      {"crashes", {running, true, false}, crashed, false, {crashed, true, true}},
      // Powering a crashed VM off does not make its end a normal one.
      {"crashed, then off", {crashed, true, true}, off, false, {off, true, true}},
      {"paused", {running, true, false}, paused, false, {paused, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_vm_state(c.now, c.found, c.passed_running), c.next);
  }
  // A start after a VM that an earlier run left aborted: off until the polls
  // find it, and its log showing it running is no crash.
  VM_STATE started = started_vm_state({crashed, true, true});
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(started, (VM_STATE{off, false, false}));
  // passed_running sets only ran_since_start, so {off, false, false} becomes {off, true, false}.
  EXPECT_EQ(next_vm_state(started, started.condition, true), (VM_STATE{off, true, false}));
}

TEST(VmState, OnlineConditions) {
  // The list is written out by hand: a new condition goes untested until it is added here.
  for (VM_CONDITION c : {VM_CONDITION::off, VM_CONDITION::starting, VM_CONDITION::running, VM_CONDITION::paused,
                         VM_CONDITION::saving, VM_CONDITION::restoring, VM_CONDITION::crashed}) {
    VM_STATE s;
    s.condition = c;
    EXPECT_EQ(s.online(), c != VM_CONDITION::off && c != VM_CONDITION::crashed) << vm_condition_name(c);
    EXPECT_EQ(s.starting(), c == VM_CONDITION::starting) << vm_condition_name(c);
  }
}

// The state follows every writer: poll, pause, resume. Asking the log
// what it says changes nothing; the poll that reads it marks the run.
using VmStateWriters = VM_TEST;

TEST_F(VmStateWriters, FollowEveryWriter) {
  slot.write(vm_log_file(), "00:00:00.1 Console: Machine state changed to 'Saving'\n");
  ASSERT_EQ(vm.poll(false), 0);
  EXPECT_EQ(vm.state(), (VM_STATE{VM_CONDITION::saving, false, false}));
  std::ofstream(vm_log_file(), std::ios::app) << "00:00:00.2 Console: Machine state changed to 'Running'\n"
                                                 "00:00:00.3 Console: Machine state changed to 'Paused'\n";
  bool passed_running = false;
  EXPECT_EQ(vm.read_vm_log_state(passed_running), "paused");
  EXPECT_TRUE(passed_running);
  EXPECT_FALSE(vm.ran_since_start());  // only asked
  std::ofstream(vm_log_file(), std::ios::app) << "00:00:00.4 Console: Machine state changed to 'Running'\n";
  ASSERT_EQ(vm.poll(false), 0);
  EXPECT_EQ(vm.state(), (VM_STATE{VM_CONDITION::running, true, false}));
  ASSERT_EQ(vm.pause(), 0);
  EXPECT_EQ(vm.state().condition, VM_CONDITION::paused);
  ASSERT_EQ(vm.resume(), 0);
  EXPECT_EQ(vm.state().condition, VM_CONDITION::running);
  std::ofstream(vm_log_file(), std::ios::app) << "00:00:00.5 Console: Machine state changed to 'Aborted'\n";
  ASSERT_EQ(vm.poll(false), 0);
  EXPECT_EQ(vm.state(), (VM_STATE{VM_CONDITION::crashed, true, true}));
  EXPECT_TRUE(vm.state().crashed());
  EXPECT_FALSE(vm.state().online());
}

// A log that showed the VM running and then off, read by one poll: it ran.
TEST_F(VmStateWriters, APollOfALogThatRanAndWentOffMarksTheRun) {
  slot.write(vm_log_file(), "00:00:00.1 Console: Machine state changed to 'Running'\n"
                            "00:00:00.2 Console: Machine state changed to 'PoweredOff'\n");
  ASSERT_EQ(vm.poll(false), 0);
  EXPECT_EQ(vm.state(), (VM_STATE{VM_CONDITION::off, true, false}));
}

}  // namespace
