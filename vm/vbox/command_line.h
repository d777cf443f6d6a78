// A VBoxManage command line composed the way it is shown to people: literal
// option text, where blanks separate arguments and double quotes group them,
// with outside values spliced in. The same composition yields the argument
// vector that is executed, so a value reaches the tool as exactly the text it
// holds, whatever characters it contains, while the shown text quotes it so
// that a shell given the shown line would run the same command.
#ifndef VMC_VM_VBOX_COMMAND_LINE_H
#define VMC_VM_VBOX_COMMAND_LINE_H

#include <string>
#include <vector>

class VBOX_COMMAND {
 public:
  VBOX_COMMAND() = default;
  // Shorthand for VBOX_COMMAND().lit(text).
  explicit VBOX_COMMAND(const char* text) { lit(text); }

  // Literal text of the program's own: a blank outside double quotes ends an
  // argument, a double quote opens or closes a group ("" is an empty
  // argument). No other character is special.
  VBOX_COMMAND& lit(const char* text);
  // An outside value: appended to the current argument unchanged.
  VBOX_COMMAND& val(const std::string& value);
  VBOX_COMMAND& val(int value);

  // Puts "VBoxManage -q " in front.
  void add_prefix();

  // The command line as shown (trace, replay, error reports).
  const std::string& text() const { return text_; }
  // The arguments, the unfinished last one included.
  std::vector<std::string> argv() const;

 private:
  std::string text_;
  std::vector<std::string> args_;
  std::string current_;
  bool in_word_ = false;
  bool in_quotes_ = false;
};

// How a value is written into the shown line: inside double quotes, with a
// backslash before each of \ " $ and `; outside them, bare when it holds only
// characters without meaning to a shell, else single-quoted.
std::string shell_quote_value(const std::string& value, bool inside_double_quotes);

#endif
