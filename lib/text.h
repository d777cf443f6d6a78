// Encodings and strings: the error texts of the status codes, bounded C string
// copies, trimming, the library's time stamp, MD5 (RFC 1321) and base64
// (RFC 4648). Everything here is reentrant except error_text and
// local_time_text, which return a static buffer that the next call overwrites.
#ifndef VMC_LIB_TEXT_H
#define VMC_LIB_TEXT_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

// The fixed message of a status code, or "Error %d" for a code outside the
// table (in a static buffer).
const char* error_text(int code);

// Copies at most size-1 characters and terminates dst when size is nonzero.
// Returns strlen(src): a result of size or more means the text was cut.
size_t bounded_copy(char* dst, const char* src, size_t size);

// Appends what fits so that dst holds at most size-1 characters. Returns
// strlen(dst) before the call plus strlen(src).
size_t bounded_append(char* dst, const char* src, size_t size);

// printf into a string of any length.
std::string formatted_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformatted_text(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));

// Copies src with its NUL to dst, left to right; safe when dst precedes src in
// the same buffer.
void copy_overlapping(char* dst, const char* src);

// Whitespace is a byte below 128 for which isspace holds in the C locale.
bool is_xml_space(int c);
void trim_whitespace(char* s);
void trim_whitespace(std::string& s);

// "%d-%b-%Y %H:%M:%S" of the local time of t, or "---" when t is 0 (static).
const char* local_time_text(double t);

bool is_finite_value(double x);

// A number from outside as an int without undefined behaviour: cut toward
// zero and clamped to int's range; NaN gives 0.
int clamp_to_int(double x);
// atoi without its undefined behaviour: the leading decimal number of text,
// clamped to int's range; 0 when there is none.
int text_to_int(const char* text);
// sscanf of "%d" conversions joined by single characters ("%d.%d.%d" is
// scan_ints(text, "..", values, 3)), without the undefined behaviour of a
// number beyond int's range: such a number is not read and ends the scan.
// Returns how many values were read, the leading ones stored.
int scan_ints(const char* text, const char* separators, int* values, int count);

// Incremental MD5, for digests of data that arrives in pieces.
struct MD5_STATE {
  uint32_t a, b, c, d;
  uint64_t length;     // bytes added so far
  unsigned char block[64];
  size_t block_used;
};
void md5_init(MD5_STATE& s);
void md5_add(MD5_STATE& s, const void* data, size_t length);
void md5_final(MD5_STATE& s, unsigned char digest[16]);

// Writes the 32 lower-case hex digits and a NUL into hex; size gets the byte
// count read. 0, or -108 (with a message on stderr) when the file won't open;
// a read error ends the digest early.
int md5_file(const char* path, char* hex, double& size);
std::string md5_string(const char* data, int length);

std::string base64_encode(const unsigned char* data, size_t length);

#endif
