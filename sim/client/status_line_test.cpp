#include "sim/client/status_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

TEST(ClockText, HoursMinutesSeconds) {
  struct Case { double seconds; const char* text; };
  for (const Case& c : std::vector<Case>{{0, "0:00:00"}, {59.9, "0:00:59"}, {83, "0:01:23"},
                                         {3600, "1:00:00"}, {360000, "100:00:00"},
                                         {-1, "-:--:--"}, {NAN, "-:--:--"}, {INFINITY, "-:--:--"}}) {
    EXPECT_EQ(clock_text(c.seconds), c.text) << c.seconds;
  }
}

TEST(ProgressBar, CellsRoundDownAndClamp) {
  struct Case { double fraction; int cells; const char* bar; };
  for (const Case& c : std::vector<Case>{{0, 10, "[----------]"}, {0.25, 4, "[#---]"},
                                         {0.99, 10, "[#########-]"}, {1, 10, "[##########]"},
                                         {1.5, 4, "[####]"}, {-1, 4, "[????]"},
                                         {NAN, 3, "[???]"}, {0.5, 0, "[]"}}) {
    EXPECT_EQ(progress_bar(c.fraction, c.cells), c.bar) << c.fraction << " " << c.cells;
  }
}

TEST(TerminalSafe, ControlsBecomeSpacesAndStrayBytesQuestionMarks) {
  struct Case { const char* in; const char* out; };
  for (const Case& c : std::vector<Case>{
           {"plain text", "plain text"},
           {"a\tb\r\nc", "a b c"},
           {"\x1b[2J\x1b[31mred", "[2J [31mred"},
           {"  many   spaces \n", "many spaces"},
           {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
           {"\xc2\x9b" "31m", "??31m"},      // C1 control written as UTF-8
           {"\x9b" "31m", "?31m"},           // the same as one raw byte
           {"\xff\xe2\x82", "???"},           // no character, or one cut short
           {"del\x7f" "x", "del x"},
       }) {
    EXPECT_EQ(terminal_safe(c.in), c.out) << c.in;
  }
}

TEST(StatusLine, FitsTheTerminalGivingWayInOrder) {
  STATUS_VIEW run{"running", 83, 70, 0.5, "trickle up"};
  STATUS_VIEW fresh{"starting", 0, -1, -1, ""};
  STATUS_VIEW snap{"livesnapshotting", 3600, 1800, 1, "checkpoint"};
  STATUS_VIEW hostile{"running", 1, 1, 0.1, "caf\xc3\xa9\x1b[2J\nnext"};
  struct Case { const STATUS_VIEW* view; int width; const char* line; };
  const std::vector<Case> cases = {
      {&run, 80, "running    0:01:23  cpu 0:01:10  [##########----------]  50.0%  trickle up"},
      {&run, 70, "running    0:01:23  cpu 0:01:10  [##########----------]  50.0%  trick"},
      // Room for the separator and one column of event, no more.
      {&run, 66, "running    0:01:23  cpu 0:01:10  [##########----------]  50.0%  t"},
      {&run, 65, "running    0:01:23  cpu 0:01:10  [##########----------]  50.0%"},
      {&run, 63, "running    0:01:23  cpu 0:01:10  [##########----------]  50.0%"},
      {&run, 62, "running    0:01:23  cpu 0:01:10  [#######--------]  50.0%"},
      {&run, 53, "running    0:01:23  cpu 0:01:10  [#####-----]  50.0%"},
      {&run, 48, "running    0:01:23  cpu 0:01:10  [##---]  50.0%"},
      {&run, 47, "running    0:01:23  cpu 0:01:10   50.0%"},
      {&run, 20, "running    0:01:23 "},
      {&run, 2, "r"},
      {&run, 1, ""},
      {&run, 0, ""},
      {&fresh, 80, "starting   0:00:00  cpu -:--:--  [????????????????????]     ?%"},
      {&snap, 81, "livesnapshotting 1:00:00  cpu 0:30:00  [####################] 100.0%  checkpoint"},
      {&hostile, 73, "running    0:00:01  cpu 0:00:01  [##------------------]  10.0%  caf\xc3\xa9 [2J"},
  };
  for (const Case& c : cases) {
    std::string line = format_status_line(*c.view, c.width);
    EXPECT_EQ(line, c.line) << "width " << c.width;
  }
}

TEST(StatusLine, RedrawReturnsToColumnOneAndErasesTheRest) {
  EXPECT_EQ(redraw_text("abc"), "\rabc\033[K");
}

}  // namespace
