// A small valid PNG image (solid colour, RGB, 8 bits) for screenshots.
#ifndef VMC_SIM_VBOX_PNG_H
#define VMC_SIM_VBOX_PNG_H

#include <cstdint>
#include <string>

namespace vboxsim {

std::string make_png(int width, int height, uint8_t r, uint8_t g, uint8_t b);
uint32_t crc32_of(const std::string& bytes);

}  // namespace vboxsim

#endif
