#include "lib/xml.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/proc.h"
#include "lib/text.h"

// --- TEXT_STREAM -----------------------------------------------------------

int TEXT_STREAM::read_char() {
  if (!file) return EOF;
  return getc_unlocked(file);
}

void TEXT_STREAM::unread_char(int c) {
  if (file) ungetc(c, file);
}

char* TEXT_STREAM::read_line(char* buf, int len) {
  if (!file || !buf || len < 1) return nullptr;
  return fgets(buf, len, file);
}

int TEXT_STREAM::print(const char* format, ...) {
  if (!file) return -1;
  va_list ap;
  va_start(ap, format);
  int n = vfprintf(file, format, ap);
  va_end(ap);
  return n;
}

// --- Item scan -------------------------------------------------------------

namespace {

enum ITEM {
  ITEM_COMMENT = 1,
  ITEM_END = 2,
  ITEM_CDATA = 3,
  ITEM_TAG = 4,
  ITEM_TEXT = 5,
  ITEM_OVERFLOW = 6,
};

// The next character, with a 0 byte read as end of input. The 0 is pushed
// back so that every later read meets it again: the document stays ended.
inline int next_char(TEXT_STREAM& s) {
  int c = s.read_char();
  if (c == 0) {
    s.unread_char(0);
    return EOF;
  }
  return c;
}

// Reads to the end of a comment whose "<!--" was consumed.
int scan_comment(TEXT_STREAM& s) {
  int before_last = 0, last = 0;
  for (;;) {
    int c = next_char(s);
    if (c == EOF) return ITEM_END;
    if (c == '>' && last == '-' && before_last == '-') return ITEM_COMMENT;
    before_last = last;
    last = c;
  }
}

// Reads a CDATA section whose "<![CDATA[" was consumed, storing its contents
// from the start of buf. A section longer than buf is read to end of input.
int scan_cdata(TEXT_STREAM& s, char* buf, int len) {
  int n = 0;
  for (;;) {
    int c = next_char(s);
    if (c == EOF) {
      buf[n] = 0;
      return ITEM_END;
    }
    if (n >= len - 1) continue;
    buf[n++] = static_cast<char>(c);
    if (c == '>' && n >= 3 && buf[n - 2] == ']' && buf[n - 3] == ']') {
      buf[n - 3] = 0;
      trim_whitespace(buf);
      return ITEM_CDATA;
    }
  }
}

// One item into buf (len >= 1 bytes); comments are returned as ITEM_COMMENT.
// buf, and attr when it has room, are NUL-terminated on every return.
int scan_once(TEXT_STREAM& s, char* buf, int len, char* attr, int attr_len) {
  buf[0] = 0;
  if (!attr) attr_len = 0;
  if (attr_len > 0) attr[0] = 0;

  int c;
  do {
    c = next_char(s);
  } while (c != EOF && is_xml_space(c));
  if (c == EOF) return ITEM_END;

  if (c != '<') {
    int n = 0;
    for (;;) {
      if (n >= len - 1) {
        buf[n] = 0;
        return ITEM_OVERFLOW;
      }
      buf[n++] = static_cast<char>(c);
      c = next_char(s);
      if (c == EOF) {
        buf[n] = 0;
        return ITEM_END;  // trailing text is dropped
      }
      if (c == '<') {
        s.unread_char(c);
        buf[n] = 0;
        trim_whitespace(buf);
        return ITEM_TEXT;
      }
    }
  }

  int n = 0, a = 0;
  bool in_attributes = false;
  for (;;) {
    c = next_char(s);
    if (c == EOF) {
      buf[n] = 0;
      return ITEM_END;
    }
    if (c == '>') break;
    if (!in_attributes && is_xml_space(c)) {
      in_attributes = true;
      continue;
    }
    if (!in_attributes || c == '/') {
      if (n >= len - 1) {
        buf[n] = 0;
        return ITEM_OVERFLOW;
      }
      buf[n++] = static_cast<char>(c);
      if (n == 3 && memcmp(buf, "!--", 3) == 0) {
        buf[0] = 0;
        return scan_comment(s);
      }
      if (n == 8 && memcmp(buf, "![CDATA[", 8) == 0) return scan_cdata(s, buf, len);
    } else if (a < attr_len - 1) {
      attr[a++] = static_cast<char>(c);
      attr[a] = 0;
    }
  }
  buf[n] = 0;
  trim_whitespace(buf);
  return ITEM_TAG;
}

// One item, comments passed over.
int scan_item(TEXT_STREAM& s, char* buf, int len, char* attr = nullptr, int attr_len = 0) {
  int r;
  do {
    r = scan_once(s, buf, len, attr, attr_len);
  } while (r == ITEM_COMMENT);
  return r;
}

// tag is "/name".
bool is_end_of(const char* tag, const char* name) {
  return tag[0] == '/' && strcmp(tag + 1, name) == 0;
}

// tag is "name/".
bool is_empty_form_of(const char* tag, const char* name) {
  size_t n = strlen(name);
  return strncmp(tag, name, n) == 0 && tag[n] == '/' && tag[n + 1] == 0;
}

// The content of a value element: 1 with the text in buf, 0 when the
// element's own end tag came at once, -1 when the content is unusable.
int read_value_content(TEXT_STREAM& s, const char* name, char* buf, int len) {
  int r = scan_item(s, buf, len);
  if (r == ITEM_TAG) return is_end_of(buf, name) ? 0 : -1;
  if (r == ITEM_TEXT || r == ITEM_CDATA) return 1;
  return -1;
}

bool end_tag_follows(TEXT_STREAM& s, const char* name) {
  char buf[XML_TAG_BUFFER];
  return scan_item(s, buf, sizeof buf) == ITEM_TAG && is_end_of(buf, name);
}

// Reads the content and end tag of a text element into scratch (len bytes),
// accepting at most limit characters. Text runs are entity-decoded.
bool read_text_content(TEXT_STREAM& s, const char* name, char* scratch, int len, size_t limit) {
  int r = scan_item(s, scratch, len);
  if (r == ITEM_TAG) {
    if (!is_end_of(scratch, name)) return false;
    scratch[0] = 0;
    return true;
  }
  if (r != ITEM_TEXT && r != ITEM_CDATA) return false;
  if (strlen(scratch) > limit) return false;
  if (!end_tag_follows(s, name)) return false;
  if (r == ITEM_TEXT) decode_xml_entities(scratch);
  return true;
}

// Reads the content and end tag of a number element with parse (strtod's
// form); an empty element reads as 0. value is left as it was on a failure.
template <class T, class PARSE>
bool read_number_content(TEXT_STREAM& s, const char* name, T& value, PARSE parse) {
  char buf[XML_VALUE_BUFFER];
  int r = read_value_content(s, name, buf, sizeof buf);
  if (r < 0) return false;
  if (r == 0) {
    value = 0;
    return true;
  }
  char* end;
  errno = 0;
  T v = parse(buf, &end);
  if (errno || *end) return false;
  if (!end_tag_follows(s, name)) return false;
  value = v;
  return true;
}

}  // namespace

// --- XML_READER ------------------------------------------------------------

XML_READER::XML_READER(TEXT_STREAM* s) : got_tag(false), stream(s) { tag_text[0] = 0; }

bool XML_READER::next_tag(char* attr_buf, int attr_len) {
  int r = scan_item(*stream, tag_text, XML_TAG_BUFFER, attr_buf, attr_len);
  if (r == ITEM_END || r == ITEM_OVERFLOW) return true;
  got_tag = (r == ITEM_TAG);
  tag_text[XML_TAG_TEXT_MAX] = 0;
  return false;
}

bool XML_READER::open_document(const char* root) {
  if (next_tag() || !got_tag) return false;
  if (strstr(tag_text, "?xml")) {
    // What follows the header must itself be a tag: a text that happens to
    // spell the root name does not open the document.
    if (next_tag() || !got_tag) return false;
  }
  return tag_is(root);
}

bool XML_READER::tag_is(const char* text) const { return strcmp(tag_text, text) == 0; }

bool XML_READER::read_int(const char* name, int& value) {
  // Values past int's range keep their low 32 bits.
  return tag_is(name) && read_number_content(*stream, name, value, [](const char* b, char** e) {
           return static_cast<int>(static_cast<uint32_t>(strtol(b, e, 0)));
         });
}

bool XML_READER::read_double(const char* name, double& value) {
  return tag_is(name) && read_number_content(*stream, name, value, strtod);
}

bool XML_READER::read_uint64(const char* name, uint64_t& value) {
  return tag_is(name) && read_number_content(*stream, name, value, [](const char* b, char** e) {
           return static_cast<uint64_t>(strtoull(b, e, 0));
         });
}

bool XML_READER::read_bool(const char* name, bool& value) {
  if (is_empty_form_of(tag_text, name)) {
    value = true;
    return true;
  }
  if (!tag_is(name)) return false;
  char buf[XML_VALUE_BUFFER];
  // An empty boolean element is not accepted.
  if (read_value_content(*stream, name, buf, sizeof buf) != 1) return false;
  char* end;
  long v = strtol(buf, &end, 0);
  if (*end) return false;
  if (!end_tag_follows(*stream, name)) return false;
  value = v != 0;
  return true;
}

bool XML_READER::read_text(const char* name, char* buf, int len) {
  if (!buf || len < 1) return false;
  if (is_empty_form_of(tag_text, name)) {
    buf[0] = 0;
    return true;
  }
  if (!tag_is(name)) return false;
  // The content is read aside so that a failed read leaves buf as it was,
  // and so that the end tag is recognised however small buf is.
  char local[XML_TAG_BUFFER];
  char* scratch = local;
  int scratch_len = XML_TAG_BUFFER;
  if (len > XML_TAG_BUFFER) {
    scratch = static_cast<char*>(malloc(len));
    if (!scratch) return false;
    scratch_len = len;
  }
  bool ok = read_text_content(*stream, name, scratch, scratch_len, len - 1);
  if (ok) memcpy(buf, scratch, strlen(scratch) + 1);
  if (scratch != local) free(scratch);
  return ok;
}

bool XML_READER::read_string(const char* name, std::string& value) {
  if (is_empty_form_of(tag_text, name)) {
    value.clear();
    return true;
  }
  if (!tag_is(name)) return false;
  char* buf = static_cast<char*>(malloc(XML_STRING_BUFFER));
  if (!buf) return false;
  bool ok = read_text_content(*stream, name, buf, XML_STRING_BUFFER, XML_STRING_BUFFER - 1);
  if (ok) value.assign(buf);
  free(buf);
  return ok;
}

void XML_READER::skip_element(const char* tag, bool verbose, const char* where) {
  if (verbose) {
    fprintf(stderr, "%s: Unrecognized XML tag '<%s>' in %s; skipping\n",
            local_time_text(now_seconds()), tag, where);
  }
  if (strchr(tag, '/')) return;

  // The names of the nested elements still open, each NUL-terminated, kept
  // on the heap so that deep nesting cannot exhaust the stack. An end tag
  // closes only the innermost open element; others are passed over.
  std::string open;
  std::vector<size_t> starts;
  char buf[XML_TAG_BUFFER];
  for (;;) {
    int r = scan_item(*stream, buf, sizeof buf);
    if (r == ITEM_END) return;
    if (r != ITEM_TAG) continue;  // text, CDATA, or a tag too long: go on
    const char* innermost = starts.empty() ? tag : open.c_str() + starts.back();
    if (is_end_of(buf, innermost)) {
      if (starts.empty()) return;
      open.resize(starts.back());
      starts.pop_back();
      continue;
    }
    if (strchr(buf, '/')) continue;
    starts.push_back(open.size());
    open.append(buf);
    open.push_back('\0');
  }
}

// --- In-memory text ----------------------------------------------------------

bool find_element_text(const char* text, const char* pattern, char* out, int len) {
  if (!out || len < 1) return false;
  const char* p = strstr(text, pattern);
  if (!p) return false;
  const char* start = strchr(p, '>');
  if (!start) return false;
  ++start;
  const char* end = strchr(start, '<');
  if (!end) return false;
  size_t n = static_cast<size_t>(end - start);
  if (n > static_cast<size_t>(len - 1)) n = len - 1;
  memcpy(out, start, n);
  out[n] = 0;
  trim_whitespace(out);
  decode_xml_entities(out);
  return true;
}

bool find_element_text(const char* text, const char* pattern, std::string& out) {
  char buf[1024];
  if (!find_element_text(text, pattern, buf, sizeof buf)) return false;
  out.assign(buf);
  return true;
}

bool find_element_bool(const char* text, const char* name, bool& out) {
  if (!strstr(text, name)) return false;
  char pattern[256];
  // A name too long for the pattern buffer would be searched cut short and
  // could match another element; such a name is simply not found.
  if (strlen(name) + sizeof "< />" > sizeof pattern) return false;
  snprintf(pattern, sizeof pattern, "<%s/>", name);
  if (strstr(text, pattern)) {
    out = true;
    return true;
  }
  snprintf(pattern, sizeof pattern, "<%s />", name);
  if (strstr(text, pattern)) {
    out = true;
    return true;
  }
  snprintf(pattern, sizeof pattern, "<%s>", name);
  const char* p = strstr(text, pattern);
  if (!p) return false;
  errno = 0;
  long v = strtol(p + strlen(pattern), nullptr, 0);
  if (errno) return false;
  out = v != 0;
  return true;
}

void find_attribute(const char* text, const char* name, char* out, int len) {
  if (!out || len < 1) return;
  out[0] = 0;
  const char* p = strstr(text, name);
  if (!p) return;
  const char* open = strchr(p + strlen(name), '"');
  if (!open) return;
  ++open;
  const char* close = strchr(open, '"');
  if (!close) return;
  size_t n = static_cast<size_t>(close - open);
  if (n > static_cast<size_t>(len - 1)) n = len - 1;
  memcpy(out, open, n);
  out[n] = 0;
}

namespace {

// s begins with "&#". Returns the length of a decimal reference of a byte
// value ("&#65;" is 5) or 0 when it is none.
size_t decimal_reference(const char* s, int& byte) {
  const char* p = s + 2;
  int v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p - '0');
    if (v > 255) return 0;
    ++p;
  }
  if (p == s + 2 || *p != ';') return 0;
  byte = v;
  return static_cast<size_t>(p + 1 - s);
}

struct ENTITY {
  const char* text;
  size_t length;
  char value;
};

const ENTITY entities[] = {
    {"&lt;", 4, '<'},    {"&gt;", 4, '>'},     {"&quot;", 6, '"'},   {"&apos;", 6, '\''},
    {"&amp;", 5, '&'},   {"&#xD;", 5, '\r'},   {"&#xd;", 5, '\r'},   {"&#xA;", 5, '\n'},
    {"&#xa;", 5, '\n'},
};

}  // namespace

void decode_xml_entities(char* s) {
  char* in = s;
  char* out = s;
  while (*in) {
    if (*in != '&') {
      *out++ = *in++;
      continue;
    }
    bool replaced = false;
    for (const ENTITY& e : entities) {
      if (strncmp(in, e.text, e.length) == 0) {
        *out++ = e.value;
        in += e.length;
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    if (in[1] != '#') {
      *out++ = *in++;
      continue;
    }
    int byte = 0;
    size_t n = decimal_reference(in, byte);
    if (n == 0) {
      *out++ = *in++;
      *out++ = *in++;
      continue;
    }
    *out++ = static_cast<char>(byte);
    in += n;
    if (byte == 0) break;  // a NUL ends the string
  }
  *out = 0;
}

// --- Raw elements from a FILE ------------------------------------------------

int read_until_end_tag(FILE* f, const char* end_tag, std::string& out) {
  out.clear();
  size_t n = strlen(end_tag);
  char last = n ? end_tag[n - 1] : 0;
  for (;;) {
    int c = getc_unlocked(f);
    if (c == EOF) {
      out.clear();
      return -112;
    }
    out.push_back(static_cast<char>(c));
    if (n == 0 || (static_cast<char>(c) == last && out.size() >= n &&
                   memcmp(out.data() + out.size() - n, end_tag, n) == 0)) {
      out.resize(out.size() - n);
      return 0;
    }
  }
}

int read_raw_element(FILE* f, const char* name, char** out) {
  char start_tag[256], end_tag[256];
  // A name too long for the tag buffers would give a cut end tag that is
  // never the real one; treat it like a missing end tag.
  if (snprintf(start_tag, sizeof start_tag, "<%s>\n", name) >= static_cast<int>(sizeof start_tag) ||
      snprintf(end_tag, sizeof end_tag, "</%s>", name) >= static_cast<int>(sizeof end_tag)) {
    return -112;
  }
  std::string contents;
  int rc = read_until_end_tag(f, end_tag, contents);
  if (rc) return rc;
  size_t a = strlen(start_tag), b = contents.size(), c = strlen(end_tag);
  char* s = static_cast<char*>(malloc(a + b + c + 1));
  if (!s) return -101;
  memcpy(s, start_tag, a);
  memcpy(s + a, contents.data(), b);
  memcpy(s + a + b, end_tag, c + 1);
  *out = s;
  return 0;
}
