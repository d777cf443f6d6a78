/*
 * Edits the document as plain text, by searching for tags, without parsing it. An assignment is
 * split at its "=", its path at the dot; the parent's tags then bound the stretch that
 * set_element() may change. Every check that can refuse comes before that call, the only one that
 * edits, which is why a refusal leaves the text as it was.
 */
#include "sim/client/init_overrides.h"

#include <cctype>
#include <vector>

namespace {

// Goes character by character over the input, so the "&" of an entity just written is not escaped
// again. Quotes stay as they are, since the value is only ever put between tags, not in an
// attribute.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Names are pasted into tags, so a "<" or a blank in one would break the document. The cast is
// needed because isalnum is undefined for negative char values.
bool valid_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// Sets <name> within xml[begin, end): replaces an element's contents, turns
// an empty element into a full one, or inserts a new line at end.
void set_element(std::string& xml, size_t begin, size_t end, const std::string& name,
                 const std::string& value) {
  std::string open = "<" + name + ">";
  std::string empty = "<" + name + "/>";
  std::string close = "</" + name + ">";
  size_t p = xml.find(open, begin);
  // find() runs on to the end of the document, so a hit at or past end belongs to something after
  // the parent and does not count.
  if (p != std::string::npos && p < end) {
    size_t q = xml.find(close, p);
    if (q != std::string::npos) {
      xml.replace(p + open.size(), q - p - open.size(), value);
      return;
    }
  }
  p = xml.find(empty, begin);
  if (p != std::string::npos && p < end) {
    xml.replace(p, empty.size(), open + value + close);
    return;
  }
  // end is where the parent's closing tag begins; the added newline keeps that tag on a line of
  // its own.
  xml.insert(end, open + value + close + "\n");
}

}  // namespace

bool apply_init_data_override(std::string& xml, const std::string& assignment) {
  // Only the first "=" splits, so the value may contain more: "a=b=c" sets a to "b=c".
  size_t eq = assignment.find('=');
  if (eq == std::string::npos) return false;
  std::string path = assignment.substr(0, eq);
  std::string value = escape(assignment.substr(eq + 1));
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty pieces are kept: "host_info." gives "host_info" and "", and valid_name() then refuses
  // the second.
  for (;;) {
    size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 2) return false;
  for (const auto& p : parts) {
    if (!valid_name(p)) return false;
  }
  std::string parent = parts.size() == 2 ? parts[0] : "app_init_data";
  size_t open = xml.find("<" + parent + ">");
  if (open == std::string::npos) return false;
  // Skips the tag itself: the name plus "<" and ">", so 11 characters for host_info.
  size_t begin = open + parent.size() + 2;
  size_t end = xml.find("</" + parent + ">", begin);
  if (end == std::string::npos) return false;
  set_element(xml, begin, end, parts.back(), value);
  return true;
}
