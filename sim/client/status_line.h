// The live status line of slotrun on a terminal: VM state, elapsed time, CPU
// time, fraction done as a bar and the last event, on one line that never
// reaches the terminal's last column (writing there makes many terminals
// wrap). Text from the program is shown with its control characters
// replaced, so it cannot move the cursor or change the terminal. Formatting
// only; writing to the terminal is the caller's.
#ifndef VMC_SIM_CLIENT_STATUS_LINE_H
#define VMC_SIM_CLIENT_STATUS_LINE_H

#include <string>

struct STATUS_VIEW {
  std::string state;     // "starting", "running", a VirtualBox state, ...
  double elapsed = 0;    // seconds since the program first started
  double cpu = -1;       // CPU seconds the program reported; < 0 unknown
  double fraction = -1;  // fraction done, 0 to 1; < 0 unknown
  std::string event;     // the last event
};

// "H:MM:SS", hours as many digits as needed; "-:--:--" when negative or not
// a number.
std::string clock_text(double seconds);

// "[####------]" with cells cells between the brackets, the fraction clamped
// to 0..1 and rounded down to whole cells; all "?" when unknown (< 0).
std::string progress_bar(double fraction, int cells);

// One line for a terminal of width columns (at most width - 1 columns are
// used; a width below 2 gives ""). When the line does not fit, the event is
// cut first, then dropped, then the bar shrinks to 5 cells, then goes; what
// is left is cut at the end. Columns are counted per UTF-8 character.
std::string format_status_line(const STATUS_VIEW& view, int width);

// The event text made safe for one terminal line: control characters
// (line ends, tabs, escapes, DEL) become spaces, runs of spaces one space,
// and the ends are trimmed.
std::string terminal_safe(const std::string& text);

// Bytes to write to replace the line on screen: carriage return, the line,
// and "erase to end of line".
std::string redraw_text(const std::string& line);

#endif
