// RgbImage: a decoded image of 8-bit R, G, B pixels, rows top to bottom, pixels left to
// right. `pixels` holds exactly width × height × 3 bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace halvoren {

struct RgbImage {
    uint64_t width = 0;
    uint64_t height = 0;
    std::vector<uint8_t> pixels;
};

}  // namespace halvoren
