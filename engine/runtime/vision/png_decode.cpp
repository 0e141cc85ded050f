// PNG: chunks, inflate, filters, conversion to RGB (RGBA composited over white). CRCs are
// not verified; a missing IEND is not an error.
#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "engine/runtime/vision/image_input.h"
#include "engine/runtime/vision/zlib_inflate.h"

namespace halvoren {
namespace {

RuntimeError fail(std::string_view text) { return RuntimeError::http(std::string(text)); }

// Big-endian, so bytes 00 00 01 00 give 256. The casts come before the shifts because a uint8_t
// promotes to int, where a first byte of 0x80 or more shifted by 24 would not fit.
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

struct PngHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t bit_depth = 0;
    uint8_t color_type = 0;
    uint8_t interlace = 0;
};

// Picks whichever of a (left), b (above) and c (above left) lies closest to a + b - c. For a=10,
// b=20, c=12 the distances are 8, 2 and 6, so b wins. Ties must go to a, then b, then c, or the
// pixels differ from what was encoded.
inline uint8_t paeth(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    if (pb <= pc) return static_cast<uint8_t>(b);
    return static_cast<uint8_t>(c);
}

// Undoes one row's filter in place; `prev` is the reconstructed row above (zeros first).
void unfilter_row(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t len, size_t bpp) {
    switch (filter) {
        case 0:
            break;
        case 1:
            // The first pixel has no left neighbour and stays as it is. Left to right matters:
            // row[i - bpp] must already be reconstructed. Sums wrap modulo 256, so 200 + 100 gives
            // 44.
            for (size_t i = bpp; i < len; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
            break;
        case 2:
            for (size_t i = 0; i < len; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
            break;
        case 3:
            for (size_t i = 0; i < len; ++i) {
                const unsigned a = i >= bpp ? row[i - bpp] : 0U;
                // The sum is formed as unsigned to keep its ninth bit: 255 and 254 average to 254.
                row[i] = static_cast<uint8_t>(row[i] + ((a + prev[i]) >> 1));
            }
            break;
        // Filter 4 (Paeth): decode_png rejects greater values before calling.
        default:
            for (size_t i = 0; i < len; ++i) {
                const int a = i >= bpp ? row[i - bpp] : 0;
                const int c = i >= bpp ? prev[i - bpp] : 0;
                row[i] = static_cast<uint8_t>(row[i] + paeth(a, prev[i], c));
            }
            break;
    }
}

}  // namespace

std::expected<RgbImage, RuntimeError> decode_png(std::span<const uint8_t> bytes) {
    PngHeader header;
    bool have_header = false;
    std::vector<uint8_t> palette;
    std::vector<uint8_t> compressed;
    uint64_t pos = 8;
    // A chunk takes at least 12 bytes: length, type and CRC of 4 each, with length counting the
    // data alone. A shorter remainder ends the loop without an error.
    while (bytes.size() - pos >= 12) {
        const uint64_t length = be32(bytes.data() + pos);
        const uint8_t* type = bytes.data() + pos + 4;
        // 64-bit: a length near 2^32 cannot wrap past the input's end.
        if (length + 12 > bytes.size() - pos) return std::unexpected(fail("truncated PNG chunk"));
        const std::span<const uint8_t> data = bytes.subspan(pos + 8, length);
        const std::string_view name(reinterpret_cast<const char*>(type), 4);
        if (name == "IHDR") {
            if (length < 13) return std::unexpected(fail("invalid PNG IHDR"));
            header.width = be32(data.data());
            header.height = be32(data.data() + 4);
            header.bit_depth = data[8];
            header.color_type = data[9];
            header.interlace = data[12];
            have_header = true;
        } else if (name == "PLTE") {
            // Keeps whole RGB triples: a 10-byte chunk adds 9 bytes.
            palette.insert(palette.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length / 3 * 3));
        } else if (name == "IDAT") {
            // One zlib stream may be split across IDAT chunks at arbitrary bytes, so the pieces
            // are joined in file order before inflating.
            compressed.insert(compressed.end(), data.begin(), data.end());
        } else if (name == "IEND") {
            break;
        }
        pos += length + 12;
    }
    constexpr uint32_t kMaxSide = 8192;
    if (!have_header || header.width < 1 || header.width > kMaxSide || header.height < 1 ||
        header.height > kMaxSide) {
        return std::unexpected(fail("invalid PNG dimensions"));
    }
    if (header.bit_depth != 8 || header.interlace != 0) {
        return std::unexpected(fail("unsupported PNG bit depth or Adam7 interlace (expected 8-bit non-interlaced PNG)"));
    }
    // Bytes per pixel, equal to samples per pixel because the depth is 8. unfilter_row also uses
    // it as the distance back to the left neighbour.
    size_t bpp = 0;
    switch (header.color_type) {
        case 0: bpp = 1; break;
        case 2: bpp = 3; break;
        case 3: bpp = 1; break;
        case 4: bpp = 2; break;
        case 6: bpp = 4; break;
        default:
            return std::unexpected(RuntimeError::http(fmt::format("unsupported PNG color type {}", header.color_type)));
    }
    const size_t width = header.width;
    const size_t height = header.height;
    const size_t stride = bpp * width;
    // Inflating stops at what the header needs; further bytes are never made.
    const uint64_t need = static_cast<uint64_t>(stride + 1) * height;
    // One filter byte precedes the pixels of a row: a 2 x 2 RGB image needs (6 + 1) x 2 = 14
    // bytes.
    auto raw = zlib_inflate(compressed, need);
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (raw->size() < need) return std::unexpected(fail("decompressed PNG stream too short"));
    // Swapping with an empty vector releases the compressed bytes before the pixel buffer is
    // allocated.
    std::vector<uint8_t>().swap(compressed);

    RgbImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(width * height * 3);
    std::vector<uint8_t> zeros(stride, 0);
    const uint8_t* prev = zeros.data();
    const size_t palette_entries = palette.size() / 3;
    for (size_t y = 0; y < height; ++y) {
        uint8_t* line = raw->data() + y * (stride + 1);
        const uint8_t filter = line[0];
        if (filter > 4) return std::unexpected(RuntimeError::http(fmt::format("invalid PNG filter byte {}", filter)));
        uint8_t* row = line + 1;
        unfilter_row(filter, row, prev, stride, bpp);
        // The next row is predicted from this one after reconstruction, so rows go top to bottom
        // and prev points into raw.
        prev = row;
        uint8_t* out = image.pixels.data() + y * width * 3;
        for (size_t x = 0; x < width; ++x, out += 3) {
            const uint8_t* p = row + x * bpp;
            switch (header.color_type) {
                case 0:
                case 4:
                    out[0] = out[1] = out[2] = p[0];
                    break;
                case 2:
                    out[0] = p[0];
                    out[1] = p[1];
                    out[2] = p[2];
                    break;
                case 3:
                    // An index past the palette gives black, as does a file without PLTE.
                    if (p[0] < palette_entries) {
                        std::copy_n(palette.data() + size_t{p[0]} * 3, 3, out);
                    } else {
                        out[0] = out[1] = out[2] = 0;
                    }
                    break;
                default: {
                    const unsigned a = p[3];
                    // Blends in integers and truncates: a value of 100 at alpha 128 gives (12800 +
                    // 32385) / 255 = 177. Alpha 0 gives white, alpha 255 the value itself.
                    for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>((p[c] * a + 255U * (255U - a)) / 255U);
                    break;
                }
            }
        }
    }
    return image;
}

}  // namespace halvoren
