// The pull reader over any bytes: the input's first byte picks the typed
// reads tried on each tag, the rest is the document. Then the in-memory
// searches and the raw element copies over the same text.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/xml.h"

namespace {

const char* const kNames[] = {"a", "b", "vbox_job", "os_name", "x/", "/a", "?xml", ""};

void pull(const uint8_t* data, size_t size, uint8_t mode) {
  FILE* f = fuzz_open_bytes(data, size);
  if (!f) return;
  TEXT_STREAM ts;
  ts.attach_file(f);
  XML_READER xp(&ts);
  if ((mode & 1) && !xp.open_document(kNames[(mode >> 1) & 7])) {
    fclose(f);
    return;
  }
  char attrs[64];
  for (int items = 0; items < 100000; items++) {
    bool end = (mode & 0x10) ? xp.next_tag(attrs, sizeof attrs) : xp.next_tag();
    if (end) break;
    if (!xp.got_tag) continue;
    // The tag's own name, so that every typed read is reached.
    std::string name(xp.tag_text);
    name = name.substr(0, name.find_first_of(" \t\r\n/"));
    int i;
    double d;
    uint64_t u;
    bool b;
    char text[32];
    std::string s;
    switch ((mode >> 5) + items % 7) {
      case 0: xp.read_int(name.c_str(), i); break;
      case 1: xp.read_double(name.c_str(), d); break;
      case 2: xp.read_uint64(name.c_str(), u); break;
      case 3: xp.read_bool(name.c_str(), b); break;
      case 4: xp.read_text(name.c_str(), text, sizeof text); break;
      case 5: xp.read_string(name.c_str(), s); break;
      default:
        if (!name.empty() && name[0] != '/' && name[0] != '?' && name[0] != '!')
          xp.skip_element(name.c_str(), false, "fuzz");
        break;
    }
  }
  fclose(f);
}

void search(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* t = text.c_str();  // stops at the first NUL, as callers' texts do
  char out[64];
  std::string s;
  bool b;
  find_element_text(t, "<a", out, sizeof out);
  find_element_text(t, "<b>", s);
  find_element_bool(t, "a", b);
  find_element_bool(t, "suspend_network", b);
  find_attribute(t, "name", out, sizeof out);
  find_attribute(t, "", out, 1);
  std::string copy = text;
  decode_xml_entities(copy.data());
}

void raw(const uint8_t* data, size_t size) {
  if (FILE* f = fuzz_open_bytes(data, size)) {
    std::string out;
    read_until_end_tag(f, "</a>", out);
    fclose(f);
  }
  if (FILE* f = fuzz_open_bytes(data, size)) {
    char* out = nullptr;
    if (read_raw_element(f, "a", &out) == 0) free(out);
    fclose(f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  pull(data + 1, size - 1, data[0]);
  search(data + 1, size - 1);
  raw(data + 1, size - 1);
  return 0;
}
