// The pull reader with which every XML file of the program is read. It knows
// start, end and self-closing tags, text, comments, CDATA and one header tag,
// and offers typed reads of the form "if the current tag is this field, read
// its value and its end tag", which record parsers chain. It never reads or
// writes outside its fixed buffers, whatever the input. A 0 byte in the input
// ends it for good, as end of file does.
//
// A second family searches tags in text already in memory, and two functions
// copy an element's raw contents out of a file.
#ifndef VMC_LIB_XML_H
#define VMC_LIB_XML_H

#include <cstdint>
#include <cstdio>
#include <string>

// A character source (and sink, for record writers) bound to a FILE that the
// caller owns and closes.
struct TEXT_STREAM {
  FILE* file = nullptr;

  void attach_file(FILE* f) { file = f; }
  int read_char();            // 0-255, or EOF
  void unread_char(int c);    // one character of push-back
  char* read_line(char* buf, int len);  // fgets semantics
  int print(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

enum {
  XML_TAG_BUFFER = 4096,
  XML_TAG_TEXT_MAX = 4086,   // tag_text is cut to this after next_tag
  XML_VALUE_BUFFER = 256,    // content of the number and boolean reads
  XML_STRING_BUFFER = 262144 // content of read_string
};

struct XML_READER {
  char tag_text[XML_TAG_BUFFER];
  bool got_tag;
  TEXT_STREAM* stream;

  explicit XML_READER(TEXT_STREAM* s);

  // True when the first tag, after one optional "?xml" header, is root.
  bool open_document(const char* root);
  // Reads the next item into tag_text. Note the reversed sense: false when an
  // item was read, true at end of input or when an item overflowed.
  bool next_tag(char* attr_buf = nullptr, int attr_len = 0);
  bool tag_is(const char* text) const;

  // Each returns false at once when the current tag is not name. Otherwise it
  // consumes the content and end tag; true with the value stored, or false
  // with the value untouched when the content is malformed. read_bool,
  // read_text and read_string also accept the self-closing "name/" (true,
  // and the empty string). read_text takes at most len-1 characters.
  bool read_int(const char* name, int& value);
  bool read_double(const char* name, double& value);
  bool read_uint64(const char* name, uint64_t& value);
  bool read_bool(const char* name, bool& value);
  bool read_text(const char* name, char* buf, int len);
  bool read_string(const char* name, std::string& value);

  // Skips the element whose start tag was just read, nested ones included.
  void skip_element(const char* tag, bool verbose, const char* where);
};

// Text between the first '>' at or after pattern and the next '<', trimmed
// and entity-decoded. False, out untouched, when not found.
bool find_element_text(const char* text, const char* pattern, char* out, int len);
bool find_element_text(const char* text, const char* pattern, std::string& out);
// "<name/>", "<name />" give true; "<name>N" gives N != 0. A name longer
// than 251 characters is never found.
bool find_element_bool(const char* text, const char* name, bool& out);
// The text between the two double quotes that follow name; empty if absent.
void find_attribute(const char* text, const char* name, char* out, int len);
// In place: &lt; &gt; &quot; &apos; &amp; &#xD; &#xA; and &#N; up to 255.
void decode_xml_entities(char* s);

// Reads from f until out ends with end_tag, which is removed: 0, or -112 at
// end of file (out then holds nothing useful).
int read_until_end_tag(FILE* f, const char* end_tag, std::string& out);
// After "<name>" was consumed: *out becomes a new heap string (free()) of the
// start tag, a line feed, the contents and the end tag. 0, or -112 at end
// of file or for a name longer than 252 characters.
int read_raw_element(FILE* f, const char* name, char** out);

#endif
