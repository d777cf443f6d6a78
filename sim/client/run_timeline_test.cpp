/*
 * Drives a RUN_TIMELINE by hand, with invented times and message texts, and compares what it
 * derives with expected text. Each test starts from a fresh timeline, calls program_started()
 * first and then feeds status messages, controls, VM states and file events, mostly in time order.
 * The small text helpers flatten bands, marks and samples into one string, so that a single
 * comparison covers their order, times and wording. The tests together fix the rules that
 * slotrun's status line and drawing rely on: which source sets the state, what counts as a
 * checkpoint and how figures carry over a restart.
 */
#include "sim/client/run_timeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The three figures go out in %e form, so 0.5 is sent as 5.000000e-01 and the timeline's parser
// has to read exponents.
std::string status(double cpu, double checkpoint, double fraction) {
  char buf[256];
  snprintf(buf, sizeof buf,
           "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
           "<fraction_done>%e</fraction_done>\n",
           cpu, checkpoint, fraction);
  return buf;
}

// The separator is chosen by whether anything has been written yet, so no comma leads or trails.
// %g drops trailing zeros: 5 prints as "5" and 5.5 as "5.5".
std::string bands_text(const RUN_TIMELINE& tl) {
  std::string s;
  for (const STATE_BAND& b : tl.bands()) {
    char buf[128];
    snprintf(buf, sizeof buf, "%s%s %g-%g", s.empty() ? "" : ", ", b.state.c_str(), b.start, b.end);
    s += buf;
  }
  return s;
}

std::string marks_text(const RUN_TIMELINE& tl) {
  std::string s;
  for (const MARK& m : tl.marks()) {
    char buf[128];
    snprintf(buf, sizeof buf, "%s%g %s %s", s.empty() ? "" : ", ", m.t, mark_kind_name(m.kind), m.label.c_str());
    s += buf;
  }
  return s;
}

// What the client alone can tell, over a quit and a restart.
TEST(RunTimeline, StatesFromMessagesAndControls) {
  RUN_TIMELINE tl;
  tl.program_started(0);
  // The first status message of a run is what turns "starting" into "running", here at 1.
  tl.status_message(1, status(1, 0, 0.1));
  tl.status_message(2, status(2, 0, 0.2));
  tl.control_sent(3, "<suspend/>");
  // The checkpoint time rises from 0 to 2, which makes checkpoint 1. The message does not end the
  // suspension: the band lasts until the resume at 5.
  tl.status_message(4, status(2, 2, 0.2));
  tl.control_sent(5, "<resume/>");
  // A network change leaves a mark but does not split the running band, which goes on from 5 to 6.
  tl.network_changed(5.5, true);
  tl.control_sent(6, "<quit/>");
  tl.program_ended(7, MARK_KIND::temporary_exit, "temporary exit");
  tl.program_started(9);
  tl.status_message(10, status(2, 2, 0.3));  // the checkpoint a restart begins from
  tl.file_event(10.5, MARK_KIND::trickle_up, "trickle_up_1.xml");
  tl.status_message(11, status(3, 3, 0.4));
  tl.program_ended(12, MARK_KIND::end, "exit 0");
  EXPECT_EQ(bands_text(tl),
            "starting 0-1, running 1-3, suspended 3-5, running 5-6, quitting 6-7, ended 7-9, "
            "starting 9-10, running 10-12, ended 12-12");
  EXPECT_EQ(marks_text(tl),
            "0 start run 1, 3 suspend suspend, 4 checkpoint checkpoint 1, 5 resume resume, "
            "5.5 network network off, 6 quit quit, 7 temporary_exit temporary exit, 9 start run 2, "
            "10.5 trickle_up trickle_up_1.xml, 11 checkpoint checkpoint 2, 12 end exit 0");
  EXPECT_EQ(tl.end_time(), 12);
  std::string firsts;
  // The samples are those of 1, 2, 4, 10 and 11. The one at 4 repeats the figures of 2 and stays
  // as the last moment they held.
  for (const SAMPLE& x : tl.samples()) firsts += x.first ? "1" : "0";
  EXPECT_EQ(firsts, "10010");  // each run's first sample begins a line of its own
  EXPECT_EQ(tl.cpu(), 3);
  EXPECT_DOUBLE_EQ(tl.fraction(), 0.4);
}

// Once the VM log names a state it alone sets the state, until the next run.
TEST(RunTimeline, VmLogStatesOverrideWhatTheClientGuesses) {
  RUN_TIMELINE tl;
  tl.program_started(0);
  tl.vm_state(0, "PoweringOn");  // at the start's own moment: replaces "starting"
  tl.vm_state(1, "Running");
  tl.control_sent(2, "<suspend/>");
  // Neither the suspend at 2 nor this message touches the state, since the VM log has already
  // spoken. Running therefore lasts until the log says "Paused" at 2.2.
  tl.status_message(2.1, status(1, 0, 0.5));
  tl.vm_state(2.2, "Paused");
  tl.control_sent(3, "<quit/>");
  tl.vm_state(3.5, "Saving");
  tl.vm_state(4, "Saved");
  tl.program_ended(5, MARK_KIND::temporary_exit, "temporary exit");
  tl.program_started(6);
  // The new run has no VM state yet, so the client's own rule holds again and this message begins
  // "running" at 7.
  tl.status_message(7, status(1, 0, 0.5));
  tl.program_ended(8, MARK_KIND::end, "exit 0");
  EXPECT_EQ(bands_text(tl),
            "poweringon 0-1, running 1-2.2, paused 2.2-3.5, saving 3.5-4, saved 4-5, ended 5-6, "
            "starting 6-7, running 7-8, ended 8-8");
  EXPECT_EQ(tl.state(), "ended");
}

std::string samples_text(const RUN_TIMELINE& tl) {
  std::string s;
  for (const SAMPLE& x : tl.samples()) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s%g:%g/%g", s.empty() ? "" : " ", x.t, x.cpu, x.fraction);
    s += buf;
  }
  return s;
}

// A quit whose checkpoint the program wrote as it left, a restart that
// reports the restored CPU time and a fraction of 0 before it has read its
// progress, and a finish: no drop, the quit's checkpoint counted, 100 %.
TEST(RunTimeline, FiguresGoOnAcrossARestartAsTheClientKeepsThem) {
  RUN_TIMELINE tl;
  tl.program_started(0);
  tl.status_message(1, status(10, 0, 0.3));
  tl.status_message(2, status(20, 0, 0.7));
  tl.control_sent(3, "<quit/>");
  tl.program_ended(4, MARK_KIND::temporary_exit, "temporary exit");
  tl.program_started(6);
  tl.status_message(7, status(20, 20, 0));    // restored, progress not read yet
  tl.status_message(8, status(21, 20, 0.9));
  tl.program_ended(9, MARK_KIND::end, "exit 0", true);
  // The 0 reported at 7 is shown as the 0.7 known from before the restart. The sample at 9 comes
  // from the finish flag alone, which lifts the fraction to 1 and leaves the CPU time at 21.
  EXPECT_EQ(samples_text(tl), "1:10/0.3 2:20/0.7 7:20/0.7 8:21/0.9 9:21/1");
  // The checkpoint time 20 is new at 7 and counts once; the same 20 at 8 adds nothing.
  EXPECT_EQ(tl.checkpoints(), 1);
  EXPECT_NE(marks_text(tl).find("7 checkpoint checkpoint 1"), std::string::npos) << marks_text(tl);
  EXPECT_EQ(tl.fraction(), 1);
  EXPECT_EQ(tl.cpu(), 21);
}

// A run that starts from nothing still shows its 0, and one that ends
// without a finish file keeps its fraction.
TEST(RunTimeline, ZeroAtAFirstStartAndNoFinishStay) {
  RUN_TIMELINE tl;
  tl.program_started(0);
  // No earlier progress exists to fall back on, so this 0 is kept as a sample.
  tl.status_message(1, status(0, 0, 0));
  tl.status_message(2, status(1, 0, 0.4));
  tl.program_ended(3, MARK_KIND::end, "exit 194");
  EXPECT_EQ(samples_text(tl), "1:0/0 2:1/0.4");
  EXPECT_DOUBLE_EQ(tl.fraction(), 0.4);
  EXPECT_EQ(tl.checkpoints(), 0);
}

// An event with a time before the latest one known is recorded at that latest time. After touch(5)
// both the message of 3 and the control of 2 land on 5, and the running state between them has no
// length, so "suspended" takes its place.
TEST(RunTimeline, TimeNeverGoesBack) {
  RUN_TIMELINE tl;
  tl.program_started(0);
  tl.touch(5);
  tl.status_message(3, status(1, 0, 0.5));
  tl.control_sent(2, "<suspend/>");
  ASSERT_EQ(tl.samples().size(), 1u);
  EXPECT_EQ(tl.samples()[0].t, 5);
  EXPECT_EQ(tl.marks().back().t, 5);
  EXPECT_EQ(bands_text(tl), "starting 0-5, suspended 5-5");
}

TEST(RunTimeline, SamplesKeepChangesAndDropRepeats) {
  RUN_TIMELINE tl;
  tl.program_started(0);
  for (int t = 1; t <= 5; t++) tl.status_message(t, status(2, 0, 0.5));  // a long pause
  // A field that is missing keeps its last value: the CPU time moves to 3 and the fraction stays
  // 0.5.
  tl.status_message(6, "<current_cpu_time>3.000000e+00</current_cpu_time>\n");  // no fraction
  // Text that is not a number, and nan, are ignored, so no sample appears at 7.
  tl.status_message(7, "<current_cpu_time>junk</current_cpu_time>\n<fraction_done>nan</fraction_done>\n");
  tl.status_message(8, "<want_network>1</want_network>\n<fraction_done>7.500000e-01</fraction_done>\n");
  std::string s;
  for (const SAMPLE& x : tl.samples()) s += std::to_string(int(x.t)) + ":" + std::to_string(x.cpu) + "/" +
                                          std::to_string(x.fraction) + " ";
  // Of the five equal samples the first and the last remain, at 1 and 5. Both ends are needed to
  // draw the pause as a level line instead of a slope from 1 to 6.
  EXPECT_EQ(s, "1:2.000000/0.500000 5:2.000000/0.500000 6:3.000000/0.500000 8:3.000000/0.750000 ");
  EXPECT_EQ(tl.state(), "running");
}

TEST(RunTimeline, OtherControlsAreMarksOnly) {
  RUN_TIMELINE tl;
  tl.program_started(0);
  tl.status_message(0.5, status(0, 0, 0));
  tl.control_sent(1, "<reread_app_info/>");
  tl.control_sent(2, "<network_available/>");
  // This notice leaves neither a mark nor a band.
  tl.control_sent(3, "<upload_file_status/>");
  // Of the controls sent here, abort is the one that also changes the state.
  tl.control_sent(4, "<abort/>");
  EXPECT_EQ(marks_text(tl), "0 start run 1, 1 reread reread, 2 network network available, 4 abort abort");
  EXPECT_EQ(bands_text(tl), "starting 0-0.5, running 0.5-4, aborting 4-4");
}

}  // namespace
