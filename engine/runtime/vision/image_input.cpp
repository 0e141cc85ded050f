// Image text (data URL, base64), the format choice, and the BMP and PPM decoders. PNG is
// in png_decode.cpp.
#include "engine/runtime/vision/image_input.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "platform/unicode.h"

namespace halvoren {
namespace {

RuntimeError fail(std::string_view text) { return RuntimeError::http(std::string(text)); }

// The caller must ensure that `at + 4` bytes exist. Each byte is widened to unsigned before
// shifting, so a high top byte does not shift into the sign bit of an int.
uint32_t le32(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

bool is_image_space(uint8_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// 0..63, 64 for "=", 255 for a byte outside both alphabets.
constexpr std::array<uint8_t, 256> kBase64Values = [] {
    std::array<uint8_t, 256> t{};
    t.fill(255);
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = static_cast<uint8_t>(i);
        t['a' + i] = static_cast<uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(52 + i);
    t['+'] = t['-'] = 62;
    t['/'] = t['_'] = 63;
    t['='] = 64;
    return t;
}();

// "scheme://...": a link to an image, which base64 can never spell (it has no ':').
bool is_fetch_url(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z'))) ++i;
    return i > 0 && text.substr(i).starts_with("://");
}

}  // namespace

std::expected<RgbImage, RuntimeError> decode_image_input(std::string_view text) {
    if (is_fetch_url(text)) return std::unexpected(fail(kImageUrlNotFetched));
    std::string_view payload = text;
    if (text.size() >= 5 && text.starts_with("data:")) {
        // What stands between "data:" and the comma is not examined; the image format is chosen
        // from the decoded bytes alone.
        const size_t comma = text.find(',', 5);
        if (comma == std::string_view::npos) return std::unexpected(fail("malformed image data URL"));
        payload = text.substr(comma + 1);
    }
    auto bytes = base64_decode(payload);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return decode_image_bytes(*bytes);
}

std::expected<std::vector<uint8_t>, RuntimeError> base64_decode(std::string_view text) {
    std::vector<uint8_t> out;
    // Four symbols yield at most three bytes, and the extra 3 covers the one or two bytes of an
    // unpadded tail, so the vector never regrows.
    out.reserve(text.size() / 4 * 3 + 3);
    std::array<uint8_t, 4> group{};
    unsigned filled = 0;
    unsigned padding = 0;
    for (char ch : text) {
        const auto c = static_cast<uint8_t>(ch);
        if (is_image_space(c)) continue;
        uint8_t v = kBase64Values[c];
        if (v == 255) return std::unexpected(RuntimeError::http(fmt::format("invalid base64 byte: 0x{:02x}", c)));
        if (v == 64) {
            ++padding;
            v = 0;
        }
        group[filled++] = v;
        if (filled < 4) continue;
        // Four 6-bit values form 24 bits, cut into three bytes. "TWFu" is 19, 22, 5, 46, which
        // gives 0x4D616E, or "Man".
        const uint32_t bits = uint32_t{group[0]} << 18 | uint32_t{group[1]} << 12 | uint32_t{group[2]} << 6 | group[3];
        out.push_back(static_cast<uint8_t>(bits >> 16));
        // Each "=" removes one byte from the end of its group: "TQ==" has two and yields only "M".
        // Both counters then restart, so further groups may follow a padded one.
        if (padding < 2) out.push_back(static_cast<uint8_t>(bits >> 8));
        if (padding == 0) out.push_back(static_cast<uint8_t>(bits));
        filled = 0;
        padding = 0;
    }
    // Input may leave out its padding: two remaining symbols hold one whole byte and three hold
    // two, so "TWE" gives "Ma".
    if (filled >= 2) {
        const uint32_t bits = uint32_t{group[0]} << 18 | uint32_t{group[1]} << 12 |
                              (filled == 3 ? uint32_t{group[2]} << 6 : 0U);
        out.push_back(static_cast<uint8_t>(bits >> 16));
        if (filled == 3) out.push_back(static_cast<uint8_t>(bits >> 8));
    }
    return out;
}

std::expected<RgbImage, RuntimeError> decode_image_bytes(std::span<const uint8_t> bytes) {
    static constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    // The size test comes first, since `std::equal` reads eight bytes from the input.
    if (bytes.size() >= 8 && std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin())) {
        return decode_png(bytes);
    }
    if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M') return decode_bmp(bytes);
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == '6') return decode_ppm(bytes);
    return std::unexpected(fail(kUnsupportedImageFormat));
}

std::expected<RgbImage, RuntimeError> decode_bmp(std::span<const uint8_t> bytes) {
    // The fields read below end at byte 33, so this one test covers them all.
    if (bytes.size() < 54) return std::unexpected(fail("truncated BMP header"));
    const uint64_t offset = le32(bytes, 10);
    const auto width = static_cast<int32_t>(le32(bytes, 18));
    const auto height = static_cast<int32_t>(le32(bytes, 22));
    const uint16_t bpp = static_cast<uint16_t>(bytes[28] | bytes[29] << 8);
    const uint32_t compression = le32(bytes, 30);
    // A negative height is accepted, because it marks rows stored top to bottom; a negative width
    // is not.
    if (width <= 0 || height == 0 || (bpp != 24 && bpp != 32) || compression != 0) {
        return std::unexpected(fail("unsupported BMP variant (expected uncompressed 24/32-bit)"));
    }
    const uint64_t bytes_per_pixel = bpp / 8;
    const uint64_t w = static_cast<uint64_t>(width);
    // -2^31 has no positive int32 twin; in 64 bits it is 2^31.
    const uint64_t h = height < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(height)) : static_cast<uint64_t>(height);
    // Stored rows are padded to a multiple of four bytes: three pixels at 24 bits take 9 bytes and
    // occupy 12.
    const uint64_t row_size = (w * bytes_per_pixel + 3) / 4 * 4;
    uint64_t need = 0;
    // A stored row is never shorter than `w * 3`, so once this passes, the pixel buffer allocated
    // below is no larger than the input.
    if (__builtin_mul_overflow(h, row_size, &need) || __builtin_add_overflow(need, offset, &need) ||
        bytes.size() < need) {
        return std::unexpected(fail("truncated BMP pixel payload"));
    }
    RgbImage image;
    image.width = w;
    image.height = h;
    image.pixels.resize(static_cast<size_t>(w * h * 3));
    for (uint64_t y = 0; y < h; ++y) {
        // With a positive height the bottom row is stored first: for h = 3, output row 0 comes
        // from stored row 2.
        const uint64_t stored = height > 0 ? h - 1 - y : y;
        const uint8_t* src = bytes.data() + offset + stored * row_size;
        uint8_t* dst = image.pixels.data() + y * w * 3;
        for (uint64_t x = 0; x < w; ++x, src += bytes_per_pixel, dst += 3) {
            // Pixels are stored as blue, green, red and come out as red, green, blue. In 32-bit
            // images the fourth byte is skipped.
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
    }
    return image;
}

namespace {

struct PpmCursor {
    std::span<const uint8_t> bytes;
    // Starts just past the two-byte "P6" mark.
    size_t pos = 2;
};

// Whitespace and comments before a number. False when the input ends inside a comment.
bool skip_ppm_space(PpmCursor& c) {
    // Repeats because several comment lines may follow each other; the newline that ends a comment
    // is consumed by the next whitespace pass. Input ending outside a comment returns true, and
    // the empty run is then rejected by the number parser.
    for (;;) {
        while (c.pos < c.bytes.size() && is_image_space(c.bytes[c.pos])) ++c.pos;
        if (c.pos >= c.bytes.size() || c.bytes[c.pos] != '#') return true;
        while (c.pos < c.bytes.size() && c.bytes[c.pos] != '\n') ++c.pos;
        if (c.pos >= c.bytes.size()) return false;
    }
}

std::expected<uint64_t, RuntimeError> parse_ppm_number(std::span<const uint8_t> run) {
    const std::string_view text(reinterpret_cast<const char*>(run.data()), run.size());
    if (!platform::is_valid_utf8(text)) return std::unexpected(fail("invalid PPM header"));
    std::string_view digits = text;
    // One leading plus is allowed, so "+12" is 12, while a lone "+" or an empty run fails. Values
    // beyond 64 bits fail too instead of wrapping.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(fail("invalid PPM integer"));
    uint64_t value = 0;
    for (char d : digits) {
        if (d < '0' || d > '9' || __builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, static_cast<uint64_t>(d - '0'), &value)) {
            return std::unexpected(fail("invalid PPM integer"));
        }
    }
    return value;
}

}  // namespace

std::expected<RgbImage, RuntimeError> decode_ppm(std::span<const uint8_t> bytes) {
    constexpr std::string_view kBadDimensions = "unsupported PPM dimensions/maxval";
    PpmCursor c{bytes};
    std::array<uint64_t, 3> numbers{};
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (!skip_ppm_space(c)) return std::unexpected(fail(kBadDimensions));
        // A run ends only at whitespace, so a '#' directly after a digit belongs to the number and
        // makes it invalid.
        const size_t start = c.pos;
        while (c.pos < bytes.size() && !is_image_space(bytes[c.pos])) ++c.pos;
        auto n = parse_ppm_number(bytes.subspan(start, c.pos - start));
        if (!n) return std::unexpected(std::move(n.error()));
        numbers[i] = *n;
        // Input may not end right after the width or height. Ending after the maximum is left to
        // the payload check, which reports truncation.
        if (i + 1 < numbers.size() && c.pos >= bytes.size()) return std::unexpected(fail(kBadDimensions));
    }
    const auto [width, height, maxval] = numbers;
    if (width == 0 || height == 0 || maxval != 255) return std::unexpected(fail(kBadDimensions));
    // Exactly one whitespace byte separates header and pixels. Skipping more could swallow samples
    // whose values happen to be 0x20 or 0x0A.
    if (c.pos < bytes.size() && is_image_space(bytes[c.pos])) ++c.pos;
    uint64_t need = 0;
    // Dimensions can be any 64-bit values, so both products are checked for overflow. `c.pos`
    // never passes the end, so the subtraction cannot wrap. A 2 by 2 image needs 12 bytes.
    if (__builtin_mul_overflow(width, height, &need) || __builtin_mul_overflow(need, 3, &need) ||
        bytes.size() - c.pos < need) {
        return std::unexpected(fail("truncated PPM payload"));
    }
    RgbImage image;
    image.width = width;
    image.height = height;
    // The payload is copied unchanged, with no row padding or channel swap; bytes after it are
    // ignored.
    image.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(c.pos),
                        bytes.begin() + static_cast<std::ptrdiff_t>(c.pos + need));
    return image;
}

}  // namespace halvoren
