// Test-only PNG builder: chunks around zlib-compressed (or hand-made) image data, with
// CRCs, so a test can set any header field, split the data or leave chunks out.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvoren::testing {

inline void png_chunk(std::vector<uint8_t>& out, const std::string& type, const std::vector<uint8_t>& data) {
    const auto n = static_cast<uint32_t>(data.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
    const size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    const uint32_t crc = static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start)));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(crc >> s));
}

inline std::vector<uint8_t> zlib_bytes(const std::vector<uint8_t>& raw) {
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> out(n);
    compress2(out.data(), &n, raw.data(), static_cast<uLong>(raw.size()), 6);
    out.resize(n);
    return out;
}

struct PngSpec {
    uint32_t width = 1;
    uint32_t height = 1;
    uint8_t bit_depth = 8;
    uint8_t color_type = 2;
    uint8_t interlace = 0;
    std::vector<uint8_t> palette;  // R, G, B entries
    std::vector<uint8_t> raw;      // filtered rows (filter byte first); compressed unless `zlib` is set
    std::vector<uint8_t> zlib;     // the IDAT stream as given
    size_t idat_split = 0;         // 0: one IDAT
    bool iend = true;
};

inline std::vector<uint8_t> make_png(const PngSpec& s) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> ihdr;
    for (uint32_t v : {s.width, s.height}) {
        for (int sh = 24; sh >= 0; sh -= 8) ihdr.push_back(static_cast<uint8_t>(v >> sh));
    }
    ihdr.insert(ihdr.end(), {s.bit_depth, s.color_type, 0, 0, s.interlace});
    png_chunk(out, "IHDR", ihdr);
    if (!s.palette.empty()) png_chunk(out, "PLTE", s.palette);
    const std::vector<uint8_t> data = s.zlib.empty() ? zlib_bytes(s.raw) : s.zlib;
    const size_t step = s.idat_split == 0 ? data.size() : s.idat_split;
    for (size_t i = 0; i < data.size(); i += step) {
        png_chunk(out, "IDAT", std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(i),
                                                    data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), i + step))));
    }
    if (s.iend) png_chunk(out, "IEND", {});
    return out;
}

}  // namespace halvoren::testing
