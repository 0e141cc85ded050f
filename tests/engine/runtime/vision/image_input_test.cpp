/*
 * Tests the decoding of images into RGB pixels, three bytes each. decode_image_input takes text,
 * either a data URL or bare base64, and refuses links; decode_image_bytes takes the raw file and
 * tells PNG, BMP and PPM apart. PNG inputs mostly come from a PngSpec whose raw rows, each led by
 * a filter byte, are packed by make_png, while BMP and PPM inputs are laid out by hand. Refusals
 * are compared by their exact text, so rewording a message breaks these tests.
 */
#include "engine/runtime/vision/image_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/base64.h"
#include "tests/engine/runtime/vision/deflate_writer.h"
#include "tests/engine/runtime/vision/png_builder.h"

namespace halvoren {
namespace {

using testing::make_png;
using testing::PngSpec;

using testing::base64;

// A plain literal reaches the string_view only up to its first NUL, so inputs holding zero bytes
// are written as byte lists instead.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Gives a readable mismatch when a refusal was expected but decoding succeeded, instead of reading
// an error that is not there.
std::string error_of(const std::expected<RgbImage, RuntimeError>& r) { return r ? "(success)" : r.error().text(); }

// One RGBA pixel per row entry, filter 0.
std::vector<uint8_t> rows_of(uint32_t width, uint32_t height, size_t bpp, uint8_t filter, uint8_t fill) {
    // Each row is one filter byte followed by width * bpp bytes of fill. For 30 x 20 with bpp 3
    // that is 20 * 91 = 1820 bytes.
    std::vector<uint8_t> raw;
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(filter);
        raw.insert(raw.end(), width * bpp, fill);
    }
    return raw;
}

TEST(ImageInput, Base64Forms) {
    EXPECT_EQ(*base64_decode("aGk="), bytes_of("hi"));
    EXPECT_EQ(*base64_decode("aGkh"), bytes_of("hi!"));
    EXPECT_EQ(*base64_decode("aA=="), bytes_of("h"));
    // Spaces, line breaks and tabs are skipped wherever they stand, even around the padding.
    EXPECT_EQ(*base64_decode("aG k\r\n=\t"), bytes_of("hi"));
    // "-" and "_" are "+" and "/"; alphabets may mix.
    EXPECT_EQ(*base64_decode("-_+/"), *base64_decode("+/+/"));
    // A padded group, then more groups.
    EXPECT_EQ(*base64_decode("aA==aGkh"), bytes_of("hhi!"));
    // Five symbols: the last is dropped; three give two bytes.
    EXPECT_EQ(*base64_decode("aGkhY"), bytes_of("hi!"));
    EXPECT_EQ(*base64_decode("aGk"), bytes_of("hi"));
    auto bad = base64_decode("aG*k");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), RuntimeError::Kind::Http);
    EXPECT_EQ(bad.error().text(), "invalid base64 byte: 0x2a");
    // A byte above 0x7f must print as two hex digits, without the sign extension a signed char
    // would bring.
    EXPECT_EQ(base64_decode("\xff").error().text(), "invalid base64 byte: 0xff");
}

TEST(ImageInput, DataUrlsAndLineBreaks) {
    PngSpec spec;
    spec.width = 30;
    spec.height = 20;
    spec.raw = rows_of(30, 20, 3, 0, 77);
    const std::string b64 = base64(make_png(spec));
    std::string wrapped;
    for (size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\n";
    for (const std::string& text : {b64, wrapped, "data:image/png;base64," + b64, "data:," + b64}) {
        auto image = decode_image_input(text);
        ASSERT_TRUE(image.has_value()) << error_of(image);
        EXPECT_EQ(image->width, 30U);
        EXPECT_EQ(image->pixels, std::vector<uint8_t>(30 * 20 * 3, 77));
    }
    // Without a comma there is no telling where the header ends and the data starts.
    EXPECT_EQ(error_of(decode_image_input("data:image/png;base64" + b64)), "malformed image data URL");
    EXPECT_EQ(error_of(decode_image_input("DATA:image/png;base64," + b64)), "invalid base64 byte: 0x3a");
    // Empty text is valid base64 for zero bytes, so the refusal is about the image format.
    EXPECT_EQ(error_of(decode_image_input("")), std::string(kUnsupportedImageFormat));
    for (const char* link : {"http://example.com/cat.png", "https://example.com/a.png", "HTTPS://x/y", "file:///tmp/a.png"})
        EXPECT_EQ(error_of(decode_image_input(link)), std::string(kImageUrlNotFetched)) << link;
}

TEST(ImageInput, PngPixelRules) {
    struct Case {
        const char* name;
        uint8_t color_type;
        std::vector<uint8_t> pixel;  // one pixel's stored bytes
        std::vector<uint8_t> palette;
        std::vector<uint8_t> rgb;
    };
    // RGBA is blended over white: black at alpha 128 gives 255 * 127 / 255 = 127. Grey with alpha
    // ignores the alpha, so 90 stays 90 even at alpha 0. A palette index picks three bytes: index
    // 1 gives 4, 5, 6, and index 2, past the two entries, gives black.
    const std::vector<Case> cases = {
        {"rgba clear", 6, {0, 0, 0, 0}, {}, {255, 255, 255}},
        {"rgba half", 6, {0, 0, 0, 128}, {}, {127, 127, 127}},
        {"rgba opaque", 6, {10, 20, 30, 255}, {}, {10, 20, 30}},
        {"grey alpha keeps grey", 4, {90, 0}, {}, {90, 90, 90}},
        {"grey", 0, {200}, {}, {200, 200, 200}},
        {"palette", 3, {1}, {1, 2, 3, 4, 5, 6}, {4, 5, 6}},
        {"palette past end", 3, {2}, {1, 2, 3, 4, 5, 6}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        PngSpec spec;
        spec.color_type = c.color_type;
        spec.palette = c.palette;
        // The leading 0 is the row's filter byte, so the pixel bytes are stored unchanged.
        spec.raw = {0};
        spec.raw.insert(spec.raw.end(), c.pixel.begin(), c.pixel.end());
        auto image = decode_image_bytes(make_png(spec));
        ASSERT_TRUE(image.has_value()) << c.name << ": " << error_of(image);
        EXPECT_EQ(image->pixels, c.rgb) << c.name;
    }
}

TEST(ImageInput, PngFiltersAndChunks) {
    // Two rows of two RGB pixels through every filter, checked against hand results.
    // Row 0: filter 1 (sub) of (10,20,30),(5,5,5) -> (10,20,30),(15,25,35).
    // Row 1: filter 4 (Paeth) of zeros -> each byte predicts from above: the row above.
    PngSpec spec;
    spec.width = 2;
    spec.height = 2;
    spec.raw = {1, 10, 20, 30, 5, 5, 5, 4, 0, 0, 0, 0, 0, 0};
    auto image = decode_image_bytes(make_png(spec));
    ASSERT_TRUE(image.has_value()) << error_of(image);
    EXPECT_EQ(image->pixels, (std::vector<uint8_t>{10, 20, 30, 15, 25, 35, 10, 20, 30, 15, 25, 35}));
    // Average: floor((a + b) / 2) without overflow: (255 + 255) / 2 = 255.
    spec.raw = {0, 255, 255, 255, 255, 255, 255, 3, 0, 0, 0, 0, 0, 0};
    image = decode_image_bytes(make_png(spec));
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->pixels[6], 127);  // left of the first pixel is 0: (0 + 255) / 2
    EXPECT_EQ(image->pixels[9], 191);  // a is the reconstructed 127: (127 + 255) / 2
    // Split IDAT and a missing IEND decode the same.
    spec.raw = rows_of(2, 2, 3, 2, 9);
    spec.idat_split = 3;
    spec.iend = false;
    image = decode_image_bytes(make_png(spec));
    ASSERT_TRUE(image.has_value()) << error_of(image);
    // Filter 2 adds the byte above: row 0 has nothing above it and stays 9, row 1 becomes 9 + 9 =
    // 18.
    EXPECT_EQ(image->pixels, (std::vector<uint8_t>{9, 9, 9, 9, 9, 9, 18, 18, 18, 18, 18, 18}));
}

TEST(ImageInput, RefusalsGiveTheirTexts) {
    // Starts from a valid 4 x 3 RGB image and lets the case change one thing, so a refusal can be
    // traced to that change.
    auto png = [](auto change) {
        PngSpec spec;
        spec.width = 4;
        spec.height = 3;
        spec.raw = rows_of(4, 3, 3, 0, 1);
        change(spec);
        return make_png(spec);
    };
    std::vector<uint8_t> cut = png([](PngSpec&) {});
    // The IEND chunk takes 12 of these bytes; the other 8 are the checksum and the last 4 data
    // bytes of IDAT.
    cut.resize(cut.size() - 20);  // inside the IDAT chunk
    std::vector<uint8_t> short_ihdr = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    testing::png_chunk(short_ihdr, "IHDR", std::vector<uint8_t>(12, 1));
    // The length 0xfffffff8 plus the 12 bytes around a chunk's data wraps to 4 in 32 bits, which
    // would pass a bounds check done in that width.
    std::vector<uint8_t> huge_chunk = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0xff, 0xff, 0xff, 0xf8,
                                       't', 'E', 'X', 't', 0, 0, 0, 0};
    std::vector<uint8_t> bmp(54, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    auto set32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    set32(10, 54);
    set32(18, 1);
    // This height has no positive counterpart in 32 bits, so taking its absolute value needs a
    // wider type.
    set32(22, 0x80000000U);  // height -2^31
    bmp[28] = 24;
    // The copies are taken once the base header is complete, so each variant differs from it in a
    // single field.
    std::vector<uint8_t> bmp_rle = bmp;
    bmp_rle[30] = 1;
    std::vector<uint8_t> bmp_zero_width = bmp;
    bmp_zero_width[18] = 0;

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string text;
    };
    // Some inputs sit right at an edge. A row here is 1 + 4 * 3 = 13 bytes, so raw[13] is the
    // filter byte of the second row. In the bad zlib stream 0x07 sets the final bit and block type
    // 3, which DEFLATE reserves. 18446744073709551616 is 2^64, one more than 64 bits hold, and
    // 4294967296 squared is also 2^64, so an unchecked size would wrap to 0 and accept any
    // payload. The short PPM payload has 11 of its 12 bytes.
    const std::vector<Case> cases = {
        {"cut chunk", cut, "truncated PNG chunk"},
        {"chunk length near 2^32", huge_chunk, "truncated PNG chunk"},
        {"short IHDR", short_ihdr, "invalid PNG IHDR"},
        {"no IHDR", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, "invalid PNG dimensions"},
        {"width 8193", png([](PngSpec& s) { s.width = 8193; }), "invalid PNG dimensions"},
        {"height 0", png([](PngSpec& s) { s.height = 0; }), "invalid PNG dimensions"},
        {"16 bit", png([](PngSpec& s) { s.bit_depth = 16; }),
         "unsupported PNG bit depth or Adam7 interlace (expected 8-bit non-interlaced PNG)"},
        {"interlaced", png([](PngSpec& s) { s.interlace = 1; }),
         "unsupported PNG bit depth or Adam7 interlace (expected 8-bit non-interlaced PNG)"},
        {"color type 5", png([](PngSpec& s) { s.color_type = 5; }), "unsupported PNG color type 5"},
        {"too short", png([](PngSpec& s) { s.raw.pop_back(); }), "decompressed PNG stream too short"},
        {"filter 5", png([](PngSpec& s) { s.raw[13] = 5; }), "invalid PNG filter byte 5"},
        {"bad zlib", png([](PngSpec& s) { s.zlib = {0x78, 0x9c, 0x07, 0, 0, 0}; }), "invalid deflate block type"},
        {"no data", png([](PngSpec& s) { s.zlib = {0x78}; }), "truncated zlib stream"},
        {"bmp header", {'B', 'M', 0, 0}, "truncated BMP header"},
        {"bmp rle", bmp_rle, "unsupported BMP variant (expected uncompressed 24/32-bit)"},
        {"bmp width 0", bmp_zero_width, "unsupported BMP variant (expected uncompressed 24/32-bit)"},
        {"bmp height -2^31", bmp, "truncated BMP pixel payload"},
        {"ppm maxval", bytes_of("P6 2 2 65535\n"), "unsupported PPM dimensions/maxval"},
        {"ppm width 0", bytes_of("P6 0 2 255\n"), "unsupported PPM dimensions/maxval"},
        {"ppm ends after number", bytes_of("P6 2 2"), "unsupported PPM dimensions/maxval"},
        {"ppm ends in comment", bytes_of("P6 2 # two"), "unsupported PPM dimensions/maxval"},
        {"ppm space to end", bytes_of("P6 2 2 "), "invalid PPM integer"},
        {"ppm minus", bytes_of("P6 -2 2 255\n"), "invalid PPM integer"},
        {"ppm plus alone", bytes_of("P6 + 2 255\n"), "invalid PPM integer"},
        {"ppm overflow", bytes_of("P6 18446744073709551616 2 255\n"), "invalid PPM integer"},
        {"ppm utf-8", bytes_of("P6 2\xff 2 255\n"), "invalid PPM header"},
        {"ppm payload", bytes_of("P6 2 2 255\n01234567890"), "truncated PPM payload"},
        {"ppm product overflow", bytes_of("P6 4294967296 4294967296 255\nxx"), "truncated PPM payload"},
        {"gif", bytes_of("GIF89a......"), std::string(kUnsupportedImageFormat)},
        {"jpeg", {0xff, 0xd8, 0xff, 0xe0, 0, 0x10}, std::string(kUnsupportedImageFormat)},
    };
    for (const Case& c : cases) {
        auto r = decode_image_bytes(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind(), RuntimeError::Kind::Http) << c.name;
        EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
}

TEST(ImageInput, BmpAndPpmLayouts) {
    // 1 x 2, 24 bits: rows of 3 bytes plus 1 padding byte, bottom-up.
    std::vector<uint8_t> bmp(54, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    bmp[10] = 54;
    bmp[18] = 1;
    bmp[22] = 2;
    bmp[28] = 24;
    // Pixels are stored blue, green, red, and the bottom row comes first, so the output starts
    // with the second group reversed: 6, 5, 4. The 0xee bytes are padding and must not show up in
    // the pixels.
    bmp.insert(bmp.end(), {1, 2, 3, 0xee, 4, 5, 6, 0xee});
    auto up = decode_image_bytes(bmp);
    ASSERT_TRUE(up.has_value()) << error_of(up);
    EXPECT_EQ(up->pixels, (std::vector<uint8_t>{6, 5, 4, 3, 2, 1}));
    bmp[22] = 0xfe;  // -2: top-down
    bmp[23] = bmp[24] = bmp[25] = 0xff;
    auto down = decode_image_bytes(bmp);
    ASSERT_TRUE(down.has_value()) << error_of(down);
    EXPECT_EQ(down->pixels, (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
    // 32 bits: the fourth byte is dropped.
    bmp[28] = 32;
    // At 32 bits a one-pixel row is 4 bytes with no padding, so the same eight bytes serve again
    // and 0xee is now the fourth channel.
    auto wide = decode_image_bytes(bmp);
    ASSERT_TRUE(wide.has_value()) << error_of(wide);
    EXPECT_EQ(wide->pixels, (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));

    std::string ppm = "P6\n# a comment\n2 2\n255\n";
    ppm += std::string("abcdefghijkl");
    // Bytes after the last pixel are ignored, while one byte too few is refused below.
    auto image = decode_image_bytes(bytes_of(ppm + "extra"));
    ASSERT_TRUE(image.has_value()) << error_of(image);
    EXPECT_EQ(image->width, 2U);
    EXPECT_EQ(image->height, 2U);
    EXPECT_EQ(image->pixels, bytes_of("abcdefghijkl"));
    EXPECT_EQ(error_of(decode_image_bytes(bytes_of(ppm.substr(0, ppm.size() - 1)))), "truncated PPM payload");
    // A plus sign is allowed before a number, and a single space after the maxval ends the header,
    // so the payload starts at "x".
    auto plus = decode_image_bytes(bytes_of("P6 +1 +1 +255 xyz"));
    ASSERT_TRUE(plus.has_value()) << error_of(plus);
    EXPECT_EQ(plus->pixels, bytes_of("xyz"));
}

TEST(ImageInput, InflateBombBehindSmallHeaderStopsAtTheImage) {
    // 64 x 64 RGBA needs (4 * 64 + 1) * 64 bytes; the stream would make 1 GiB of zeros.
    testing::DeflateWriter w;
    w.zlib_header();
    w.block_header(true, 1);
    // The matches that follow copy from one byte back, so one literal zero has to come first.
    w.fixed_literal(0);
    // Symbol 285 is a match of 258 bytes and the five zero bits are distance code 0, one byte
    // back. Each round thus adds 258 zeros for 13 bits, and about 4.16 million rounds make the 1
    // GiB.
    for (uint64_t i = 0; i < (uint64_t{1} << 30) / 258; ++i) {
        w.fixed_length_symbol(285);
        w.bits(0, 5);
    }
    w.fixed_literal(256);
    PngSpec spec;
    spec.width = 64;
    spec.height = 64;
    spec.color_type = 6;
    spec.zlib = w.finish();
    // Decoding has to succeed, not refuse: the image needs only 257 * 64 = 16448 bytes, and output
    // past that is not wanted.
    auto image = decode_image_bytes(make_png(spec));
    ASSERT_TRUE(image.has_value()) << error_of(image);
    EXPECT_EQ(image->pixels, std::vector<uint8_t>(64 * 64 * 3, 255));  // clear pixels over white
}

}  // namespace
}  // namespace halvoren
