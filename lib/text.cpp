/*
 * Turns status codes, times and printf arguments into text, copies and trims C strings in bounded
 * buffers, reads integers out of text with range checks, and computes MD5 digests and base64. The
 * MD5 part is a small state machine: md5_init sets the chaining words, md5_add buffers partial
 * blocks and passes whole ones to md5_blocks, and md5_final pads through md5_add and writes out
 * the words. md5_file and md5_string run that sequence themselves and share digest_hex for the
 * text form. error_text and local_time_text keep their results in function-local static buffers,
 * so a caller that needs two of them at once must copy the first.
 */
#include "lib/text.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cfloat>

namespace {

// Returns a string literal, valid for the whole run, or nullptr for a code with no entry. The
// numbering has gaps, for example -141, -142 and -177, and the null result is what lets error_text
// tell these apart from known codes.
const char* fixed_error_text(int code) {
  switch (code) {
    case 0: return "Success";
    case -100: return "select() failed";
    case -101: return "malloc() failed";
    case -102: return "read() failed";
    case -103: return "write() failed";
    case -104: return "fread() failed";
    case -105: return "fwrite() failed";
    case -106: return "system I/O error";
    case -107: return "connect() failed";
    case -108: return "fopen() failed";
    case -109: return "rename() failed";
    case -110: return "unlink() failed";
    case -111: return "opendir() failed";
    case -112: return "unexpected XML tag or syntax";
    case -113: return "can't resolve hostname";
    case -114: return "file download timed out";
    case -115: return "file upload timed out";
    case -116: return "unexpected null pointer";
    case -117: return "unexpected negative value";
    case -118: return "buffer overflow";
    case -119: return "md5 checksum failed for file";
    case -120: return "RSA key check failed for file";
    case -121: return "open() failed";
    case -122: return "dup() failed";
    case -123: return "no signature";
    case -124: return "thread failure";
    case -125: return "caught signal";
    case -126: return "bad file format";
    case -127: return "transient upload error";
    case -128: return "permanent upload error";
    case -129: return "user preferences say can't start work";
    case -130: return "already attached to project";
    case -131: return "file size too big";
    case -132: return "getrusage() failed";
    case -133: return "benchmark failed";
    case -134: return "hex format key data bad";
    case -135: return "getaddrinfo() failed";
    case -136: return "no database rows found in lookup/enumerate";
    case -137: return "database lookup not unique";
    case -138: return "can't connect to database";
    case -139: return "gets()/fgets() failed";
    case -140: return "scanf()/fscanf() failed";
    case -143: return "readdir() failed";
    case -144: return "shmget() failed";
    case -145: return "shmctl() failed";
    case -146: return "shmat() failed";
    case -147: return "fork() failed";
    case -148: return "exec() failed";
    case -149: return "process didn't exit";
    case -150: return "system call not implemented";
    case -151: return "gethostname() failed";
    case -152: return "netopen() failed";
    case -153: return "socket() failed";
    case -154: return "fcntl() failed";
    case -155: return "authentication error";
    case -156: return "scheduler shared memory contents bad";
    case -157: return "async select() failed";
    case -158: return "bad result state";
    case -159: return "can't init database";
    case -160: return "state files have redundant entries";
    case -161: return "not found";
    case -162: return "no exit status in scheduler request";
    case -163: return "file missing";
    case -164: return "kill() or TerminateProcess() failed";
    case -165: return "semget() failed";
    case -166: return "semctl() failed";
    case -167: return "semop() failed";
    case -168: return "ftok() failed";
    case -169: return "SOCKS: unknown error";
    case -170: return "SOCKS: request failed";
    case -171: return "SOCKS: bad user password";
    case -172: return "SOCKS: unknown server version";
    case -173: return "SOCKS: unsupported";
    case -174: return "SOCKS: can't reach host";
    case -175: return "SOCKS: connection refused";
    case -176: return "timer init";
    case -178: return "invalid parameter";
    case -179: return "signal op";
    case -180: return "bind() failed";
    case -181: return "listen() failed";
    case -182: return "timeout";
    case -183: return "project down";
    case -184: return "transient HTTP error";
    case -185: return "result start failed";
    case -186: return "result download failed";
    case -187: return "result upload failed";
    case -188: return "bad username";
    case -189: return "invalid URL";
    case -190: return "bad major version";
    case -191: return "no option";
    case -192: return "mkdir() failed";
    case -193: return "invalid event";
    case -194: return "already running";
    case -195: return "no app version";
    case -196: return "user already did result for this workunit";
    case -197: return "result aborted via GUI";
    case -198: return "insufficient resources";
    case -199: return "retry";
    case -200: return "wrong size";
    case -201: return "user permission";
    case -202: return "can't get shared mem segment name";
    case -203: return "no available network connection";
    case -204: return "operation in progress";
    case -205: return "bad email address";
    case -206: return "bad password";
    case -207: return "email already registered";
    case -208: return "account creation disabled";
    case -209: return "Couldn't start master page download";
    case -210: return "Couldn't download master page";
    case -211: return "Couldn't parse master page";
    case -212: return "Invalid account key";
    case -213: return "Couldn't write account file";
    case -214: return "Couldn't attach because of server error";
    case -215: return "signing key failure";
    case -216: return "fflush() failed";
    case -217: return "fsync() failed";
    case -218: return "truncate() failed";
    case -219: return "wrong URL";
    case -220: return "coprocs with duplicate names detected";
    case -222: return "getgrnam() failed";
    case -223: return "chown() failed";
    case -224: return "permanent HTTP error";
    case -225: return "file name is empty or has '..'";
    case -226: return "application exited too many times";
    case -227: return "rmdir() failed";
    case -229: return "symlink() failed";
    case -230: return "DB connection lost during enumeration";
    case -231: return "encryption error";
    case -232: return "job was aborted on client exit";
    case -235: return "a /proc entry was not parsed correctly";
    case -236: return "statfs() failed";
    case -237: return "pipe() failed";
    case -238: return "HTTPS needed";
    case -239: return "chmod() failed";
    case -240: return "stat() failed";
    case -241: return "fclose() failed";
    case -242: return "This project requires to consent to its terms of use";
    case -243: return "invalid state";
    case 404: return "HTTP file not found";
    case 407: return "HTTP proxy authentication failure";
    case 416: return "HTTP range request error";
    case 417: return "HTTP expectation failed";
    case 500: return "HTTP internal server error";
    case 501: return "HTTP not implemented";
    case 502: return "HTTP bad gateway";
    case 503: return "HTTP service unavailable";
    case 504: return "HTTP gateway timeout";
    default: return nullptr;
  }
}

}  // namespace

const char* error_text(int code) {
  // Used just for codes without an entry; a known code returns its literal and leaves an earlier
  // result in this buffer intact.
  static char buf[128];
  const char* text = fixed_error_text(code);
  if (text) return text;
  snprintf(buf, sizeof buf, "Error %d", code);
  return buf;
}

std::string formatted_text(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // The formatting lives in the va_list variant so that both entry points share it. This function
  // started ap, so it also ends it, after the call has consumed it.
  std::string text = vformatted_text(format, ap);
  va_end(ap);
  return text;
}

std::string vformatted_text(const char* format, va_list ap) {
  va_list again;
  // A va_list can be walked just once, and the first vsnprintf uses up ap. The copy has to be made
  // before that call so that a long result can be formatted a second time.
  va_copy(again, ap);
  char small[512];
  int n = vsnprintf(small, sizeof small, format, ap);
  std::string text;
  // vsnprintf returns the full length without the NUL, even when it had to cut. A result of 511
  // characters fits small with its NUL; one of 512 takes the second pass. A negative result, a
  // formatting error, matches neither branch and leaves text empty.
  if (n >= 0 && size_t(n) < sizeof small) {
    text.assign(small, size_t(n));
  } else if (n > 0) {
    // The extra byte gives vsnprintf room for its NUL; without it the last character would be
    // lost. The final resize drops that byte again, so size() equals the printed length.
    text.resize(size_t(n) + 1);
    vsnprintf(text.data(), text.size(), format, again);
    text.resize(size_t(n));
  }
  va_end(again);
  return text;
}

size_t bounded_copy(char* dst, const char* src, size_t size) {
  size_t n = strlen(src);
  // With size 0 there is no room even for the NUL, and size - 1 would wrap to a huge value, so dst
  // is left alone and just the length is reported.
  if (size) {
    // One byte stays reserved for the NUL. For "abcdef" and size 4, n is 6 and k is 3, so dst
    // becomes "abc" and the result 6 tells the caller that text was cut.
    size_t k = n < size - 1 ? n : size - 1;
    memcpy(dst, src, k);
    dst[k] = 0;
  }
  return n;
}

size_t bounded_append(char* dst, const char* src, size_t size) {
  // dst must already be terminated, even when size is 0, because its length is measured before
  // size is looked at.
  size_t had = strlen(dst);
  size_t n = strlen(src);
  // The zero test comes first because size - 1 would wrap. A dst that is already full, or longer
  // than size allows, is left as it is instead of being shortened.
  if (size == 0 || had >= size - 1) return had + n;
  size_t room = size - 1 - had;
  // Example: "ab" plus "xyz" with size 4 leaves room for 1 character, so dst becomes "abx" and the
  // result is 2 + 3 = 5.
  size_t k = n < room ? n : room;
  memcpy(dst + had, src, k);
  dst[had + k] = 0;
  return had + n;
}

void copy_overlapping(char* dst, const char* src) {
  // The assignment is the loop condition, so the NUL is copied before the loop ends. Going forward
  // one byte at a time reads a source byte before a later write can reach it when dst lies lower;
  // strcpy gives no such promise for overlapping buffers.
  while ((*dst++ = *src++)) {
  }
}

bool is_xml_space(int c) {
  // The explicit list keeps the answer independent of the current locale, which isspace would
  // consult.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void trim_whitespace(char* s) {
  // The end is trimmed first, so a string of nothing but whitespace gives n = 0 and the scan for
  // leading whitespace stops at once.
  size_t n = strlen(s);
  while (n && is_xml_space(static_cast<unsigned char>(s[n - 1]))) --n;
  s[n] = 0;
  size_t lead = 0;
  while (lead < n && is_xml_space(static_cast<unsigned char>(s[lead]))) ++lead;
  // The regions overlap, so memcpy would not do. The + 1 carries the NUL along: for "  a", n is 3
  // and lead is 2, so 2 bytes move to the front.
  if (lead) memmove(s, s + lead, n - lead + 1);
}

void trim_whitespace(std::string& s) {
  size_t n = s.size();
  while (n && is_xml_space(static_cast<unsigned char>(s[n - 1]))) --n;
  size_t lead = 0;
  while (lead < n && is_xml_space(static_cast<unsigned char>(s[lead]))) ++lead;
  // n is an index into the untrimmed string, so the tail must go before the front. For " a ", n is
  // 2 and lead is 1: the first erase leaves " a", the second "a".
  s.erase(n);
  s.erase(0, lead);
}

const char* local_time_text(double t) {
  static char buf[100];
  // Zero stands for no time at all, so it gives dashes and not the start of the epoch.
  if (t == 0) {
    bounded_copy(buf, "---", sizeof buf);
    return buf;
  }
  // The cast drops the fraction, so for positive times 9.9 seconds shows as 9 and is not rounded
  // up.
  time_t whole = static_cast<time_t>(t);
  struct tm tm;
  // localtime_r fails when the year can't be represented, and strftime returns 0 when the text
  // doesn't fit, which leaves buf's contents unspecified. Both cases therefore write the dashes
  // afresh.
  if (!localtime_r(&whole, &tm) || !strftime(buf, sizeof buf, "%d-%b-%Y %H:%M:%S", &tm)) {
    bounded_copy(buf, "---", sizeof buf);
  }
  return buf;
}

// Infinity is above DBL_MAX, and a comparison with NaN is false, so one test rejects both.
bool is_finite_value(double x) { return std::fabs(x) <= DBL_MAX; }

int clamp_to_int(double x) {
  // NaN is the one value unequal to itself. It must be caught first, since it would fail both
  // range tests below and reach the cast, where converting it is undefined.
  if (!(x == x)) return 0;
  // Both limits are exact as doubles, and the tests include them, so a value that reaches the cast
  // lies strictly between them and its truncation fits an int.
  if (x >= 2147483647.0) return 2147483647;
  if (x <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(x);
}

int text_to_int(const char* text) {
  errno = 0;
  // strtoll saturates at the limits of long long when the digits run on, so even a 23-digit number
  // arrives as a large value that the tests below clamp. Base 10 is fixed: "010" gives 10, and
  // "0x10" stops at the x and gives 0.
  long long v = strtoll(text, nullptr, 10);
  if (v > 2147483647LL) return 2147483647;
  if (v < -2147483648LL) return -2147483647 - 1;
  return static_cast<int>(v);
}

// Walks text once with a single pointer. Before each value but the first it needs one exact
// separator, so separators must hold at least count - 1 characters. A return of i in the loop
// means that values[0] to values[i - 1] are stored and the rest are untouched.
int scan_ints(const char* text, const char* separators, int* values, int count) {
  const char* p = text;
  for (int i = 0; i < count; ++i) {
    // The separator must follow the previous digits directly: "6 .1" stops after one value.
    // Whitespace after it is skipped, so "6. 1" reads both.
    if (i > 0 && *p++ != separators[i - 1]) return i;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // A sign without a digit after it doesn't count as a number, nor does an empty remainder, and
    // either ends the scan here.
    if (!isdigit(static_cast<unsigned char>(*p))) return i;
    long long v = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
      v = v * 10 + (*p - '0');
      // The bound is one above the largest int because the sign is not applied yet, and
      // -2147483648 has to pass. Testing after every digit also keeps v far from overflowing long
      // long, however many digits follow.
      if (v > 2147483648LL) return i;
    }
    if (negative) v = -v;
    // After the sign is applied, the one value still out of range is +2147483648.
    if (v > 2147483647LL) return i;
    values[i] = static_cast<int>(v);
  }
  return count;
}

// ---- MD5 (RFC 1321) ----

namespace {

// c must lie between 1 and 31, since a shift by 32 is undefined for a 32-bit value. The step
// shifts in md5_blocks run from 4 to 23.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

inline uint32_t load_le32(const unsigned char* p) {
  // Assembling the word from bytes works for any alignment and host byte order: 01 02 03 04 gives
  // 0x04030201. The casts come before the shifts because a byte promoted to int could overflow
  // into the sign bit when shifted by 24.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Picks the bit of y where x is 1 and the bit of z where x is 0, using three operations instead of
// the four of the usual and/or form.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements with no braces around them, so it can't be the body of an unbraced if
// or loop. The argument a is assigned and must be a plain variable.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  a += (x) + (t) + f(b, c, d);           \
  a = rotl(a, s) + (b)
// G split in two independent terms, so the adds need not wait for each other.
#define MD5_STEP_G(a, b, c, d, x, t, s) \
  a += (x) + (t) + (~(d) & (c));        \
  a += (d) & (b);                       \
  a = rotl(a, s) + (b)

// Runs the compression function over n whole 64-byte blocks.
void md5_blocks(MD5_STATE& st, const unsigned char* p, size_t n) {
  // The chaining words stay in locals for the whole run and go back to st after the last block. p
  // may point at st.block, which is fine because nothing but those four words is written.
  uint32_t a = st.a, b = st.b, c = st.c, d = st.d;
  for (; n; --n, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(p + 4 * i);
    // The words as they stood before this block, needed again after the 64 steps.
    const uint32_t sa = a, sb = b, sc = c, sd = d;

    // Instead of moving values between variables, the calls rotate the argument names: a, d, c, b
    // are updated in turn, and the pattern repeats every four steps. Each step needs the result of
    // the one before, so the order is fixed. This round takes the message words in sequence.
    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    // The second round starts at word 1 and advances by 5 modulo 16: 1, 6, 11, 0, 5 and so on.
    MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP_G(d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP_G(a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP_G(d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP_G(b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // The third round starts at word 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    // The fourth round starts at word 0 and advances by 7 modulo 16: 0, 7, 14, 5, 12.
    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

    // Adding the saved words chains the blocks: the sums are the input state of the next block, or
    // the result after the last one.
    a += sa;
    b += sb;
    c += sc;
    d += sd;
  }
  st.a = a;
  st.b = b;
  st.c = c;
  st.d = d;
}

#undef MD5_STEP
#undef MD5_STEP_G
#undef MD5_F
#undef MD5_H
#undef MD5_I

void digest_hex(const unsigned char digest[16], char* hex) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // The high half of the byte comes first, so 0xd4 becomes "d4". hex needs room for 33 bytes
    // with the NUL.
    hex[2 * i] = digits[digest[i] >> 4];
    hex[2 * i + 1] = digits[digest[i] & 15];
  }
  hex[32] = 0;
}

}  // namespace

void md5_init(MD5_STATE& s) {
  s.a = 0x67452301;
  s.b = 0xefcdab89;
  s.c = 0x98badcfe;
  s.d = 0x10325476;
  s.length = 0;
  // block needs no clearing, because bytes at or beyond block_used are not read.
  s.block_used = 0;
}

// Works in three stages: top up a partly filled block, hash whole blocks straight from the
// caller's memory, then store the rest. With 60 bytes buffered and 200 added, 4 complete the
// block, 192 go through as 3 blocks and 4 are kept. block_used is below 64 again on return, which
// the next call and md5_final rely on.
void md5_add(MD5_STATE& s, const void* data, size_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  s.length += length;
  if (s.block_used) {
    size_t take = 64 - s.block_used;
    if (take > length) take = length;
    memcpy(s.block + s.block_used, p, take);
    s.block_used += take;
    p += take;
    length -= take;
    // The piece was too short to fill the block. Going on would hash a block with stale bytes at
    // its end.
    if (s.block_used < 64) return;
    md5_blocks(s, s.block, 1);
    s.block_used = 0;
  }
  size_t whole = length / 64;
  if (whole) md5_blocks(s, p, whole);
  p += whole * 64;
  length -= whole * 64;
  if (length) {
    memcpy(s.block, p, length);
    s.block_used = length;
  }
}

void md5_final(MD5_STATE& s, unsigned char digest[16]) {
  // Taken before padding, because md5_add counts the padding bytes too. The product wraps modulo
  // 2^64, which is what MD5 prescribes for the length field.
  uint64_t bits = s.length * 8;
  // 72 bytes cover the worst case: with 56 bytes buffered, 64 of padding and 8 of length. The
  // initializer zeroes everything after the 0x80 marker.
  unsigned char pad[72] = {0x80};
  // Pads until 8 bytes are missing to a block edge, with at least one byte of padding. With 55
  // bytes buffered padlen is 1; with 56 the length no longer fits, so it is 64 and a second block
  // is used.
  size_t padlen = (s.block_used < 56 ? 56 : 120) - s.block_used;
  for (int i = 0; i < 8; ++i) pad[padlen + i] = static_cast<unsigned char>(bits >> (8 * i));
  uint64_t keep = s.length;
  md5_add(s, pad, padlen + 8);
  // Puts the count back to the message bytes alone. The chaining words are not reset, so a new
  // message needs md5_init.
  s.length = keep;
  const uint32_t words[4] = {s.a, s.b, s.c, s.d};
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 4; ++i) digest[4 * w + i] = static_cast<unsigned char>(words[w] >> (8 * i));
}

int md5_file(const char* path, char* hex, double& size) {
  size = 0;
  // The e in the mode asks for close-on-exec, so a program started meanwhile doesn't inherit the
  // descriptor.
  FILE* f = fopen(path, "rbe");
  if (!f) {
    // fprintf may change errno, and perror prints its text, so the value is saved across the first
    // message.
    int e = errno;
    fprintf(stderr, "md5_file: can't open %s\n", path);
    errno = e;
    perror("md5_file");
    return -108;
  }
  MD5_STATE s;
  md5_init(s);
  unsigned char buf[4096];
  for (;;) {
    size_t n = fread(buf, 1, sizeof buf, f);
    if (n == 0) break;
    md5_add(s, buf, n);
    size += static_cast<double>(n);
  }
  unsigned char digest[16];
  md5_final(s, digest);
  digest_hex(digest, hex);
  fclose(f);
  return 0;
}

std::string md5_string(const char* data, int length) {
  MD5_STATE s;
  md5_init(s);
  // A zero or negative length gives the digest of the empty string without touching data; cast to
  // size_t, a negative one would become enormous.
  if (length > 0) md5_add(s, data, static_cast<size_t>(length));
  unsigned char digest[16];
  md5_final(s, digest);
  char hex[33];
  digest_hex(digest, hex);
  return std::string(hex, 32);
}

std::string base64_encode(const unsigned char* data, size_t length) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes from the top. "foo" is 0x666f6f,
    // giving 25, 38, 61 and 47, which is "Zm9v". The first index needs no mask, as nothing lies
    // above bit 23.
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (length - i == 1) {
    // One byte left fills two characters, the second padded with zero bits: "f" gives 25 and 32,
    // so "Zg==".
    uint32_t v = uint32_t(data[i]) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (length - i == 2) {
    // Two bytes left fill three characters: "fo" gives 25, 38 and 60, so "Zm8=".
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}
