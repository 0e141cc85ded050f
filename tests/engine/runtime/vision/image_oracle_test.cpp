// Our decoders against Debian's libpng (PNG) and Pillow (BMP, PPM) on images that Pillow
// and ImageMagick make at test time. libpng only inflates and unfilters here; the test
// applies our conversion rules (palette without transparency, alpha ignored for grey,
// RGBA over white) to its rows.
//
// The corpus test writes its own PNG files with libpng (every colour type and bit depth,
// both interlace methods, every filter, short palettes and tRNS) and compares them all;
// HALVOREN_IMAGE_CORPUS=<dir> adds every PNG of that folder.
#include <png.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/runtime/vision/image_input.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kConvert = "/usr/bin/convert-im6.q16";

// A path that cannot be opened gives an empty vector, not an error, so a missing file shows up
// later as a failed decode.
std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The header fields are filled as soon as libpng accepts the header. rgb also stays empty when a
// side is above 8192, so a caller has to look at size, depth and interlace before it compares
// pixels.
struct LibpngImage {
    uint32_t width = 0;
    uint32_t height = 0;
    int bit_depth = 0;
    int color_type = 0;
    int interlace = 0;
    std::vector<uint8_t> rgb;  // only for 8-bit non-interlaced images
};

// Borrows the byte vector, which must outlive the read; pos is the offset of the next unread byte.
struct MemoryRead {
    const std::vector<uint8_t>* bytes;
    size_t pos;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
    auto* m = static_cast<MemoryRead*>(png_get_io_ptr(png));
    // png_error does not return: it jumps to the setjmp in libpng_decode. A truncated file
    // therefore ends there as "refused", and the copy below is not reached with too few bytes
    // left.
    if (m->pos + n > m->bytes->size()) png_error(png, "read past end");
    std::copy_n(m->bytes->data() + m->pos, n, out);
    m->pos += n;
}

// The header, and for 8-bit non-interlaced files the pixels by our rules; none when
// libpng refuses the file.
std::optional<LibpngImage> libpng_decode(const std::vector<uint8_t>& bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // These objects are declared ahead of setjmp because a longjmp that skips a destructor is
    // undefined behaviour in C++. Keep new locals with destructors up here as well.
    MemoryRead m{&bytes, 0};
    LibpngImage image;
    std::vector<uint8_t> rows;
    // setjmp returns 0 on the first pass. A later libpng error lands here with a nonzero value,
    // and whatever was read so far is dropped.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    png_set_read_fn(png, &m, read_from_memory);
    // libpng's default limits would turn very wide or tall images into errors, and the caller
    // would return before checking our own refusal. With the limits raised, the header is read and
    // the size can be compared with 8192.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    image.bit_depth = png_get_bit_depth(png, info);
    image.color_type = png_get_color_type(png, info);
    image.interlace = png_get_interlace_type(png, info);
    // Larger, deeper or interlaced images are expected to be refused by our decoder, so their
    // pixels are not needed and no memory is spent on them.
    if (image.bit_depth == 8 && image.interlace == 0 && image.width <= 8192 && image.height <= 8192) {
        const size_t stride = png_get_rowbytes(png, info);
        rows.resize(stride * image.height);
        // Rows are read in order from the top, since each row's filter may refer to the row above.
        for (uint32_t y = 0; y < image.height; ++y) png_read_row(png, rows.data() + y * stride, nullptr);
        png_colorp palette = nullptr;
        int entries = 0;
        // The palette pointer refers to memory owned by the info struct, so it may be used only
        // until png_destroy_read_struct below.
        if (image.color_type == PNG_COLOR_TYPE_PALETTE) png_get_PLTE(png, info, &palette, &entries);
        // At 8 bits this is the channel count: 1 for grey or palette, 2 for grey with alpha, 3 for
        // RGB, 4 for RGBA. libpng refuses a width of 0, so the divisor is at least 1.
        const size_t bpp = stride / image.width;
        image.rgb.reserve(size_t{image.width} * image.height * 3);
        for (size_t i = 0; i < size_t{image.width} * image.height; ++i) {
            // For an RGB image 13 wide, stride is 39 and bpp is 3; pixel 15 is row 1, column 2, at
            // offset 39 + 6 = 45.
            const uint8_t* p = rows.data() + (i / image.width) * stride + (i % image.width) * bpp;
            switch (image.color_type) {
                case PNG_COLOR_TYPE_GRAY:
                case PNG_COLOR_TYPE_GRAY_ALPHA:
                    image.rgb.insert(image.rgb.end(), {p[0], p[0], p[0]});
                    break;
                case PNG_COLOR_TYPE_RGB:
                    image.rgb.insert(image.rgb.end(), {p[0], p[1], p[2]});
                    break;
                case PNG_COLOR_TYPE_PALETTE:
                    // An index past the end of the palette counts as black. The corpus has such
                    // files: with 129 entries, index 200 takes the other branch.
                    if (p[0] < entries) {
                        image.rgb.insert(image.rgb.end(), {palette[p[0]].red, palette[p[0]].green, palette[p[0]].blue});
                    } else {
                        image.rgb.insert(image.rgb.end(), {0, 0, 0});
                    }
                    break;
                // Of the colour types libpng accepts, RGBA is the one left. The blend over white
                // rounds down: value 100 with alpha 128 gives (12800 + 32385) / 255 = 177. Alpha 0
                // gives 255, and alpha 255 keeps the value.
                default:
                    for (int c = 0; c < 3; ++c) {
                        image.rgb.push_back(static_cast<uint8_t>((p[c] * p[3] + 255 * (255 - p[3])) / 255));
                    }
            }
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return image;
}

// Compares one PNG file with libpng; an image libpng reads but our decoder refuses must
// be refused with the text that names the reason.
void check_png_against_libpng(const fs::path& file) {
    SCOPED_TRACE(file.string());
    const std::vector<uint8_t> bytes = read_file(file);
    // Our decoder runs before the early return below, so a crash in it shows even on files libpng
    // refuses.
    auto ours = decode_image_bytes(bytes);
    const std::optional<LibpngImage> ref = libpng_decode(bytes);
    if (!ref) return;  // a file libpng refuses: ours must only not crash
    // Size is tested before depth and interlace: a 16-bit image 9000 wide must be refused for its
    // dimensions, not for its depth.
    if (ref->width > 8192 || ref->height > 8192) {
        ASSERT_FALSE(ours.has_value());
        EXPECT_EQ(ours.error().text(), "invalid PNG dimensions");
        return;
    }
    if (ref->bit_depth != 8 || ref->interlace != 0) {
        ASSERT_FALSE(ours.has_value());
        EXPECT_EQ(ours.error().text(),
                  "unsupported PNG bit depth or Adam7 interlace (expected 8-bit non-interlaced PNG)");
        return;
    }
    ASSERT_TRUE(ours.has_value()) << ours.error().text();
    EXPECT_EQ(ours->width, ref->width);
    EXPECT_EQ(ours->height, ref->height);
    // Past the two refusals above, libpng_decode has filled rgb. Comparing inside EXPECT_TRUE
    // keeps a failure from printing whole pixel vectors.
    EXPECT_TRUE(ours->pixels == ref->rgb);
}

// Runs the image script anew for each test, into that test's own folder. The script leaves the
// images, the .rgb reference files and refused.txt, from which the tests below take their
// expectations.
class ImageOracle : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string check = std::string(kPython) + " -c 'import PIL' 2>/dev/null";
        if (!fs::exists(kPython) || !fs::exists(kConvert) || std::system(check.c_str()) != 0) {
            // Where shared test resources are required, a missing tool is a failure, so the
            // comparison cannot drop out unnoticed. After either outcome googletest does not run
            // the test body.
            if (testing::shared_required()) FAIL() << "python3-pil and imagemagick are required";
            GTEST_SKIP() << "python3-pil or imagemagick missing";
        }
        const std::string cmd = std::string(kPython) + " '" + HALVOREN_SOURCE_DIR +
                                "/tests/engine/runtime/vision/make_test_images.py' '" + dir_.path() + "' " +
                                kConvert;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream refused(dir_.file("refused.txt"));
        std::string line;
        while (std::getline(refused, line)) {
            // Each line is a file name, a tab and the expected error text. The split is at the
            // first tab, so later tabs stay in the text.
            const size_t tab = line.find('\t');
            refused_[line.substr(0, tab)] = line.substr(tab + 1);
        }
    }

    testing::TempDir dir_;
    // File name to expected error text. The PNG comparison skips these names, and the refusal test
    // walks through them.
    std::map<std::string, std::string> refused_;
};

TEST_F(ImageOracle, PngEqualsLibpng) {
    int compared = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        const fs::path& p = entry.path();
        if (p.extension() != ".png" || refused_.count(p.filename().string()) != 0) continue;
        check_png_against_libpng(p);
        ++compared;
    }
    // A lower bound, so that a folder with few or no PNG files cannot pass for lack of anything to
    // compare.
    EXPECT_GE(compared, 25);
}

TEST_F(ImageOracle, BmpAndPpmEqualPillow) {
    int compared = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        const fs::path& p = entry.path();
        if (p.extension() != ".rgb") continue;
        SCOPED_TRACE(p.string());
        const std::vector<uint8_t> ref = read_file(p);
        // A reference file is a text line with width and height, then raw RGB bytes. Only the
        // first newline ends the header; a later byte of value 10 is pixel data.
        const auto newline = std::find(ref.begin(), ref.end(), '\n');
        std::istringstream head(std::string(ref.begin(), newline));
        uint64_t w = 0;
        uint64_t h = 0;
        head >> w >> h;
        // The reference name is the image name plus .rgb, so dropping the last extension turns
        // x.bmp.rgb into x.bmp.
        auto ours = decode_image_bytes(read_file(fs::path(p).replace_extension("")));
        ASSERT_TRUE(ours.has_value()) << ours.error().text();
        EXPECT_EQ(ours->width, w);
        EXPECT_EQ(ours->height, h);
        EXPECT_TRUE(std::equal(ours->pixels.begin(), ours->pixels.end(), newline + 1, ref.end()) &&
                    ours->pixels.size() == static_cast<size_t>(ref.end() - newline - 1));
        ++compared;
    }
    // An exact count: when the script gains or loses a BMP or PPM reference, this number has to
    // change with it.
    EXPECT_EQ(compared, 10);
}

TEST_F(ImageOracle, RefusedFilesGiveTheirTexts) {
    // A missing or empty refused.txt leaves the map empty, and the loop below would then check
    // nothing; the count catches that.
    EXPECT_EQ(refused_.size(), 5U);
    for (const auto& [name, text] : refused_) {
        auto ours = decode_image_bytes(read_file(dir_.file(name)));
        ASSERT_FALSE(ours.has_value()) << name;
        EXPECT_EQ(ours.error().text(), text) << name;
    }
}

// One PNG the corpus writes: its header, how many palette entries, and whether it has tRNS.
struct LibpngCorpusShape {
    int color_type;
    int bit_depth;
    int interlace;
    uint32_t width;
    uint32_t height;
    // 0 for colour types without a palette.
    int palette_entries;
    // For a palette image this means one alpha per entry, otherwise a single transparent colour.
    bool transparency;
};

// Writes `shape` with libpng, the pixels a fixed pattern (palette indices past the palette's
// end included when it is short); false when libpng refuses.
bool write_png_with_libpng(const fs::path& file, const LibpngCorpusShape& shape) {
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Declared ahead of setjmp for the same reason as in libpng_decode.
    std::vector<uint8_t> pixels;
    std::vector<png_bytep> rows;
    std::vector<png_color> palette(256);
    std::vector<png_byte> alpha(256);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(out);
        return false;
    }
    png_init_io(png, out);
    // Indices past a short palette are written as they are: the readers must cope with them.
    png_set_check_for_invalid_index(png, 0);
    // The header is set first because libpng checks the palette and transparency against the
    // colour type and bit depth.
    png_set_IHDR(png, info, shape.width, shape.height, shape.bit_depth, shape.color_type, shape.interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (shape.color_type == PNG_COLOR_TYPE_PALETTE) {
        for (int i = 0; i < 256; ++i) {
            // The entries all differ, so a wrong index shows as a wrong colour. Entry 40 is red
            // 280 mod 256 = 24, green 215, blue 525 mod 256 = 13.
            palette[i] = {static_cast<png_byte>(i * 7), static_cast<png_byte>(255 - i),
                          static_cast<png_byte>(i * 13 + 5)};
            // Entry 0 gets alpha 0. A decoder that applied palette transparency would change that
            // colour and fail the comparison.
            alpha[i] = static_cast<png_byte>(i * 31);
        }
        png_set_PLTE(png, info, palette.data(), shape.palette_entries);
        if (shape.transparency) png_set_tRNS(png, info, alpha.data(), shape.palette_entries, nullptr);
    } else if (shape.transparency) {
        png_color_16 colour{};
        colour.gray = colour.red = 1;
        colour.green = 2;
        colour.blue = 3;
        png_set_tRNS(png, info, nullptr, 0, &colour);
    }
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_write_info(png, info);
    const size_t stride = png_get_rowbytes(png, info);
    pixels.resize(stride * shape.height);
    for (size_t i = 0; i < pixels.size(); ++i) {
        // Mixes position and row so that neighbouring bytes and rows differ. With stride 2, byte 9
        // is (1359 + 148) ^ 1 = 1506, stored as 226.
        pixels[i] = static_cast<uint8_t>((i * 151 + (i / stride) * 37) ^ (i >> 3));
    }
    // The row pointers point into pixels, which must not be resized from here on.
    for (uint32_t y = 0; y < shape.height; ++y) rows.push_back(pixels.data() + y * stride);
    // Takes complete rows and makes the Adam7 passes itself, so interlaced shapes need no code of
    // their own.
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only at the close, so a failed close counts as a failed
    // write.
    return std::fclose(out) == 0;
}

// Gives 174 shapes: 60 grey, 24 RGB, 66 palette, 12 grey with alpha and 12 RGBA. Of these, 27 are
// 8-bit and not interlaced.
std::vector<LibpngCorpusShape> libpng_corpus_shapes() {
    const std::pair<int, std::vector<int>> depths[] = {
        {PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}}, {PNG_COLOR_TYPE_RGB, {8, 16}},
        {PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}},   {PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},
        {PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}},
    };
    std::vector<LibpngCorpusShape> shapes;
    for (const auto& [type, bit_depths] : depths) {
        for (int depth : bit_depths) {
            for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
                // Odd sizes leave part of the last byte of a row unused and Adam7 passes empty.
                for (auto [w, h] : {std::pair<uint32_t, uint32_t>{1, 1}, {13, 7}, {64, 33}}) {
                    const bool has_palette = type == PNG_COLOR_TYPE_PALETTE;
                    // PNG forbids tRNS for the types that carry an alpha channel.
                    const bool may_have_trns = type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_RGB || has_palette;
                    const int full = has_palette ? 1 << depth : 0;
                    shapes.push_back({type, depth, interlace, w, h, full, false});
                    if (may_have_trns) shapes.push_back({type, depth, interlace, w, h, full, true});
                    // A short palette leaves indices that point past its end: at depth 8 it has
                    // 129 entries, so 129 to 255 are outside. At depth 1 the formula gives the
                    // full 2 again, hence the test for more than 2.
                    if (has_palette && full > 2) shapes.push_back({type, depth, interlace, w, h, full / 2 + 1, true});
                }
            }
        }
    }
    return shapes;
}

TEST(ImageCorpus, EveryPngOfTheFolderEqualsLibpng) {
    testing::TempDir dir;
    const std::vector<LibpngCorpusShape> shapes = libpng_corpus_shapes();
    for (size_t i = 0; i < shapes.size(); ++i) {
        const LibpngCorpusShape& c = shapes[i];
        // The name spells out the shape, and the trace in check_png_against_libpng prints it, so a
        // failure tells which combination broke.
        const fs::path file =
            dir.file(fmt::format("type{}_depth{}_interlace{}_{}x{}_palette{}_trns{}_{}.png", c.color_type, c.bit_depth,
                                 c.interlace, c.width, c.height, c.palette_entries, c.transparency ? 1 : 0, i));
        ASSERT_TRUE(write_png_with_libpng(file, c)) << file;
    }
    std::vector<fs::path> folders = {dir.path()};
    // An outside corpus as well, when one is named; a name that is no folder is a mistake.
    if (const char* corpus = std::getenv("HALVOREN_IMAGE_CORPUS"); corpus != nullptr && *corpus != '\0') {
        ASSERT_TRUE(fs::is_directory(corpus)) << "HALVOREN_IMAGE_CORPUS names no folder: " << corpus;
        folders.emplace_back(corpus);
    }
    size_t seen = 0;
    size_t decoded = 0;
    for (const fs::path& folder : folders) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            // The extension match is case-sensitive, so files ending in .PNG are passed over.
            if (!entry.is_regular_file() || entry.path().extension() != ".png") continue;
            check_png_against_libpng(entry.path());
            ++seen;
            // Decodes a second time because check_png_against_libpng returns nothing about the
            // outcome.
            if (decode_image_bytes(read_file(entry.path()))) ++decoded;
        }
    }
    EXPECT_GE(seen, shapes.size());
    // The 8-bit non-interlaced files are decoded, the rest refused: both sides are compared.
    EXPECT_GT(decoded, 0u);
    EXPECT_LT(decoded, seen);
}

}  // namespace
}  // namespace halvoren
