/*
 * Builds a one-colour PNG in memory without a compression library. make_png lays out the raw rows,
 * wraps them in a zlib stream of stored blocks and writes the result as the IDAT chunk between
 * IHDR and IEND.
 */
#include "sim/vbox/png.h"

#include <algorithm>

namespace vboxsim {

uint32_t crc32_of(const std::string& bytes) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char ch : bytes) {
    crc ^= ch;
    // The mask is all ones when the low bit is set and zero otherwise, which saves a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xffffffffu;
}

namespace {

void be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// The length counts the data alone, while the CRC also covers the four type letters.
void chunk(std::string& out, const char* type, const std::string& data) {
  be32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  be32(out, crc32_of(body));
}

}  // namespace

std::string make_png(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // filter: none
    for (int x = 0; x < width; ++x) raw += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
  }
  // zlib stream of stored (uncompressed) blocks.
  std::string z = "\x78\x01";
  size_t pos = 0;
  do {
    // A stored block's length has 16 bits, low byte first, followed by its complement: 13 gives 0d
    // 00 f2 ff.
    size_t n = std::min<size_t>(65535, raw.size() - pos);
    bool last = pos + n == raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(n & 0xff);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xff);
    z += static_cast<char>((~n >> 8) & 0xff);
    z.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  // Adler-32 of the uncompressed rows, written high byte first.
  uint32_t a = 1, s2 = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521;
    s2 = (s2 + a) % 65521;
  }
  be32(z, (s2 << 16) | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  be32(ihdr, static_cast<uint32_t>(width));
  be32(ihdr, static_cast<uint32_t>(height));
  ihdr += {8, 2, 0, 0, 0};  // depth 8, RGB, deflate, no filter set, no interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

}  // namespace vboxsim
