/*
 * Checks the status line's text functions against tables of input and expected text. The layout
 * test walks one view through falling widths, so its rows sit on the exact columns where
 * format_status_line changes its choice; changing the padding, the separators or the bar sizes
 * moves those widths. The other tests cover the helpers on their own, with unknown, extreme and
 * malformed input. EXPECT_EQ does not stop a loop, so one run shows all failing rows.
 */
#include "sim/client/status_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

TEST(ClockText, HoursMinutesSeconds) {
  struct Case { double seconds; const char* text; };
  // 59.9 shows that seconds are cut and not rounded, and 360000 that hours may take more than two
  // digits. NaN fails the >= 0 test, while infinity passes it and is stopped by the upper limit.
  for (const Case& c : std::vector<Case>{{0, "0:00:00"}, {59.9, "0:00:59"}, {83, "0:01:23"},
                                         {3600, "1:00:00"}, {360000, "100:00:00"},
                                         {-1, "-:--:--"}, {NAN, "-:--:--"}, {INFINITY, "-:--:--"}}) {
    EXPECT_EQ(clock_text(c.seconds), c.text) << c.seconds;
  }
}

TEST(ProgressBar, CellsRoundDownAndClamp) {
  struct Case { double fraction; int cells; const char* bar; };
  // 0.99 of 10 cells is 9.9 and must show 9, so that a bar does not look full too early. Zero
  // cells still give both brackets.
  for (const Case& c : std::vector<Case>{{0, 10, "[----------]"}, {0.25, 4, "[#---]"},
                                         {0.99, 10, "[#########-]"}, {1, 10, "[##########]"},
                                         {1.5, 4, "[####]"}, {-1, 4, "[????]"},
                                         {NAN, 3, "[???]"}, {0.5, 0, "[]"}}) {
    EXPECT_EQ(progress_bar(c.fraction, c.cells), c.bar) << c.fraction << " " << c.cells;
  }
}

TEST(TerminalSafe, ControlsBecomeSpacesAndStrayBytesQuestionMarks) {
  struct Case { const char* in; const char* out; };
  // The literals with \x9b are split because a hex escape takes all hex digits that follow, and
  // "31" would become part of it. Replacement goes byte by byte: the two bytes of c2 9b give two
  // question marks, and ff followed by a cut-off e2 82 gives three. An escape at the very start
  // leaves no space, as leading spaces are dropped.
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
  // The event is 50 columns, so beside even 10 cells it needs 104. At the widths below it can only
  // be cut or dropped.
  STATUS_VIEW long_event{"running", 83, 70, 0.5, "upload done: a_result_file_with_a_long_name.tar.gz"};
  STATUS_VIEW fresh{"starting", 0, -1, -1, ""};
  // Sixteen columns of state, given without shown_state, push the rest six columns right. The
  // whole line is then 80 columns and needs a width of 81.
  STATUS_VIEW snap{"livesnapshotting", 3600, 1800, 1, "checkpoint"};
  // The event comes out as 13 columns though é takes two bytes. Counting bytes would fail the rows
  // at 73 and 68, which fit exactly.
  STATUS_VIEW hostile{"running", 1, 1, 0.1, "caf\xc3\xa9\x1b[2J\nnext"};
  struct Case { const STATUS_VIEW* view; int width; const char* line; };
  const std::vector<Case> cases = {
      {&run, 80, "running    0:01:23  cpu 0:01:10  [##########----------]  50.0%  trickle up"},
      // A narrower bar where that shows the whole event.
      {&run, 70, "running    0:01:23  cpu 0:01:10  [#######--------]  50.0%  trickle up"},
      {&run, 65, "running    0:01:23  cpu 0:01:10  [#####-----]  50.0%  trickle up"},
      {&long_event, 70, "running    0:01:23  cpu 0:01:10  [##########----------]  50.0%  uploa"},
      // Room for the separator and one column of event, no more.
      {&long_event, 66, "running    0:01:23  cpu 0:01:10  [##########----------]  50.0%  u"},
      {&long_event, 65, "running    0:01:23  cpu 0:01:10  [##########----------]  50.0%"},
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
      {&hostile, 73, "running    0:00:01  cpu 0:00:01  [#--------------]  10.0%  caf\xc3\xa9 [2J next"},
      {&hostile, 68, "running    0:00:01  cpu 0:00:01  [#---------]  10.0%  caf\xc3\xa9 [2J next"},
      {&hostile, 67, "running    0:00:01  cpu 0:00:01  [##------------------]  10.0%  ca"},
  };
  for (const Case& c : cases) {
    std::string line = format_status_line(*c.view, c.width);
    EXPECT_EQ(line, c.line) << "width " << c.width;
  }
}

// At 80 columns the whole of each event in words fits beside the line.
TEST(StatusLine, EventsInWordsFitAt80Columns) {
  STATUS_VIEW v{"snapshot", 3599, 3000, 0.5, "upload done: result.dat"};
  EXPECT_EQ(format_status_line(v, 80),
            "snapshot   0:59:59  cpu 0:50:00  [#####-----]  50.0%  upload done: result.dat");
}

TEST(ShownState, SnapshotsShortAndTearDownStopping) {
  struct Case { const char* state; const char* shown; };
  // "saving" is still under way and so stands as it is, while "saved" counts as torn down. The
  // empty state must pass through unchanged.
  for (const Case& c : std::vector<Case>{{"running", "running"}, {"livesnapshotting", "snapshot"},
                                         {"onlinesnapshotting", "snapshot"}, {"snapshotting", "snapshot"},
                                         {"stopping", "stopping"}, {"poweredoff", "stopping"},
                                         {"aborted", "stopping"}, {"saved", "stopping"},
                                         {"saving", "saving"}, {"paused", "paused"}, {"ended", "ended"},
                                         {"", ""}}) {
    EXPECT_EQ(shown_state(c.state), c.shown) << c.state;
  }
}

TEST(EventWords, NoProtocolXmlReachesTheLine) {
  struct Case { const char* kind; const char* text; const char* words; };
  // The rows with "\n" need the trimming of line ends before the table lookup. The row with both
  // trickle_up tags matches no table entry and must be told as the upload request.
  for (const Case& c : std::vector<Case>{
           {"control_request", "<suspend/>", "suspend"},
           {"control_request", "<quit/>", "quit asked"},
           {"control_request", "<reread_app_info/>", "init data reread"},
           {"trickle_down", "<have_trickle_down/>", "trickle down"},
           {"trickle_down", "<upload_file_status/>", ""},
           {"trickle_up", "<have_new_trickle_up/>\n", ""},
           {"trickle_up", "<have_new_upload_file/>\n", "upload asked"},
           {"trickle_up", "<have_new_trickle_up/>\n<have_new_upload_file/>\n", "upload asked"},
           {"trickle_up file", "trickle_up_1.xml: <variety>x</variety>", "trickle sent"},
           {"upload", "result.dat <status>0</status>\n", "upload done: result.dat"},
           {"upload", "result.dat <status>-161</status>\n", "upload failed: result.dat (status -161)"},
           {"viewer_address", "<web_graphics_url>http://localhost:8080</web_graphics_url>",
            "web page http://localhost:8080"},
           {"viewer_address", "<remote_desktop_addr>localhost:5901</remote_desktop_addr>",
            "remote desktop localhost:5901"},
           {"network", "suspend-network", "network off"},
           {"checkpoint", "", "checkpoint"},
           {"checkpoint", "checkpoint 2", "checkpoint 2"},
           {"checkpoint failed", "", "checkpoint failed"},
           {"trickle failed", "trickle_up.xml missing: No such file", "trickle failed: trickle_up.xml missing: No such file"},
           {"start", "", "start"},
           {"start", "run 2", "start (run 2)"},
           {"end", "exit 0, finished", "end: exit 0, finished"},
           {"error", "trickle_up.xml missing: No such file", "trickle_up.xml missing: No such file"},
           {"trickle_up", "<something_new/>", "something new"},
       }) {
    EXPECT_EQ(event_words(c.kind, c.text), c.words) << c.kind << " " << c.text;
  }
}

TEST(VirtualboxCodeText, DecimalCodesInVirtualBoxsForm) {
  struct Case { long long status; const char* text; };
  // The first negative numbers are real codes, and -2147483648 is the lowest 32-bit value, shown
  // without a name. -182 and -148 are too close to zero to be result codes; -2147483649 no longer
  // fits 32 bits.
  for (const Case& c : std::vector<Case>{{-2135228412, "0x80bb0004 VBOX_E_FILE_ERROR"},
                                         {-2135228409, "0x80bb0007 VBOX_E_INVALID_OBJECT_STATE"},
                                         {-2147467259, "0x80004005 NS_ERROR_FAILURE"},
                                         {-2147483648LL, "0x80000000"},
                                         {-182, ""}, {-148, ""}, {0, ""}, {194, ""}, {-2147483649LL, ""}}) {
    EXPECT_EQ(virtualbox_code_text(c.status), c.text) << c.status;
  }
}

TEST(StatusLine, RedrawReturnsToColumnOneAndErasesTheRest) {
  // The erase comes after the text, so the tail of a longer earlier line goes away. With no line
  // end, the cursor stays on the same row for the next redraw.
  EXPECT_EQ(redraw_text("abc"), "\rabc\033[K");
}

}  // namespace
