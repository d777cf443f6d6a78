/*
 * Checks the text functions mostly through tables of inputs and expected results, with messages
 * that name the failing row. The buffer tests fill memory with a marker first, so that a write
 * beyond the allowed size shows up. The MD5 tests start from published digests, then compare data
 * fed in pieces and read from files with the digest that md5_string gives for the same bytes. The
 * file tests share a fixture that supplies a temporary directory.
 */
#include "lib/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "lib/testing/temp_dir.h"

namespace {

TEST(ErrorText, ExactlyTheTableCodesHaveFixedTexts) {
  int fixed = 0;
  // Counts the codes whose text differs from the fallback form. Adding or removing an entry within
  // this range changes the total, so the expected number must follow the table; a changed wording
  // alone doesn't, and is caught just for the codes listed in the next test.
  for (int code = -100000; code <= 100000; ++code) {
    char formatted[32];
    snprintf(formatted, sizeof formatted, "Error %d", code);
    if (strcmp(error_text(code), formatted) != 0) ++fixed;
  }
  EXPECT_EQ(fixed, 147);
}

// Mixes known codes with the gaps beside them, such as -141 and -142 between -140 and -143, so
// that an entry shifted by one shows. The smallest int checks that the fallback handles the full
// range.
TEST(ErrorText, Messages) {
  struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {-100, "select() failed"},
      {-108, "fopen() failed"},
      {-112, "unexpected XML tag or syntax"},
      {-140, "scanf()/fscanf() failed"},
      {-141, "Error -141"},
      {-142, "Error -142"},
      {-143, "readdir() failed"},
      {-148, "exec() failed"},
      {-161, "not found"},
      {-164, "kill() or TerminateProcess() failed"},
      {-177, "Error -177"},
      {-182, "timeout"},
      {-221, "Error -221"},
      {-225, "file name is empty or has '..'"},
      {-228, "Error -228"},
      {-233, "Error -233"},
      {-234, "Error -234"},
      {-242, "This project requires to consent to its terms of use"},
      {-243, "invalid state"},
      {-244, "Error -244"},
      {-99, "Error -99"},
      {1, "Error 1"},
      {404, "HTTP file not found"},
      {407, "HTTP proxy authentication failure"},
      {504, "HTTP gateway timeout"},
      {505, "Error 505"},
      {std::numeric_limits<int>::min(), "Error -2147483648"},
  };
  for (const auto& c : cases) EXPECT_STREQ(error_text(c.code), c.text) << c.code;
}

TEST(BoundedCopy, CutsAndReportsTheFullLength) {
  struct {
    // left is the expected content of the buffer and result the expected return value. "abcd" with
    // size 4 is the edge case: one character too many, so it is cut and the result equals size.
    const char* src;
    size_t size;
    const char* left;
    size_t result;
  } cases[] = {
      {"abcdef", 4, "abc", 6}, {"abc", 4, "abc", 3}, {"abcd", 4, "abc", 4},
      {"", 4, "", 0},          {"abc", 1, "", 3},
  };
  for (const auto& c : cases) {
    char buf[8];
    // The marker bytes make the check of buf[c.size] meaningful. The sizes in the table stay at 4
    // or less, so that index is inside the 8-byte buffer.
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(bounded_copy(buf, c.src, c.size), c.result) << c.src;
    EXPECT_STREQ(buf, c.left) << c.src;
    EXPECT_EQ(buf[c.size], 'Z') << "wrote past size for " << c.src;
  }
  // Size 0 is tested apart from the table because nothing is written then, not even a NUL, so the
  // loop's string comparison would have no terminated text to read.
  char untouched[2] = {'Q', 0};
  EXPECT_EQ(bounded_copy(untouched, "xyz", 0), 3u);
  EXPECT_EQ(untouched[0], 'Q');
}

// Besides cutting, the rows cover a dst that is exactly full, one longer than size and a size of
// 0. In those three dst must stay as it was while the result still counts both lengths.
TEST(BoundedAppend, AppendsWhatFits) {
  struct {
    const char* dst;
    const char* src;
    size_t size;
    const char* left;
    size_t result;
  } cases[] = {
      {"ab", "xyz", 4, "abx", 5}, {"ab", "x", 4, "abx", 3},   {"", "xyz", 4, "xyz", 3},
      {"abc", "xyz", 4, "abc", 6}, {"abcdef", "x", 4, "abcdef", 7}, {"ab", "xyz", 0, "ab", 5},
  };
  for (const auto& c : cases) {
    char buf[16];
    memset(buf, 'Z', sizeof buf);
    strcpy(buf, c.dst);
    EXPECT_EQ(bounded_append(buf, c.src, c.size), c.result) << c.dst << "+" << c.src;
    EXPECT_STREQ(buf, c.left) << c.dst << "+" << c.src;
  }
}

TEST(CopyOverlapping, ShiftsATailLeft) {
  char buf[] = "0123456789";
  // Source and destination are in the same array with overlapping ranges. The second call moves
  // the tail by a single byte, the tightest overlap, and so removes the 5.
  copy_overlapping(buf, buf + 4);
  EXPECT_STREQ(buf, "456789");
  copy_overlapping(buf + 1, buf + 2);
  EXPECT_STREQ(buf, "46789");
}

// Runs one table through the char buffer and the std::string overload, so the two can't drift
// apart unnoticed. An input of whitespace alone and an empty one must both end up empty.
TEST(TrimWhitespace, BothForms) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {" \t a b \n", "a b"}, {" \t\r\n\v\f", ""}, {"", ""}, {"x", "x"},
      {"\xa0x\xa0", "\xa0x\xa0"},  // bytes of 128 and above stay
      {"  lead", "lead"}, {"trail  ", "trail"},
  };
  for (const auto& c : cases) {
    char buf[32];
    strcpy(buf, c.in);
    trim_whitespace(buf);
    EXPECT_STREQ(buf, c.out) << '"' << c.in << '"';
    std::string s = c.in;
    trim_whitespace(s);
    EXPECT_EQ(s, c.out) << '"' << c.in << '"';
  }
}

TEST(LocalTimeText, FormatsWholeSecondsOrDashes) {
  EXPECT_STREQ(local_time_text(0), "---");
  const char* old = getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned. Further
  // down, old is used just to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  // The expected text is fixed, so the zone has to be fixed too. tzset follows because localtime_r
  // isn't required to read TZ again by itself.
  setenv("TZ", "UTC", 1);
  tzset();
  // The .9 shows that the fraction is dropped: rounding would give 10 seconds instead of 09. A
  // failed EXPECT doesn't leave the function, so the zone is restored either way.
  EXPECT_STREQ(local_time_text(1709647629.9), "05-Mar-2024 14:07:09");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(IsFiniteValue, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  // The largest double of either sign is still finite, which pins the comparison as inclusive.
  struct {
    double x;
    bool finite;
  } cases[] = {
      {0, true},     {-1.5, true},  {1.7976931348623157e308, true}, {-1.7976931348623157e308, true},
      {inf, false},  {-inf, false}, {std::nan(""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_finite_value(c.x), c.finite) << c.x;
}

// RFC 1321, appendix A.5.
struct MD5_VECTOR {
  const char* text;
  const char* digest;
};
// The lengths matter as well as the texts: 62 characters leave no room for the length field and
// push it into a second block, and 80 characters fill one block and start another.
const MD5_VECTOR kMd5Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Numbers from files and messages reach int without undefined behaviour.
TEST(OutsideNumbers, DoublesClampToInt) {
  const double inf = std::numeric_limits<double>::infinity();
  // 600.9 and -600.9 tell cutting toward zero from rounding down, which would give -601 for the
  // second. The two limits themselves must come through unchanged.
  const struct {
    double in;
    int out;
  } cases[] = {
      {0, 0},           {600.9, 600},          {-600.9, -600},     {1e10, 2147483647},
      {inf, 2147483647}, {-1e10, -2147483647 - 1}, {-inf, -2147483647 - 1},
      {std::nan(""), 0}, {2147483647.0, 2147483647}, {-2147483648.0, -2147483647 - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_to_int(c.in), c.out) << c.in;
}

TEST(OutsideNumbers, TextToIntClampsWhereAtoiWraps) {
  // 4294967296 is 2^32, whose low 32 bits are zero, so a conversion that wrapped would give 0
  // instead of the limit. The 23-digit number is too large even for long long.
  const struct {
    const char* in;
    int out;
  } cases[] = {
      {"3\n", 3},          {" -7 rest", -7},   {"", 0},   {"abc", 0},
      {"4294967296", 2147483647}, {"-4294967296", -2147483647 - 1},
      {"99999999999999999999999", 2147483647}, {"0x10", 0},  {"010", 10},
  };
  for (const auto& c : cases) EXPECT_EQ(text_to_int(c.in), c.out) << c.in;
}

// Where sscanf would store a wrapped value, the number is not read.
TEST(OutsideNumbers, ScanIntsReadsWhatSscanfReadsWithinRange) {
  // read is the expected return value and values the numbers stored before the scan stopped.
  // 4294967303 is 2^32 + 7, which would pass for a plausible 7 if it wrapped. In "6..1" the first
  // dot matches, but the second is no digit, so one value is read.
  const struct {
    const char* in;
    const char* separators;
    int count;
    int read;
    std::vector<int> values;
  } cases[] = {
      {"7.0.14r161095", "..", 3, 3, {7, 0, 14}},
      {" 6.1.38", "..", 3, 3, {6, 1, 38}},
      {"6. 1.+2", "..", 3, 3, {6, 1, 2}},
      {"6.1", "..", 3, 2, {6, 1}},
      {"6..1", "..", 3, 1, {6}},
      {"WARNING 6.1.2", "..", 3, 0, {}},
      {"00:01:02.500000 Guest Log:", "::.", 4, 4, {0, 1, 2, 500000}},
      {"-1:-2147483648:3.4", "::.", 4, 4, {-1, -2147483647 - 1, 3, 4}},
      {"2147483647.0.0", "..", 3, 3, {2147483647, 0, 0}},
      {"4294967303.2.6", "..", 3, 0, {}},
      {"7.2147483648.0", "..", 3, 1, {7}},
      {"1:2:3.99999999999999999999", "::.", 4, 3, {1, 2, 3}},
      {"-2147483649:0:0.0", "::.", 4, 0, {}},
      {"", "..", 3, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // No row stores -9, so a slot that still holds it was not written. The last loop uses this to
    // check that a rejected number leaves its slot alone.
    int values[4] = {-9, -9, -9, -9};
    // Must be an ASSERT: a larger return value would mean values the table doesn't describe, and
    // the loops below depend on c.read being right.
    ASSERT_EQ(scan_ints(c.in, c.separators, values, c.count), c.read);
    for (int i = 0; i < c.read; ++i) EXPECT_EQ(values[i], c.values[i]) << i;
    for (int i = c.read; i < 4; ++i) EXPECT_EQ(values[i], -9) << i;
  }
}

TEST(FormattedText, AnyLength) {
  EXPECT_EQ(formatted_text("%d-%s", 7, "x"), "7-x");
  EXPECT_EQ(formatted_text("%s", ""), "");
  // 5002 characters with the brackets exceed the 512-byte stack buffer, so this takes the second
  // formatting pass. The closing bracket shows that the end wasn't cut.
  std::string long_text(5000, 'y');
  EXPECT_EQ(formatted_text("<%s>", long_text.c_str()), "<" + long_text + ">");
}

TEST(Md5, Rfc1321Suite) {
  for (const auto& v : kMd5Suite) EXPECT_EQ(md5_string(v.text, strlen(v.text)), v.digest) << v.text;
}

std::string hex_of(const unsigned char d[16]) {
  char hex[33];
  // Each call writes two digits and a NUL, and the next call overwrites that NUL. The last one
  // lands in hex[32], which is why the array has 33 bytes.
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

TEST(Md5, PiecesGiveTheSameDigestAsOneBlock) {
  // Lengths around the 56- and 64-byte padding and block edges, split at every
  // point, so buffered and direct block paths both run.
  std::string data;
  // Since 7 is odd, the 200 bytes are all different, so a byte put in the wrong place or a block
  // hashed twice would change the digest.
  for (int i = 0; i < 200; ++i) data += static_cast<char>(i * 7 + 3);
  for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
    std::string whole = md5_string(data.data(), static_cast<int>(len));
    // Both ends are included, so one of the two pieces is empty at cut 0 and at cut len, and
    // md5_add must accept a length of 0.
    for (size_t cut = 0; cut <= len; ++cut) {
      MD5_STATE s;
      md5_init(s);
      md5_add(s, data.data(), cut);
      md5_add(s, data.data() + cut, len - cut);
      unsigned char d[16];
      md5_final(s, d);
      ASSERT_EQ(hex_of(d), whole) << "length " << len << " cut " << cut;
    }
  }
  // A million 'a' (a long-message check, over many 4096-byte pieces).
  std::string a(4096, 'a');
  MD5_STATE s;
  md5_init(s);
  for (int i = 0; i < 244; ++i) md5_add(s, a.data(), a.size());
  // 244 pieces of 4096 make 999424 bytes, and the last call adds the missing 576.
  md5_add(s, a.data(), 1000000 - 244 * 4096);
  unsigned char d[16];
  md5_final(s, d);
  EXPECT_EQ(hex_of(d), "7707d6ae4e027c70eea2a935c2296f21");
}

// Gives each test its own directory, since gtest builds a new fixture object per test. A fatal
// failure in SetUp keeps the test body from running without a usable directory.
class Md5File : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_.file(name);
    write_file(path, content);
    return path;
  }
  SCOPED_TEMP_DIR dir_{"vmc_md5_"};
};

TEST_F(Md5File, DigestAndSize) {
  std::string big;
  // 10000 bytes need three reads of md5_file's 4096-byte buffer, the last one partial. The period
  // of 251 doesn't divide 4096, so the reads see different content.
  for (int i = 0; i < 10000; ++i) big += static_cast<char>(i % 251);
  struct {
    std::string content;
    // The 4096-byte file fills the read buffer exactly, so the end is found by a following read
    // that returns nothing.
    const char* name;
  } cases[] = {{"", "empty"}, {"abc", "abc"}, {std::string(4096, 'q'), "block"}, {big, "big"}};
  for (const auto& c : cases) {
    std::string path = write(c.name, c.content);
    char hex[33];
    // Starts at a value that can't be a byte count, so a size left unset would fail, even for the
    // empty file.
    double size = -1;
    ASSERT_EQ(md5_file(path.c_str(), hex, size), 0) << c.name;
    EXPECT_EQ(std::string(hex), md5_string(c.content.data(), c.content.size())) << c.name;
    EXPECT_EQ(size, static_cast<double>(c.content.size())) << c.name;
  }
  char hex[33];
  double size;
  // The string returned by write is a temporary that lives until the call is done, so c_str()
  // stays valid for md5_file.
  ASSERT_EQ(md5_file(write("e", "").c_str(), hex, size), 0);
  EXPECT_STREQ(hex, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(Md5File, MissingFileIsFopenFailure) {
  std::string path = dir_.file("absent");
  char hex[33] = "untouched";
  double size = 5;
  // Capturing has to start before the call, because the message goes straight to stderr.
  testing::internal::CaptureStderr();
  EXPECT_EQ(md5_file(path.c_str(), hex, size), -108);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(size, 0);
  // rfind with position 0 can match just at the start, so this is a prefix test. What follows the
  // second "md5_file: " is the system's errno text, which differs between platforms and isn't
  // compared.
  EXPECT_EQ(err.rfind("md5_file: can't open " + path + "\nmd5_file: ", 0), 0u) << err;
}

// The prefixes of "foobar" run through all three remainders of length modulo 3, and so through no
// padding, two signs and one.
TEST(Base64, Rfc4648Vectors) {
  struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size()), c.out) << c.in;
}

}  // namespace
