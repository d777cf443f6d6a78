/*
 * Runs the XML code over real temporary files and in-memory strings and checks what comes back and
 * what is left alone. Most tests loop over a table of inputs with expected results; a Doc supplies
 * the file, stream and reader, and the output variable is preset so that a failed read that wrote
 * to it shows up. A typed read needs a current tag, so next_tag or open_document runs first. The
 * last part feeds pseudo-random damaged documents to the same calls, with guard bytes behind the
 * buffers to catch a write past the end.
 */
#include "lib/xml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/fake_clock.h"
#include "lib/testing/temp_dir.h"

namespace {

// A document in a temporary file, with a stream and a reader over it.
struct Doc {
  FILE* file;
  TEXT_STREAM stream;
  // Holds the address of the stream member of this same object, so the pair must stay together at
  // one place in memory.
  XML_READER reader{&stream};

  // The reader only stores the stream pointer when it is built, so attaching the file afterwards,
  // in the body, is early enough for the first read.
  explicit Doc(const std::string& text) : file(tmpfile_holding(text)) {
    stream.attach_file(file);
  }
  // TEXT_STREAM does not close its file, so the Doc does.
  ~Doc() { fclose(file); }
  // A copy would close the same FILE twice, and its reader would still point at the stream of the
  // first object.
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
};

// Every item next_tag yields, "T:" for tags and "X:" for text and CDATA.
std::vector<std::string> items_of(const std::string& text) {
  Doc d(text);
  std::vector<std::string> items;
  // next_tag returns true both at end of input and on an overlong item, so the list ends at
  // either. The bound of 100 keeps a reader that never reports the end from hanging the test.
  for (int i = 0; i < 100 && !d.reader.next_tag(); ++i) {
    // The parentheses are needed because + binds tighter than ?:. got_tag is meaningful here
    // because next_tag has just returned false.
    items.push_back((d.reader.got_tag ? "T:" : "X:") + std::string(d.reader.tag_text));
  }
  return items;
}

// Reads the first tag of text and hands the reader to a typed read.
template <typename F>
bool read_first(const std::string& text, F read) {
  Doc d(text);
  // A non-fatal check: the typed read still runs afterwards, and the input is printed to tell
  // which table row went wrong.
  EXPECT_FALSE(d.reader.next_tag()) << text;
  // The Doc dies on return, so the callback hands its results out through captured references and
  // must not keep the reader.
  return read(d.reader);
}

std::string run(char c, size_t n) { return std::string(n, c); }

// --- Item scan ---------------------------------------------------------------

struct ScanCase {
  const char* what;
  std::string input;
  std::vector<std::string> items;
};

TEST(XmlScan, ItemsOfDocuments) {
  // Inputs with a 0 byte carry an explicit length, since a string built from a plain literal would
  // stop at the 0. In "<![CDATA[a]]]>" the five characters "a]]]>" are stored before the end is
  // recognised, and cutting the last three leaves "a]". In "< a>" the blank ends the name before
  // it has begun, so the tag is empty and the "a" counts as attribute text.
  const ScanCase cases[] = {
      {"plain element", "<a>text</a>", {"T:a", "X:text", "T:/a"}},
      {"empty element forms", "<a/><a /><a x=\"1\"/><a x=\"1\" />", {"T:a/", "T:a/", "T:a/", "T:a/"}},
      {"text trimmed, inner blanks kept", "<a> \t hello  world \r\n</a>", {"T:a", "X:hello  world", "T:/a"}},
      {"comments are invisible", "<!-- c --><a><!-- <b> and > --></a><!---->", {"T:a", "T:/a"}},
      {"comment holding dashes", "<a><!-- x -- y - -> z --></a>", {"T:a", "T:/a"}},
      {"CDATA verbatim and trimmed", "<a><![CDATA[ x < y > &amp; ]]></a>", {"T:a", "X:x < y > &amp;", "T:/a"}},
      {"CDATA ending in a bracket", "<a><![CDATA[a]]]></a>", {"T:a", "X:a]", "T:/a"}},
      {"empty CDATA", "<![CDATA[]]>", {"X:"}},
      {"'>' in a quoted value ends the tag", "<a t=\">\">x</a>", {"T:a", "X:\">x", "T:/a"}},
      {"'/' behind the name joins the tag", "<a href=\"x/y\">", {"T:a/"}},
      {"blank right after '<'", "< a>", {"T:"}},
      {"header is an ordinary tag", "<?xml version=\"1.0\"?><r>", {"T:?xml", "T:r"}},
      {"bytes above 127 are not blanks", "<a>\xa0x\xa0</a>", {"T:a", "X:\xa0x\xa0", "T:/a"}},
      {"trailing text is dropped", "<a>tail", {"T:a"}},
      {"unterminated comment", "<a><!-- never closed <b>", {"T:a"}},
      {"unterminated CDATA", "<a><![CDATA[ never ]] >", {"T:a"}},
      {"end of file inside a tag", "<a><b attr", {"T:a"}},
      {"0 byte ends the document", std::string("<a>\0<b>", 7), {"T:a"}},
      {"0 byte inside a text run", std::string("<a>te\0xt</a>", 12), {"T:a"}},
      {"0 byte inside a comment", std::string("<a><!--\0--><b>", 14), {"T:a"}},
      {"empty input", "", {}},
      {"blanks only", " \n\t ", {}},
  };
  for (const ScanCase& c : cases) EXPECT_EQ(items_of(c.input), c.items) << c.what;
}

TEST(XmlScan, ZeroByteEndsInputForGood) {
  Doc d(std::string("<a>\0<b><c>", 10));
  ASSERT_FALSE(d.reader.next_tag());
  // The 0 is pushed back each time it is met, so repeated calls keep finding it and never reach
  // <b>. next_tag returns before it assigns got_tag, which therefore still describes <a>.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(d.reader.next_tag());
  EXPECT_TRUE(d.reader.got_tag);  // left as it was
}

// The first blank after the name only switches to attributes; later blanks are stored, hence the
// two between x and y. The '/' goes to the tag text and not to the attributes. A length of 4
// leaves room for three characters and the NUL.
TEST(XmlScan, AttributeBufferTakesWhatFits) {
  struct Case {
    int len;
    const char* attr;  // null: the buffer is not written at all
  } cases[] = {{0, nullptr}, {1, ""}, {4, "x=\""}, {64, "x=\"1\"  y=\"2\""}};
  for (const Case& c : cases) {
    Doc d("<a x=\"1\"  y=\"2\"/>");
    char buf[80];
    memset(buf, '#', sizeof buf);
    ASSERT_FALSE(d.reader.next_tag(buf, c.len));
    EXPECT_STREQ(d.reader.tag_text, "a/") << c.len;
    if (c.attr) {
      EXPECT_STREQ(buf, c.attr) << c.len;
    }
    // Bytes from the given length on must still hold the fill, which also proves that a length of
    // 0 writes nothing.
    for (size_t i = c.len; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << "len " << c.len << " byte " << i;
  }
}

TEST(XmlScan, AttributeBufferIsEmptiedForEachTag) {
  Doc d("<a x=\"1\"><b>");
  char attr[32];
  ASSERT_FALSE(d.reader.next_tag(attr, sizeof attr));
  EXPECT_STREQ(attr, "x=\"1\"");
  // The second tag has no attributes, so anything left in the buffer would be the first tag's
  // value.
  ASSERT_FALSE(d.reader.next_tag(attr, sizeof attr));
  EXPECT_STREQ(attr, "");
}

// The scan buffer of 4096 bytes holds 4095 characters and a NUL. A run of 4095 fits because the
// '<' or '>' that ends it is seen before the room is checked; one character more is refused. Items
// that fit are then cut to 4086. CDATA stores its "]]>" as well, so 4092 + 3 = 4095 is the longest
// that passes, and a longer section is read to end of input.
TEST(XmlScan, LongItemsAreCutOrRefused) {
  struct Case {
    const char* what;
    std::string input;
    bool result;        // of the first next_tag
    size_t length;      // of tag_text when result is false
    bool got_tag;
  } cases[] = {
      {"text of 4095", run('t', 4095) + "<z/>", false, 4086, false},
      {"text of 4096", run('t', 4096) + "<z/>", true, 0, false},
      {"tag of 4090", "<" + run('g', 4090) + "><z/>", false, 4086, true},
      {"tag of 4095", "<" + run('g', 4095) + "><z/>", false, 4086, true},
      {"tag of 4096", "<" + run('g', 4096) + "><z/>", true, 0, false},
      {"tag of 10000", "<" + run('g', 10000) + "><z/>", true, 0, false},
      // The closing "]]>" is stored too before it is recognised.
      {"CDATA of 4092", "<![CDATA[" + run('c', 4092) + "]]><z/>", false, 4086, false},
      {"CDATA of 4093", "<![CDATA[" + run('c', 4093) + "]]><z/>", true, 0, false},
      {"attributes of 10000", "<g " + run('a', 10000) + "><z/>", false, 1, true},
  };
  for (const Case& c : cases) {
    Doc d(c.input);
    ASSERT_EQ(d.reader.next_tag(), c.result) << c.what;
    // The text must be terminated even when the item was refused, since callers may still print or
    // compare it.
    EXPECT_LT(strnlen(d.reader.tag_text, XML_TAG_BUFFER), size_t(XML_TAG_BUFFER)) << c.what;
    if (!c.result) {
      EXPECT_EQ(strlen(d.reader.tag_text), c.length) << c.what;
      EXPECT_EQ(d.reader.got_tag, c.got_tag) << c.what;
    }
  }
}

// 5000 characters exceed the 4095 that fit, and next_tag reports this just like end of input, so a
// record loop stops there. skip_element treats the same overflow differently and reads on.
TEST(XmlScan, RecordFailsOnOverlongTextBetweenTags) {
  Doc d("<r><a>" + run('t', 5000) + "</a></r>");
  ASSERT_FALSE(d.reader.next_tag());
  ASSERT_FALSE(d.reader.next_tag());
  EXPECT_TRUE(d.reader.next_tag());
}

// --- open_document -----------------------------------------------------------

TEST(XmlOpenDocument, RootAfterOneOptionalHeader) {
  // Only one header is passed over, so a second "?xml" is compared with the root name and fails.
  // The text and CDATA rows spell the root name exactly; they fail on got_tag alone. A
  // self-closing root reads as "vbox_job/", which is a different tag.
  struct Case {
    const char* what;
    std::string input;
    bool opens;
  } cases[] = {
      {"root alone", "<vbox_job>", true},
      {"root with attributes", "<vbox_job version=\"2\">", true},
      {"header then root", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vbox_job>", true},
      {"comments around the header", "<!-- a --><?xml version=\"1.0\"?><!-- b -->\n<vbox_job>", true},
      {"two headers", "<?xml version=\"1.0\"?><?xml version=\"1.0\"?><vbox_job>", false},
      {"other root", "<init_data>", false},
      {"self-closing root", "<vbox_job/>", false},
      {"text first", "vbox_job<vbox_job>", false},
      {"CDATA first", "<![CDATA[vbox_job]]><vbox_job>", false},
      {"nothing", "", false},
      {"header only", "<?xml version=\"1.0\"?>", false},
      {"text spelling the root after the header", "<?xml version=\"1.0\"?>vbox_job<x>", false},
      {"overlong first tag", "<" + run('v', 5000) + "><vbox_job>", false},
  };
  for (const Case& c : cases) {
    Doc d(c.input);
    EXPECT_EQ(d.reader.open_document("vbox_job"), c.opens) << c.what;
    if (c.opens) {
      EXPECT_TRUE(d.reader.got_tag) << c.what;
    }
  }
}

// --- Typed reads ---------------------------------------------------------------

TEST(XmlTypedRead, BooleanForms) {
  // A self-closing tag means true whatever its attributes say. The twenty nines are accepted
  // because read_bool does not look at errno: strtol clamps to the largest long, which is not 0.
  // In "1<!-- c -->2" the comment splits the text, so a second text arrives where the end tag is
  // required.
  struct Case {
    std::string input;
    bool ok;
    bool value;
  } cases[] = {
      {"<enable_network/>", true, true},
      {"<enable_network />", true, true},
      {"<enable_network flag=\"0\"/>", true, true},
      {"<enable_network>1</enable_network>", true, true},
      {"<enable_network>0</enable_network>", true, false},
      {"<enable_network> 0x10 </enable_network>", true, true},
      {"<enable_network>99999999999999999999</enable_network>", true, true},
      {"<enable_network><![CDATA[0]]></enable_network>", true, false},
      {"<enable_network><!-- a -->1<!-- b --></enable_network>", true, true},
      {"<enable_network></enable_network>", false, false},
      {"<enable_network>yes</enable_network>", false, false},
      {"<enable_network>1x</enable_network>", false, false},
      {"<enable_network>1</other>", false, false},
      {"<enable_network>1", false, false},
      {"<enable_network><b/></enable_network>", false, false},
      {"<enable_network>1<!-- c -->2</enable_network>", false, false},
  };
  for (const Case& c : cases) {
    // Each input runs with both starting values, since a failed read that stored false would go
    // unnoticed if the variable was false already.
    for (bool before : {false, true}) {
      bool value = before;
      bool ok = read_first(c.input, [&](XML_READER& r) { return r.read_bool("enable_network", value); });
      EXPECT_EQ(ok, c.ok) << c.input;
      EXPECT_EQ(value, c.ok ? c.value : before) << c.input;
    }
  }
}

// Shared by the int and double tables; value counts only when ok is true.
struct NumberCase {
  std::string input;
  bool ok;
  double value;  // exact for every value used here
};

// Base 0 makes "010" octal 8 and "0x10" 16, while "08" stops at the 8 and is refused as leftover
// text. 4294967297 is 2^32 + 1, so its low 32 bits give 1. The value buffer has 256 bytes: 254
// zeros and a 1 fit in 255 characters, one more zero overflows. "<n/>" fails because its tag text
// is "n/", a form the number reads do not accept.
TEST(XmlTypedRead, IntegerForms) {
  const NumberCase cases[] = {
      {"<n>010</n>", true, 8},
      {"<n>0x10</n>", true, 16},
      {"<n>-42</n>", true, -42},
      {"<n></n>", true, 0},
      {"<n> <!-- c --> 7 <!-- d --> </n>", true, 7},
      {"<n><![CDATA[ 12 ]]></n>", true, 12},
      {"<n>4294967297</n>", true, 1},  // low 32 bits
      {"<n>" + run('0', 254) + "1</n>", true, 1},
      {"<n>" + run('0', 255) + "1</n>", false, 0},
      {"<n>99999999999999999999</n>", false, 0},
      {"<n>12abc</n>", false, 0},
      {"<n>abc</n>", false, 0},
      {"<n>08</n>", false, 0},
      {"<n>1 2</n>", false, 0},
      {"<n>1</m>", false, 0},
      {"<n>1<x/></n>", false, 0},
      {"<n><x/></n>", false, 0},
      {"<n/>", false, 0},
      {"<n>1", false, 0},
      {"<m>1</m>", false, 0},
  };
  for (const NumberCase& c : cases) {
    // No accepted row yields 12345, so finding it afterwards proves the failed read stored
    // nothing.
    int value = 12345;
    bool ok = read_first(c.input, [&](XML_READER& r) { return r.read_int("n", value); });
    EXPECT_EQ(ok, c.ok) << c.input;
    EXPECT_EQ(value, c.ok ? int(c.value) : 12345) << c.input;
  }
}

TEST(XmlTypedRead, DoubleForms) {
  const NumberCase cases[] = {
      {"<memory_size_mb></memory_size_mb>", true, 0},
      {"<memory_size_mb>2048</memory_size_mb>", true, 2048},
      {"<memory_size_mb>1.5e3</memory_size_mb>", true, 1500},
      {"<memory_size_mb> -0.25 </memory_size_mb>", true, -0.25},
      {"<memory_size_mb>1e999</memory_size_mb>", false, 0},
      {"<memory_size_mb>1.5MB</memory_size_mb>", false, 0},
      {"<memory_size_mb>1.5</other>", false, 0},
      {"<memory_size_mb/>", false, 0},
  };
  for (const NumberCase& c : cases) {
    double value = 12345;
    bool ok = read_first(c.input, [&](XML_READER& r) { return r.read_double("memory_size_mb", value); });
    EXPECT_EQ(ok, c.ok) << c.input;
    EXPECT_EQ(value, c.ok ? c.value : 12345) << c.input;
  }
}

// 18446744073709551615 is 2^64 - 1, the largest value that fits; one more sets errno and is
// refused. For "0x" only the 0 is converted, and the leftover x makes the read fail.
TEST(XmlTypedRead, Unsigned64Forms) {
  struct Case {
    std::string input;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"<b>18446744073709551615</b>", true, UINT64_MAX},
      {"<b>0x10</b>", true, 16},
      {"<b></b>", true, 0},
      {"<b>18446744073709551616</b>", false, 0},
      {"<b>0x</b>", false, 0},
      {"<b>x</b>", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t value = 12345;
    bool ok = read_first(c.input, [&](XML_READER& r) { return r.read_uint64("b", value); });
    EXPECT_EQ(ok, c.ok) << c.input;
    EXPECT_EQ(value, c.ok ? c.value : 12345u) << c.input;
  }
}

struct TextCase {
  std::string input;
  bool ok;
  std::string value;
};

// Used for both read_text and read_string, which must agree on every row. Entities are decoded in
// plain text but kept as written in CDATA. Content must be a single item: a comment or CDATA
// section in the middle splits it, and the second piece is met where the end tag should be.
const TextCase text_cases[] = {
    {"<os_name>  Linux26_64 </os_name>", true, "Linux26_64"},
    {"<os_name>a &amp; b</os_name>", true, "a & b"},
    {"<os_name>x &lt;y&gt; &#65;</os_name>", true, "x <y> A"},
    {"<os_name><![CDATA[a &amp; b]]></os_name>", true, "a &amp; b"},
    {"<os_name><![CDATA[ <b>x</b> ]]></os_name>", true, "<b>x</b>"},
    {"<os_name/>", true, ""},
    {"<os_name />", true, ""},
    {"<os_name></os_name>", true, ""},
    {"<os_name><!-- c -->Linux<!-- d --></os_name>", true, "Linux"},
    {"<os_name>a<!-- c -->b</os_name>", false, ""},
    {"<os_name><![CDATA[a]]>b</os_name>", false, ""},
    {"<os_name>a<b/></os_name>", false, ""},
    {"<os_name><b>x</b></os_name>", false, ""},
    {"<os_name>Linux</other>", false, ""},
    {"<os_name>Linux", false, ""},
    {"<os_name><![CDATA[Linux", false, ""},
    {"<other>Linux</other>", false, ""},
};

TEST(XmlTypedRead, TextForms) {
  for (const TextCase& c : text_cases) {
    char buf[64] = "untouched";
    bool ok = read_first(c.input, [&](XML_READER& r) { return r.read_text("os_name", buf, sizeof buf); });
    EXPECT_EQ(ok, c.ok) << c.input;
    EXPECT_EQ(std::string(buf), c.ok ? c.value : "untouched") << c.input;
  }
}

TEST(XmlTypedRead, StringForms) {
  for (const TextCase& c : text_cases) {
    std::string value = "untouched";
    bool ok = read_first(c.input, [&](XML_READER& r) { return r.read_string("os_name", value); });
    EXPECT_EQ(ok, c.ok) << c.input;
    EXPECT_EQ(value, c.ok ? c.value : "untouched") << c.input;
  }
}

// At most len - 1 characters are accepted, and longer text is refused, not cut. The count is taken
// before decoding: "a&amp;" has 6 characters and fails for a buffer of 4, though "a&" would fit.
// With len 1 an empty element still works, because its end tag is scanned into a separate buffer.
// A len of 5000 is above 4096 and so takes the heap path.
TEST(XmlTypedRead, TextStaysInsideTheCallersBuffer) {
  struct Case {
    int len;
    std::string input;
    bool ok;
    std::string value;
  } cases[] = {
      {1, "<t>x</t>", false, ""},
      {1, "<t/>", true, ""},
      {1, "<t></t>", true, ""},
      {4, "<t>abc</t>", true, "abc"},
      {4, "<t>abcd</t>", false, ""},
      {4, "<t><![CDATA[abcd]]></t>", false, ""},
      {4, "<t>a&amp;</t>", false, ""},  // the limit is on the text as written
      {5000, "<t>" + run('x', 4999) + "</t>", true, run('x', 4999)},
      {5000, "<t>" + run('x', 5000) + "</t>", false, ""},
  };
  for (const Case& c : cases) {
    // Sixteen bytes more than the length passed in, so a write past the end lands in memory the
    // test owns and can inspect.
    std::vector<char> mem(c.len + 16, '#');
    const std::vector<char> before = mem;
    bool ok = read_first(c.input, [&](XML_READER& r) { return r.read_text("t", mem.data(), c.len); });
    EXPECT_EQ(ok, c.ok) << c.len << " " << c.input.substr(0, 30);
    if (ok) {
      EXPECT_EQ(std::string(mem.data()), c.value);
      for (size_t i = c.len; i < mem.size(); ++i) ASSERT_EQ(mem[i], '#') << c.len;
    } else {
      // Compares the whole block, so a failed read may not even have put a NUL in the first byte.
      EXPECT_EQ(mem, before) << c.len << " " << c.input.substr(0, 30);
    }
  }
}

TEST(XmlTypedRead, NoBufferIsRefused) {
  Doc d("<t>x</t><after/>");
  ASSERT_FALSE(d.reader.next_tag());
  char buf[4] = "abc";
  // Both bad arguments are refused before the stream is touched, so the second call still starts
  // from the same current tag.
  EXPECT_FALSE(d.reader.read_text("t", buf, 0));
  EXPECT_FALSE(d.reader.read_text("t", nullptr, 4));
  EXPECT_STREQ(buf, "abc");
}

// The string buffer has 262144 bytes, one of them for the NUL, so 262143 characters is the longest
// accepted content. The CDATA row is made of '<' only, which would start tags anywhere else.
TEST(XmlTypedRead, StringHoldsUpTo256KiB) {
  struct Case {
    std::string content;
    bool ok;
    size_t size;
  } cases[] = {
      {run('s', 100000), true, 100000},
      {run('s', XML_STRING_BUFFER - 1), true, XML_STRING_BUFFER - 1},
      {run('s', XML_STRING_BUFFER), false, 0},
      {"<![CDATA[" + run('<', 200000) + "]]>", true, 200000},
  };
  for (const Case& c : cases) {
    std::string value = "untouched";
    bool ok = read_first("<s>" + c.content + "</s>", [&](XML_READER& r) { return r.read_string("s", value); });
    EXPECT_EQ(ok, c.ok) << c.content.size();
    if (c.ok) {
      EXPECT_EQ(value.size(), c.size);
    } else {
      EXPECT_EQ(value, "untouched");
    }
  }
}

// A read for another field reads nothing; a successful read leaves the field's
// name current and the stream behind its end tag.
TEST(XmlTypedRead, ReadsChainOverOneRecord) {
  Doc d(
      "<vbox_job><!-- job -->\n"
      "  <os_name>Linux26_64</os_name>\n"
      "  <memory_size_mb>2048</memory_size_mb>\n"
      "  <enable_network/>\n"
      "  <unknown><x>1</x></unknown>\n"
      "  <job_duration>0x10</job_duration>\n"
      "</vbox_job>\n");
  ASSERT_TRUE(d.reader.open_document("vbox_job"));
  std::string os;
  double memory = 0;
  bool network = false;
  int duration = 0;
  int fields = 0, unknown = 0;
  bool complete = false;
  char buf[64];
  while (!d.reader.next_tag()) {
    ASSERT_TRUE(d.reader.got_tag) << d.reader.tag_text;
    if (d.reader.tag_is("/vbox_job")) {
      complete = true;
      break;
    }
    // The chain works because a read for another field returns false without consuming anything,
    // so the next one sees the same tag. At most one of the reads takes the element.
    if (d.reader.read_string("os_name", os) || d.reader.read_double("memory_size_mb", memory) ||
        d.reader.read_bool("enable_network", network) || d.reader.read_int("job_duration", duration)) {
      ++fields;
      // Content and end tag are scanned into other buffers, so tag_text still holds the start tag
      // after a successful read.
      EXPECT_FALSE(d.reader.tag_text[0] == '/');
      continue;
    }
    EXPECT_FALSE(d.reader.read_text("nothing", buf, sizeof buf));
    ++unknown;
    // Passing tag_text itself works because skip_element scans into a buffer of its own; the name
    // it waits for would change under it otherwise.
    d.reader.skip_element(d.reader.tag_text, false, "test");
  }
  EXPECT_TRUE(complete);
  EXPECT_EQ(fields, 4);
  EXPECT_EQ(unknown, 1);
  EXPECT_EQ(os, "Linux26_64");
  EXPECT_EQ(memory, 2048);
  EXPECT_TRUE(network);
  EXPECT_EQ(duration, 16);
}

// --- skip_element --------------------------------------------------------------

TEST(XmlSkipElement, StopsBehindTheMatchingEndTag) {
  // Deep enough to exhaust the stack if each level cost a call frame; the open names are kept on
  // the heap instead.
  const int deep = 200000;
  // An end tag closes only the innermost open element, so in "<x><a></x></a></x>" the first </x>
  // is passed over while a is open. The overlong tag is refused after 4096 of its 5000 characters;
  // the other 904 and the '>' then read as text, and </x> is found behind them. Tags with a '/' in
  // them have nothing to skip.
  struct Case {
    const char* what;
    std::string input;
    const char* next;  // the item after the skip; null: end of input
  } cases[] = {
      {"nested element of the same name", "<x><x>1</x><y/></x><after/>", "after/"},
      {"nested elements", "<x><a><b>t</b></a>text</x><after/>", "after/"},
      {"end tag inside a comment", "<x><!-- </x> --></x><after/>", "after/"},
      {"end tag inside CDATA", "<x><![CDATA[ </x> ]]></x><after/>", "after/"},
      {"end tags of others are passed over", "<x><a></x></a></x><after/>", "after/"},
      {"overlong tag inside", "<x><" + run('q', 5000) + "></x><after/>", "after/"},
      {"overlong text inside", "<x>" + run('q', 10000) + "</x><after/>", "after/"},
      {"self-closing: nothing to skip", "<x/><after/>", "after/"},
      {"end tag: nothing to skip", "</x><after/>", "after/"},
      {"end of input", "<x><y>", nullptr},
      {"0 byte", std::string("<x>\0</x><after/>", 16), nullptr},
      {"deep nesting, unclosed", "<x>" + [&] {
         std::string s;
         for (int i = 0; i < deep; ++i) s += "<a>";
         return s;
       }(), nullptr},
      {"deep nesting, closed", "<x>" + [&] {
         std::string s;
         for (int i = 0; i < deep; ++i) s += "<a>";
         for (int i = 0; i < deep; ++i) s += "</a>";
         return s;
       }() + "</x><after/>", "after/"},
  };
  for (const Case& c : cases) {
    Doc d(c.input);
    ASSERT_FALSE(d.reader.next_tag()) << c.what;
    d.reader.skip_element(d.reader.tag_text, false, "test");
    // Where the skip stopped can be seen only from the next item, or from end of input when the
    // element was never closed.
    bool ended = d.reader.next_tag();
    EXPECT_EQ(ended, c.next == nullptr) << c.what;
    if (!ended && c.next) {
      EXPECT_STREQ(d.reader.tag_text, c.next) << c.what;
    }
  }
}

TEST(XmlSkipElement, VerboseSkipSaysWhatAndWhere) {
  const char* old_tz = getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old_tz ? old_tz : "";
  // The message starts with a local time, so the zone and the clock are both fixed: 1700000000
  // seconds is 22:13:20 on 14 November 2023 in UTC.
  setenv("TZ", "UTC0", 1);
  tzset();
  SCOPED_FAKE_CLOCK clock(1700000000.0);
  {
    Doc d("<start_hour>8</start_hour><after/>");
    ASSERT_FALSE(d.reader.next_tag());
    // Capture begins just before the call and ends when the text is fetched, so only the output of
    // the skip is compared.
    testing::internal::CaptureStderr();
    d.reader.skip_element(d.reader.tag_text, true, "GLOBAL_PREFS::parse_day");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "14-Nov-2023 22:13:20: Unrecognized XML tag '<start_hour>' in GLOBAL_PREFS::parse_day; skipping\n");
    ASSERT_FALSE(d.reader.next_tag());
    EXPECT_STREQ(d.reader.tag_text, "after/");
  }
  {
    Doc d("<start_hour>8</start_hour>");
    ASSERT_FALSE(d.reader.next_tag());
    testing::internal::CaptureStderr();
    d.reader.skip_element(d.reader.tag_text, false, "parse_init_data_file");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  // An unset TZ is not the same as an empty one, so the variable is removed again when there was
  // none. The second tzset makes the C library take up the restored zone.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// --- Entities and in-memory searches -------------------------------------------

TEST(XmlEntities, DecodedLeftToRight) {
  // Output is never decoded again, so "&amp;lt;" gives "&lt;". A reference that is not valid is
  // copied from its "&#" on: "&#&#65;" keeps the first two characters and then decodes the A. The
  // long row of nines is dropped at 999, the first value above 255, well before an int could
  // overflow. "&#0;" ends the string.
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
      {"&#xD;&#xd;&#xA;&#xa;", "\r\r\n\n"},
      {"&#65;&#300;&#;&foo;", "A&#300;&#;&foo;"},
      {"&#255;&#256;", "\xff&#256;"},
      {"&#0065;", "A"},
      {"&#99999999999999999999;", "&#99999999999999999999;"},
      {"&#x41;", "&#x41;"},
      {"&#12", "&#12"},
      {"&#1a;", "&#1a;"},
      {"&#12 ;", "&#12 ;"},
      {"&#", "&#"},
      {"&", "&"},
      {"&amp;lt;", "&lt;"},
      {"a&#0;bc", "a"},
      {"&#&#65;", "&#A"},
      {"no entities", "no entities"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    s.push_back('\0');
    decode_xml_entities(s.data());
    // Decoding works in place and leaves the size of the string as it was, so the result is read
    // up to its first NUL.
    EXPECT_EQ(std::string(s.c_str()), c.out) << c.in;
  }
}

TEST(XmlFind, ElementText) {
  // The text is cut to len - 1 first and trimmed afterwards: with len 6, "ab   cdef" becomes "ab
  // " and then "ab". A pattern without its '>' also matches a tag with attributes, because the
  // search for '>' begins at the pattern.
  struct Case {
    const char* text;
    const char* pattern;
    int len;
    bool ok;
    const char* out;
  } cases[] = {
      {"<soft_link> ../../projects/x/app </soft_link>", "<soft_link>", 256, true, "../../projects/x/app"},
      {"<a x=\"1\">v</a>", "<a", 256, true, "v"},
      {"<a>x &amp; y</a>", "<a>", 256, true, "x & y"},
      {"<a>abcdef</a>", "<a>", 4, true, "abc"},
      {"<a>ab   cdef</a>", "<a>", 6, true, "ab"},
      {"<a>abc</a>", "<a>", 1, true, ""},
      {"<a></a>", "<a>", 256, true, ""},
      {"<a>abc</a>", "<b>", 256, false, "untouched"},
      {"<quirn_dir", "<quirn_dir", 256, false, "untouched"},
      {"<a>text", "<a>", 256, false, "untouched"},
  };
  for (const Case& c : cases) {
    char buf[300] = "untouched";
    EXPECT_EQ(find_element_text(c.text, c.pattern, buf, c.len), c.ok) << c.text;
    EXPECT_STREQ(buf, c.out) << c.text;
  }
  char none[4] = "abc";
  EXPECT_FALSE(find_element_text("<a>x</a>", "<a>", none, 0));
  EXPECT_STREQ(none, "abc");

  std::string s = "untouched";
  // The std::string form goes through a 1024-byte buffer, so 2000 characters come back as 1023.
  EXPECT_TRUE(find_element_text(("<symstore>" + run('y', 2000) + "</symstore>").c_str(), "<symstore>", s));
  EXPECT_EQ(s, run('y', 1023));
  EXPECT_FALSE(find_element_text("<x/>", "<symstore>", s));
  // The failed search must keep the earlier result.
  EXPECT_EQ(s, run('y', 1023));
}

TEST(XmlFind, ElementBool) {
  const std::string long_name = run('n', 300);
  // This search is looser than read_bool about trailing text, so "abc" is found and reads as 0,
  // but it does check errno and refuses the twenty nines. The limit is 251 + 5 = 256, the size of
  // the pattern buffer. In the last row the 300-character name stands in the text, so the length
  // check is really reached; a pattern cut to 255 characters would have matched the 254-character
  // tag.
  struct Case {
    std::string text;
    std::string name;
    bool ok;
    bool out;
  } cases[] = {
      {"<x/><suspend_network/>", "suspend_network", true, true},
      {"<suspend_network />", "suspend_network", true, true},
      {"<suspend_network>1</suspend_network>", "suspend_network", true, true},
      {"<suspend_network>0</suspend_network>", "suspend_network", true, false},
      {"<suspend_network>0x10", "suspend_network", true, true},
      {"<suspend_network>abc</suspend_network>", "suspend_network", true, false},
      {"<suspend_network>99999999999999999999</suspend_network>", "suspend_network", false, false},
      {"<other>1</other>", "suspend_network", false, false},
      {"suspend_network is not a tag", "suspend_network", false, false},
      {"<suspend_network_x>1</suspend_network_x>", "suspend_network", false, false},
      {"<" + run('n', 251) + " />", run('n', 251), true, true},
      // A name too long for the pattern is never matched cut short.
      {"<" + run('n', 254) + "/>" + long_name, long_name, false, false},
  };
  for (const Case& c : cases) {
    for (bool before : {false, true}) {
      bool out = before;
      EXPECT_EQ(find_element_bool(c.text.c_str(), c.name.c_str(), out), c.ok) << c.text.substr(0, 40);
      EXPECT_EQ(out, c.ok ? c.out : before) << c.text.substr(0, 40);
    }
  }
}

TEST(XmlFind, Attribute) {
  // A value that does not fit is cut, so len 3 gives "al". A missing name, missing quotes or an
  // unclosed quote all give the empty string, and only a length of 0 leaves the buffer unwritten.
  struct Case {
    const char* text;
    int len;
    const char* out;  // null: buffer not written
  } cases[] = {
      {"<project name=\"alpha\" x=\"1\">", 64, "alpha"},
      {"<project name=\"alpha\">", 3, "al"},
      {"<project name=\"alpha\">", 1, ""},
      {"<project name=\"alpha\">", 0, nullptr},
      {"<project name=\"\">", 64, ""},
      {"<project id=\"alpha\">", 64, ""},
      {"<project name=alpha>", 64, ""},
      {"<project name=\"alpha>", 64, ""},
  };
  for (const Case& c : cases) {
    char buf[80];
    memset(buf, '#', sizeof buf);
    find_attribute(c.text, "name", buf, c.len);
    if (c.out) {
      EXPECT_STREQ(buf, c.out) << c.text << " " << c.len;
    }
    for (size_t i = std::max(c.len, c.out ? int(strlen(c.out)) + 1 : 0); i < sizeof buf; ++i) {
      ASSERT_EQ(buf[i], '#') << c.text << " " << c.len;
    }
  }
}

// --- Raw elements ----------------------------------------------------------------

TEST(XmlRaw, ReadUntilEndTag) {
  // The end tag is compared with the tail of what has been read, so the false start in "a</</p>"
  // stays in the result. A 0 byte is ordinary data here, unlike in the item scan.
  struct Case {
    std::string input;
    int rc;
    std::string out;
    int next;  // the character behind the end tag
  } cases[] = {
      {"abc</p>rest", 0, "abc", 'r'},
      {"a</</p>", 0, "a</", EOF},
      {std::string("x\0y</p>", 7), 0, std::string("x\0y", 3), EOF},
      {"</p>", 0, "", EOF},
      {"abc</p", -112, "", EOF},
      {"", -112, "", EOF},
  };
  for (const Case& c : cases) {
    Doc d(c.input);
    std::string out = "junk";
    EXPECT_EQ(read_until_end_tag(d.file, "</p>", out), c.rc) << c.input;
    EXPECT_EQ(out, c.out) << c.input;
    // The file must stand directly behind the end tag, so that a caller can go on reading from it.
    EXPECT_EQ(getc(d.file), c.next) << c.input;
  }
}

TEST(XmlRaw, ReadRawElement) {
  {
    // Starts behind the start tag, as read_raw_element expects. The result has two line feeds
    // after the rebuilt start tag: one is added by the function, the other is the first character
    // of the contents.
    Doc d("\n  <max_jobs>2</max_jobs>\n</project_preferences>\n<after/>");
    char* out = nullptr;
    ASSERT_EQ(read_raw_element(d.file, "project_preferences", &out), 0);
    EXPECT_STREQ(out, "<project_preferences>\n\n  <max_jobs>2</max_jobs>\n</project_preferences>");
    free(out);
  }
  // The first row runs into end of file without finding the end tag. The second has its end tag,
  // but a name of 300 characters does not fit the 256-byte tag buffers and is refused before
  // anything is read.
  struct Case {
    std::string input;
    std::string name;
  } failures[] = {
      {"<max_jobs>2</max_jobs>", "project_preferences"},
      {"x</" + run('n', 300) + ">", run('n', 300)},
  };
  for (const Case& c : failures) {
    Doc d(c.input);
    char* out = nullptr;
    EXPECT_EQ(read_raw_element(d.file, c.name.c_str(), &out), -112);
    EXPECT_EQ(out, nullptr);
  }
}

// --- TEXT_STREAM -------------------------------------------------------------------

TEST(XmlTextStream, CharactersLinesAndPrint) {
  Doc d(std::string("\xff\0a\nline two\n", 13));
  EXPECT_EQ(d.stream.read_char(), 255);
  // The stream itself returns a 0 byte like any other; treating it as end of input is left to the
  // item scan.
  EXPECT_EQ(d.stream.read_char(), 0);
  int c = d.stream.read_char();
  EXPECT_EQ(c, 'a');
  d.stream.unread_char(c);
  // Five bytes take four characters and a NUL, so "line two" arrives in two pieces and its line
  // feed alone in a third.
  char line[5];
  EXPECT_STREQ(d.stream.read_line(line, sizeof line), "a\n");
  EXPECT_STREQ(d.stream.read_line(line, sizeof line), "line");
  EXPECT_STREQ(d.stream.read_line(line, sizeof line), " two");
  EXPECT_STREQ(d.stream.read_line(line, sizeof line), "\n");
  EXPECT_EQ(d.stream.read_line(line, sizeof line), nullptr);
  EXPECT_EQ(d.stream.read_char(), EOF);

  Doc w("");
  EXPECT_EQ(w.stream.print("<%s>%d</%s>\n", "n", 42, "n"), 10);
  // A FILE that was written must be repositioned before it is read; this also returns to the start
  // of what print produced.
  rewind(w.file);
  int n = 0;
  EXPECT_TRUE(!w.reader.next_tag() && w.reader.read_int("n", n));
  EXPECT_EQ(n, 42);
}

// --- Robustness ----------------------------------------------------------------------

// Deterministic pseudo-random numbers (splitmix64), the same on every machine.
struct RANDOM {
  uint64_t state;
  uint64_t next() {
    // The unsigned arithmetic is meant to wrap around, which is well defined.
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // A range of 0 gives 0 without drawing a number, which avoids a remainder by zero.
  size_t below(size_t n) { return n ? next() % n : 0; }
};

// Has something for each typed read, plus comments, CDATA, entities, attributes and an unknown
// element nested in one of the same name, so that small edits reach many paths of the scan.
const char base_document[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- a job -->\n"
    "<vbox_job>\n"
    "  <os_name>Linux26_64</os_name>\n"
    "  <memory_size_mb>2048.5</memory_size_mb>\n"
    "  <job_duration>0x10</job_duration>\n"
    "  <minimum_checkpoint_interval>600</minimum_checkpoint_interval>\n"
    "  <bytes>18446744073709551615</bytes>\n"
    "  <enable_network/>\n"
    "  <enable_shared_directory>1</enable_shared_directory>\n"
    "  <copy_to_shared>a &amp; b &#65; &lt;c&gt;</copy_to_shared>\n"
    "  <vm_disk_controller_type><![CDATA[ <sata> &amp; ]]></vm_disk_controller_type>\n"
    "  <!-- comment with <tags> and > signs -->\n"
    "  <port_forward host_port=\"8080\" guest_port=\"80\" nports=\"1\"/>\n"
    "  <unknown a=\"b\"><unknown><x>1</x></unknown><y/>text</unknown>\n"
    "  <trickle_trigger_file>trickle_up.xml</trickle_trigger_file>\n"
    "</vbox_job>\n";

// Applies one to four random edits to its own copy of the document: truncation, a changed byte, an
// inserted character, a deletion, a copied stretch, a long run or a piece of markup.
std::string mutate(std::string doc, RANDOM& rnd) {
  static const char specials[] = "<>/!-[]&#;\"' \n";
  static const char* const fragments[] = {"<!--", "-->", "<![CDATA[", "]]>", "<?xml?>", "&#", "</", "/>",
                                          "<vbox_job>", "</vbox_job>", "&#0;", "&amp"};
  int count = 1 + int(rnd.below(4));
  for (int i = 0; i < count; ++i) {
    // The position may equal the size, which is valid for all the edits that use it and lets them
    // work at the very end.
    size_t at = rnd.below(doc.size() + 1);
    switch (rnd.below(7)) {
      case 0:
        doc.resize(at);
        break;
      case 1:
        // An earlier edit may have emptied the document, and then there is no byte to change.
        if (!doc.empty()) doc[rnd.below(doc.size())] = char(rnd.below(256));
        break;
      case 2:
        doc.insert(at, 1, specials[rnd.below(sizeof specials)]);  // includes the NUL
        break;
      case 3:
        doc.erase(at, rnd.below(64));
        break;
      case 4: {
        size_t from = rnd.below(doc.size() + 1);
        doc.insert(at, doc.substr(from, rnd.below(200)));
        break;
      }
      case 5:
        // Runs of up to 10000 characters go well past the 4096-byte buffers, so the overflow paths
        // are reached too.
        doc.insert(at, rnd.below(10000) + 1, "a<>-] /"[rnd.below(7)]);
        break;
      default:
        doc.insert(at, fragments[rnd.below(sizeof fragments / sizeof *fragments)]);
        break;
    }
  }
  return doc;
}

// Parses like a record parser, with buffers of odd sizes guarded on both
// sides. Returns whether the root's end tag was reached.
bool parse_guarded(const std::string& doc, RANDOM& rnd) {
  const char guard = '\x5a';
  Doc d(doc);
  // The result does not matter: a damaged document that fails to open is parsed on from wherever
  // the reader stopped.
  bool opened = d.reader.open_document("vbox_job");
  EXPECT_LT(strnlen(d.reader.tag_text, XML_TAG_BUFFER), size_t(XML_TAG_BUFFER));
  (void)opened;
  for (int i = 0; i < 100000; ++i) {
    // The product of two draws from 0 to 5 lies between 0 and 25 and is 0 in 11 of 36 cases, so
    // reading without an attribute buffer is tried often.
    int attr_len = int(rnd.below(6)) * int(rnd.below(6));
    std::vector<char> attr(attr_len + 8, guard);
    if (d.reader.next_tag(attr_len ? attr.data() : nullptr, attr_len)) return false;
    EXPECT_LE(strlen(d.reader.tag_text), size_t(XML_TAG_TEXT_MAX));
    for (size_t k = attr_len; k < attr.size(); ++k) EXPECT_EQ(attr[k], guard);
    if (attr_len) {
      EXPECT_LT(strnlen(attr.data(), attr_len), size_t(attr_len));
    }
    if (!d.reader.got_tag) continue;
    if (d.reader.tag_is("/vbox_job")) return true;
    // A copy, to be compared with tag_text after the typed read.
    const std::string tag = d.reader.tag_text;
    // Field names as a record parser gives them: "a/" is tried as field a,
    // end tags match no field.
    std::string name = tag;
    if (!name.empty() && name.back() == '/') name.pop_back();
    // Without this an end tag "/a" would match a field named "/a", and the read would consume what
    // follows the element.
    if (name.find('/') != std::string::npos) name = "no_such_field";
    int iv = 0;
    double dv = 0;
    uint64_t uv = 0;
    bool bv = false;
    std::string sv;
    int len = 1 + int(rnd.below(40));
    std::vector<char> text(len + 8, guard);
    bool accepted = false;
    switch (rnd.below(7)) {
      case 0: accepted = d.reader.read_int(name.c_str(), iv); break;
      case 1: accepted = d.reader.read_double(name.c_str(), dv); break;
      case 2: accepted = d.reader.read_uint64(name.c_str(), uv); break;
      case 3: accepted = d.reader.read_bool(name.c_str(), bv); break;
      case 4: accepted = d.reader.read_text(name.c_str(), text.data(), len); break;
      case 5:
        // Tried only one time in eight because each accepted name allocates a 256 KiB buffer.
        if (rnd.below(8) == 0) accepted = d.reader.read_string(name.c_str(), sv);
        break;
      default: break;
    }
    for (size_t k = len; k < text.size(); ++k) EXPECT_EQ(text[k], guard);
    // Only read_text writes to this buffer. After any other read the first byte is still the guard
    // and there is no terminator to look for.
    if (accepted && text[0] != guard) {
      EXPECT_LT(strnlen(text.data(), len), size_t(len));
    }
    EXPECT_EQ(d.reader.tag_text, tag);  // typed reads leave the current item
    // A typed read that failed halfway has already consumed part of the element; the skip then
    // continues from there to a matching end tag or to the end of input.
    if (!accepted) d.reader.skip_element(d.reader.tag_text, false, "robustness");
  }
  ADD_FAILURE() << "the parse loop did not end";
  return false;
}

void search_guarded(const std::string& doc, RANDOM& rnd) {
  const char guard = '\x5a';
  const char* text = doc.c_str();  // up to the first 0 byte
  // From 0 to 11, so short buffers and the case where nothing may be written both come up.
  int len = int(rnd.below(12));
  std::vector<char> out(len + 8, guard);
  static const char* const patterns[] = {"<os_name>", "<enable_network", "<", ">", "&", "\"", "port_forward"};
  const char* pattern = patterns[rnd.below(sizeof patterns / sizeof *patterns)];
  // Results are ignored, since a damaged document may or may not contain the pattern; only the
  // bytes behind len are checked.
  find_element_text(text, pattern, out.data(), len);
  find_attribute(text, pattern, out.data(), len);
  for (size_t k = len; k < out.size(); ++k) EXPECT_EQ(out[k], guard);
  bool b;
  // find_element_bool adds the '<' itself, so it is taken off the pattern; a lone "<" becomes an
  // empty name.
  find_element_bool(text, pattern[0] == '<' ? pattern + 1 : pattern, b);
  std::string copy = text;
  decode_xml_entities(copy.data());
  // Every replacement writes one byte for at least four read, so decoding can never lengthen the
  // text.
  EXPECT_LE(strlen(copy.c_str()), strlen(text));

  // Reads the whole document from a fresh file, including anything behind a 0 byte that the string
  // searches above could not see.
  Doc d(doc);
  std::string raw;
  read_until_end_tag(d.file, "</vbox_job>", raw);
}

TEST(XmlRobustness, MutatedDocumentsStayInBounds) {
  // A fixed seed, so a failing run can be repeated.
  RANDOM rnd{20261222};
  // The undamaged document must parse to its end first; otherwise failures among the mutated ones
  // would say little.
  EXPECT_TRUE(parse_guarded(base_document, rnd));
  int complete = 0;
  const int documents = 3000;
  // Stops at the first document that fails a check, before thousands of follow-up messages bury
  // it.
  for (int i = 0; i < documents && !HasFailure(); ++i) {
    std::string doc = mutate(base_document, rnd);
    if (parse_guarded(doc, rnd)) ++complete;
    search_guarded(doc, rnd);
  }
  // Both outcomes are exercised: documents that still parse and ones that fail.
  EXPECT_GT(complete, 0);
  // If every document still parsed, the edits would not be reaching the error paths.
  EXPECT_LT(complete, documents);
}

}  // namespace
