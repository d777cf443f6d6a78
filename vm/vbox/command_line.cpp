/*
 * Builds the shown line and the argument vector side by side: text_ receives the quoted form,
 * while current_ gathers the raw argument until a blank outside quotes moves it to args_. The
 * quote and word state lasts across calls, so a group opened in one lit may be closed in a later
 * one.
 */
#include "vm/vbox/command_line.h"

#include <cstring>

VBOX_COMMAND& VBOX_COMMAND::lit(const char* text) {
  text_ += text;
  for (const char* p = text; *p; ++p) {
    if (*p == '"') {
      in_quotes_ = !in_quotes_;
      // An opening quote already counts as a word, so "" yields an empty argument.
      in_word_ = true;
    } else if (*p == ' ' && !in_quotes_) {
      // Without this check, repeated blanks would add empty arguments.
      if (in_word_) args_.push_back(current_);
      current_.clear();
      in_word_ = false;
    } else {
      current_ += *p;
      in_word_ = true;
    }
  }
  return *this;
}

VBOX_COMMAND& VBOX_COMMAND::val(const std::string& value) {
  text_ += shell_quote_value(value, in_quotes_);
  current_ += value;
  // Set even for an empty value, which must still become an argument.
  in_word_ = true;
  return *this;
}

VBOX_COMMAND& VBOX_COMMAND::val(int value) { return val(std::to_string(value)); }

void VBOX_COMMAND::add_prefix() {
  text_.insert(0, "VBoxManage -q ");
  args_.insert(args_.begin(), {"VBoxManage", "-q"});
}

std::vector<std::string> VBOX_COMMAND::argv() const {
  std::vector<std::string> all = args_;
  if (in_word_) all.push_back(current_);
  return all;
}

std::string shell_quote_value(const std::string& value, bool inside_double_quotes) {
  std::string out;
  if (inside_double_quotes) {
    for (char c : value) {
      if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
      out += c;
    }
    return out;
  }
  bool plain = !value.empty();
  for (unsigned char c : value) {
    if (!(isalnum(c) || strchr("%+,-./:=@_^", c) != nullptr)) plain = false;
  }
  if (plain) return value;
  out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}
