// The JSON that QMP speaks: a value tree read from one message, and the
// quoting of texts for the messages sent. The reader takes any bytes: it
// never reads past its input, nests at most json_depth_limit deep, and
// keeps numbers both as a double and as their text (ids are compared as
// written). Strings come back as UTF-8 with their escapes resolved; a \u0000
// is kept as a zero byte.
#ifndef VMC_VM_QEMU_JSON_H
#define VMC_VM_QEMU_JSON_H

#include <string>
#include <vector>

const int json_depth_limit = 64;

struct JSON_MEMBER;

struct JSON_VALUE {
  enum KIND { NONE, NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT };
  KIND kind = NONE;  // NONE: absent (a missing member)
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's value, or a number as written
  std::vector<JSON_VALUE> items;                             // ARRAY
  std::vector<JSON_MEMBER> members;  // OBJECT, in order

  bool present() const { return kind != NONE; }
  // The member named key of an object (the first one); an absent value when
  // there is none or this is not an object.
  const JSON_VALUE& operator[](const char* key) const;
  bool is_string() const { return kind == STRING; }
  bool is_object() const { return kind == OBJECT; }
  // The text of a string, else fallback.
  const std::string& string_or(const std::string& fallback) const;
  bool bool_or(bool fallback) const { return kind == BOOLEAN ? boolean : fallback; }
  double number_or(double fallback) const { return kind == NUMBER ? number : fallback; }
};

struct JSON_MEMBER {
  std::string first;  // the name
  JSON_VALUE second;
};

// Parses text as one JSON value with only white space around it. 0 with value
// set, or -126 ("bad file format") with value cleared.
int parse_json(const std::string& text, JSON_VALUE& value);

// text as a JSON string, quotes included; control characters, quotes and
// backslashes escaped. Bytes at 0x80 and above pass as they are.
std::string json_quote(const std::string& text);

#endif
