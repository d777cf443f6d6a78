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
// used; a width below 2 gives ""). When the line does not fit, the bar
// shrinks to 15 or 10 cells where that shows the whole event; otherwise the
// event is cut, then dropped, then the bar shrinks to 5 cells, then goes;
// what is left is cut at the end. Columns are counted per UTF-8 character.
std::string format_status_line(const STATUS_VIEW& view, int width);

// The VM state in the line's words: VirtualBox's lower-cased names, the
// snapshot states as "snapshot", and "stopping" for every state after the
// guest is done (stopping, poweredoff, aborted, saved) while the program
// still tears the VM down. Other states stand as they are.
std::string shown_state(const std::string& state);

// An event in short human words, never protocol XML: kind is the channel or
// event slotrun logged ("control_request", "trickle_up", "upload", ...) and
// text what it carried. "" for an event that another one already tells
// (the announcement of a trickle whose file follows).
std::string event_words(const std::string& kind, const std::string& text);

// A finish status that is a VirtualBox result code (vmcarrier passes those on
// as negative decimal numbers) in VirtualBox's own form, "0x80bb0004
// VBOX_E_FILE_ERROR" (the hexadecimal alone when the name is not known);
// "" for any other status.
std::string virtualbox_code_text(long long status);

// The event text made safe for one terminal line: control characters
// (line ends, tabs, escapes, DEL) become spaces, runs of spaces one space,
// and the ends are trimmed.
std::string terminal_safe(const std::string& text);

// Bytes to write to replace the line on screen: carriage return, the line,
// and "erase to end of line".
std::string redraw_text(const std::string& line);

#endif
