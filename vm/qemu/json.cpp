/*
 * Reads a JSON text into a value tree by recursive descent, and quotes strings for the way back.
 * parse_json sets a PARSER over the bytes, lets it read the outermost value and then accepts only
 * white space up to the end. The parsing functions share one cursor that moves forward over what
 * they accept; a failure in any of them is passed up to parse_json, which discards the half-built
 * tree. Lookups in a tree return references, with one shared absent value for whatever is missing,
 * so they can be chained without checks.
 */
#include "vm/qemu/json.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Points into the caller's text, which must outlive it. The bytes from p up to end are unread, and
// p is compared with end before a byte is read, so no terminating zero is needed. After a false
// the position and the partly filled value are of no use.
struct PARSER {
  const char* p;
  const char* end;

  void skip_space() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) p++;
  }
  // Compares with a cursor of its own and moves p only on a full match. What follows the word is
  // left to the caller: "truex" matches here and is refused at the x.
  bool literal(const char* word) {
    const char* q = p;
    for (; *word; word++, q++) {
      if (q >= end || *q != *word) return false;
    }
    p = q;
    return true;
  }
  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Reads four hex digits, most significant first: "20ac" goes 2, 32, 522, 8364 (0x20AC). p moves
  // only if all four are good.
  bool hex4(unsigned& code) {
    if (end - p < 4) return false;
    code = 0;
    for (int i = 0; i < 4; i++) {
      int d = hex_digit(p[i]);
      if (d < 0) return false;
      code = code * 16 + unsigned(d);
    }
    p += 4;
    return true;
  }
  // Writes code as one to four bytes, with six bits in each byte after the first: 0x20AC becomes
  // E2 82 AC. string() has already refused lone surrogates, and a pair gives at most 0x10FFFF,
  // which fits four bytes.
  static void put_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += char(code);
    } else if (code < 0x800) {
      out += char(0xC0 | (code >> 6));
      out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += char(0xE0 | (code >> 12));
      out += char(0x80 | ((code >> 6) & 0x3F));
      out += char(0x80 | (code & 0x3F));
    } else {
      out += char(0xF0 | (code >> 18));
      out += char(0x80 | ((code >> 12) & 0x3F));
      out += char(0x80 | ((code >> 6) & 0x3F));
      out += char(0x80 | (code & 0x3F));
    }
  }
  // At the opening quote.
  bool string(std::string& out) {
    // Skips the quote without a check, because the callers have already seen it there.
    p++;
    out.clear();
    while (p < end) {
      char c = *p++;
      if (c == '"') return true;
      // The cast matters where char is signed: bytes from 0x80 up would be negative and refused as
      // control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p >= end) return false;
      c = *p++;
      switch (c) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code;
          if (!hex4(code)) return false;
          if (code >= 0xD800 && code < 0xDC00) {
            // A high surrogate pairs with the low one that must follow.
            unsigned low;
            if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
            p += 2;
            if (!hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code < 0xE000) {
            return false;
          }
          put_utf8(out, code);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool digits() {
    const char* start = p;
    while (p < end && *p >= '0' && *p <= '9') p++;
    return p > start;
  }
  bool number(JSON_VALUE& v) {
    const char* start = p;
    if (p < end && *p == '-') p++;
    // A leading zero stands alone: "01" is read as 0, and the 1 left over makes the caller refuse
    // the text.
    if (p < end && *p == '0') {
      p++;
    } else if (!digits()) {
      return false;
    }
    if (p < end && *p == '.') {
      p++;
      if (!digits()) return false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      p++;
      if (p < end && (*p == '+' || *p == '-')) p++;
      if (!digits()) return false;
    }
    v.kind = JSON_VALUE::NUMBER;
    v.text.assign(start, p);
    // strtod needs a terminated string, hence the copy in text. That copy also keeps the digits of
    // integers too long for a double.
    v.number = strtod(v.text.c_str(), nullptr);
    return true;
  }
  // Expects a fresh v, since members and items are appended and never cleared. depth counts the
  // arrays and objects already open: the outermost has 0, so with a limit of 64 the 65th level is
  // refused, which bounds the recursion.
  bool value(JSON_VALUE& v, int depth) {
    skip_space();
    if (p >= end) return false;
    switch (*p) {
      case '{': {
        if (depth >= json_depth_limit) return false;
        p++;
        v.kind = JSON_VALUE::OBJECT;
        skip_space();
        if (p < end && *p == '}') {
          p++;
          return true;
        }
        for (;;) {
          skip_space();
          if (p >= end || *p != '"') return false;
          // The member is added first and filled in place. A repeated name is kept as a second
          // member, and lookups find the first.
          v.members.emplace_back();
          if (!string(v.members.back().first)) return false;
          skip_space();
          if (p >= end || *p != ':') return false;
          p++;
          if (!value(v.members.back().second, depth + 1)) return false;
          skip_space();
          if (p < end && *p == ',') {
            p++;
            continue;
          }
          if (p < end && *p == '}') {
            p++;
            return true;
          }
          return false;
        }
      }
      case '[': {
        if (depth >= json_depth_limit) return false;
        p++;
        v.kind = JSON_VALUE::ARRAY;
        skip_space();
        if (p < end && *p == ']') {
          p++;
          return true;
        }
        for (;;) {
          v.items.emplace_back();
          // After a comma another value must follow: in "[1,]" the bracket reaches number(), which
          // refuses it.
          if (!value(v.items.back(), depth + 1)) return false;
          skip_space();
          if (p < end && *p == ',') {
            p++;
            continue;
          }
          if (p < end && *p == ']') {
            p++;
            return true;
          }
          return false;
        }
      }
      case '"':
        v.kind = JSON_VALUE::STRING;
        return string(v.text);
      case 't':
        v.kind = JSON_VALUE::BOOLEAN;
        v.boolean = true;
        return literal("true");
      case 'f':
        v.kind = JSON_VALUE::BOOLEAN;
        return literal("false");
      case 'n':
        v.kind = JSON_VALUE::NUL;
        return literal("null");
      default:
        return number(v);
    }
  }
};

// Lives as long as the program, because operator[] hands out references to it. Indexing it yields
// itself again.
const JSON_VALUE kAbsent;
const std::string kEmpty;

}  // namespace

const JSON_VALUE& JSON_VALUE::operator[](const char* key) const {
  if (kind != OBJECT) return kAbsent;
  for (const auto& m : members) {
    if (m.first == key) return m.second;
  }
  return kAbsent;
}

// May return a reference to fallback itself: with a temporary such as string_or("") the result
// must be used or copied within the same expression.
const std::string& JSON_VALUE::string_or(const std::string& fallback) const {
  return kind == STRING ? text : fallback;
}

int parse_json(const std::string& text, JSON_VALUE& value) {
  // Clears what an earlier parse left, as PARSER only appends. text must therefore not be a part
  // of value.
  value = JSON_VALUE();
  PARSER parser{text.data(), text.data() + text.size()};
  bool ok = parser.value(value, 0);
  if (ok) {
    parser.skip_space();
    ok = parser.p == parser.end;
  }
  if (!ok) {
    value = JSON_VALUE();
    return -126;
  }
  return 0;
}

std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}
