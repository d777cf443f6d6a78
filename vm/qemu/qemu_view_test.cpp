/*
 * Tests how run statuses and events become one VM condition. The event table plays sequences into
 * a view that is already running and can finish them with the end of the process. Separate tests
 * cover the shutdown's reason, events that come after the end, and a panic learned only from a
 * status.
 */
#include "vm/qemu/qemu_view.h"

#include <gtest/gtest.h>

namespace {

// QEMU 7.2's events as it sends them, taken in by the QMP reader's rules.
QMP_EVENT event(QMP_EVENT_KIND kind, bool guest = false, const char* reason = "") {
  QMP_EVENT e;
  e.kind = kind;
  e.guest = guest;
  e.reason = reason;
  return e;
}

const QMP_EVENT kStop = event(QMP_EVENT_KIND::STOP);
const QMP_EVENT kResume = event(QMP_EVENT_KIND::RESUME);
const QMP_EVENT kPanic = event(QMP_EVENT_KIND::GUEST_PANICKED);
const QMP_EVENT kGuestShutdown = event(QMP_EVENT_KIND::SHUTDOWN, true, "guest-shutdown");
const QMP_EVENT kQuit = event(QMP_EVENT_KIND::SHUTDOWN, false, "host-qmp-quit");

// Goes through apply_run_status instead of setting fields, so that ran_since_start is set as in
// real use. That is why ran is true in each case below, even in the one without events.
QEMU_VIEW running() {
  QEMU_VIEW v;
  apply_run_status(v, "running");
  return v;
}

TEST(QemuView, RunStatusesAsConditions) {
  struct CASE {
    const char* status;
    VM_CONDITION c;
  } cases[] = {
      {"running", VM_CONDITION::running},      {"paused", VM_CONDITION::paused},
      {"suspended", VM_CONDITION::paused},     {"prelaunch", VM_CONDITION::starting},
      {"inmigrate", VM_CONDITION::restoring},  {"restore-vm", VM_CONDITION::restoring},
      {"save-vm", VM_CONDITION::saving},       {"finish-migrate", VM_CONDITION::saving},
      {"postmigrate", VM_CONDITION::saving},   {"guest-panicked", VM_CONDITION::crashed},
      {"internal-error", VM_CONDITION::crashed}, {"io-error", VM_CONDITION::crashed},
      {"shutdown", VM_CONDITION::off},         {"no-such-state", VM_CONDITION::off},
  };
  // "shutdown" and the unknown "no-such-state" both give off, the fallback when no name matches.
  for (const CASE& c : cases) EXPECT_EQ(condition_of_run_status(c.status), c.c) << c.status;
}

TEST(QemuView, EventsInTheirOrder) {
  // ours, the second of each pair, is what tells the first two cases apart: the same STOP gives
  // paused in both, but only the one nobody asked for sets status_wanted.
  struct CASE {
    const char* what;
    std::vector<std::pair<QMP_EVENT, bool>> events;  // with ours
    bool end;                                        // the process ends after them
    VM_CONDITION c;
    bool ran, crashed, status_wanted;
  } cases[] = {
      {"a stop of its own calls for a look", {{kStop, false}}, false, VM_CONDITION::paused, true, false, true},
      {"our stop needs none", {{kStop, true}}, false, VM_CONDITION::paused, true, false, false},
      {"a checkpoint's stop and cont", {{kStop, true}, {kResume, true}}, false, VM_CONDITION::running, true, false,
       false},
      {"a resume answers the look", {{kStop, false}, {kResume, false}}, false, VM_CONDITION::running, true, false,
       false},
      // -action panic=pause: the panic, then the stop that it made.
      {"a panic stays a crash", {{kPanic, false}, {kStop, false}}, false, VM_CONDITION::crashed, true, true, false},
      {"the guest's shutdown, then the end", {{kGuestShutdown, false}}, true, VM_CONDITION::off, true, false, false},
      {"a quit, then the end", {{kQuit, true}}, true, VM_CONDITION::off, true, false, false},
      {"a panic, a quit and the end", {{kPanic, false}, {kQuit, true}}, true, VM_CONDITION::crashed, true, true,
       false},
      {"killed: an end without a shutdown", {}, true, VM_CONDITION::crashed, true, true, false},
  };
  for (const CASE& c : cases) {
    // Each case gets a fresh view, as the crashed_since_start of one would spoil the next.
    QEMU_VIEW v = running();
    for (const auto& [e, ours] : c.events) apply_qmp_event(v, e, ours);
    // The end decides between off and crashed by what came before: a SHUTDOWN without a panic
    // gives off, while no event at all gives crashed.
    if (c.end) apply_process_end(v);
    EXPECT_EQ(v.state.condition, c.c) << c.what;
    EXPECT_EQ(v.state.ran_since_start, c.ran) << c.what;
    EXPECT_EQ(v.state.crashed_since_start, c.crashed) << c.what;
    EXPECT_EQ(v.status_wanted, c.status_wanted) << c.what;
  }
}

TEST(QemuView, TheShutdownsReasonIsKept) {
  QEMU_VIEW v = running();
  // The event alone takes the VM offline, before the process has ended.
  apply_qmp_event(v, kGuestShutdown, false);
  EXPECT_TRUE(v.shutdown_seen);
  EXPECT_TRUE(v.guest_shutdown);
  EXPECT_EQ(v.shutdown_reason, "guest-shutdown");
  EXPECT_FALSE(v.state.online());
  // Once the process has ended, a late event changes nothing.
  apply_process_end(v);
  // A RESUME would otherwise make the condition running again.
  apply_qmp_event(v, kResume, false);
  EXPECT_EQ(v.state.condition, VM_CONDITION::off);
}

TEST(QemuView, ALookAtAPanickedGuestIsACrash) {
  QEMU_VIEW v = running();
  // The STOP alone gives only paused. The status that it asks for turns that into a crash, without
  // a GUEST_PANICKED event ever having come.
  apply_qmp_event(v, kStop, false);
  ASSERT_TRUE(v.status_wanted);
  apply_run_status(v, "guest-panicked");
  EXPECT_FALSE(v.status_wanted);
  EXPECT_TRUE(v.panicked);
  EXPECT_TRUE(v.state.crashed_since_start);
}

}  // namespace
