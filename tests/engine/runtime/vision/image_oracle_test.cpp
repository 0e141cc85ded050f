// Our decoders against Debian's libpng (PNG) and Pillow (BMP, PPM) on images that Pillow
// and ImageMagick make at test time. libpng only inflates and unfilters here; the test
// applies our conversion rules (palette without transparency, alpha ignored for grey,
// RGBA over white) to its rows.
//
// HALVOREN_IMAGE_CORPUS=<dir> also compares every PNG of that folder.
#include <png.h>

#include <gtest/gtest.h>

#include <csetjmp>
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

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct LibpngImage {
    uint32_t width = 0;
    uint32_t height = 0;
    int bit_depth = 0;
    int color_type = 0;
    int interlace = 0;
    std::vector<uint8_t> rgb;  // only for 8-bit non-interlaced images
};

struct MemoryRead {
    const std::vector<uint8_t>* bytes;
    size_t pos;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
    auto* m = static_cast<MemoryRead*>(png_get_io_ptr(png));
    if (m->pos + n > m->bytes->size()) png_error(png, "read past end");
    std::copy_n(m->bytes->data() + m->pos, n, out);
    m->pos += n;
}

// The header, and for 8-bit non-interlaced files the pixels by our rules; none when
// libpng refuses the file.
std::optional<LibpngImage> libpng_decode(const std::vector<uint8_t>& bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    MemoryRead m{&bytes, 0};
    LibpngImage image;
    std::vector<uint8_t> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    png_set_read_fn(png, &m, read_from_memory);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    image.bit_depth = png_get_bit_depth(png, info);
    image.color_type = png_get_color_type(png, info);
    image.interlace = png_get_interlace_type(png, info);
    if (image.bit_depth == 8 && image.interlace == 0 && image.width <= 8192 && image.height <= 8192) {
        const size_t stride = png_get_rowbytes(png, info);
        rows.resize(stride * image.height);
        for (uint32_t y = 0; y < image.height; ++y) png_read_row(png, rows.data() + y * stride, nullptr);
        png_colorp palette = nullptr;
        int entries = 0;
        if (image.color_type == PNG_COLOR_TYPE_PALETTE) png_get_PLTE(png, info, &palette, &entries);
        const size_t bpp = stride / image.width;
        image.rgb.reserve(size_t{image.width} * image.height * 3);
        for (size_t i = 0; i < size_t{image.width} * image.height; ++i) {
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
                    if (p[0] < entries) {
                        image.rgb.insert(image.rgb.end(), {palette[p[0]].red, palette[p[0]].green, palette[p[0]].blue});
                    } else {
                        image.rgb.insert(image.rgb.end(), {0, 0, 0});
                    }
                    break;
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
    auto ours = decode_image_bytes(bytes);
    const std::optional<LibpngImage> ref = libpng_decode(bytes);
    if (!ref) return;  // a file libpng refuses: ours must only not crash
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
    EXPECT_TRUE(ours->pixels == ref->rgb);
}

class ImageOracle : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string check = std::string(kPython) + " -c 'import PIL' 2>/dev/null";
        if (!fs::exists(kPython) || !fs::exists(kConvert) || std::system(check.c_str()) != 0) {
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
            const size_t tab = line.find('\t');
            refused_[line.substr(0, tab)] = line.substr(tab + 1);
        }
    }

    testing::TempDir dir_;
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
    EXPECT_GE(compared, 25);
}

TEST_F(ImageOracle, BmpAndPpmEqualPillow) {
    int compared = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        const fs::path& p = entry.path();
        if (p.extension() != ".rgb") continue;
        SCOPED_TRACE(p.string());
        const std::vector<uint8_t> ref = read_file(p);
        const auto newline = std::find(ref.begin(), ref.end(), '\n');
        std::istringstream head(std::string(ref.begin(), newline));
        uint64_t w = 0;
        uint64_t h = 0;
        head >> w >> h;
        auto ours = decode_image_bytes(read_file(fs::path(p).replace_extension("")));
        ASSERT_TRUE(ours.has_value()) << ours.error().text();
        EXPECT_EQ(ours->width, w);
        EXPECT_EQ(ours->height, h);
        EXPECT_TRUE(std::equal(ours->pixels.begin(), ours->pixels.end(), newline + 1, ref.end()) &&
                    ours->pixels.size() == static_cast<size_t>(ref.end() - newline - 1));
        ++compared;
    }
    EXPECT_EQ(compared, 10);
}

TEST_F(ImageOracle, RefusedFilesGiveTheirTexts) {
    EXPECT_EQ(refused_.size(), 5U);
    for (const auto& [name, text] : refused_) {
        auto ours = decode_image_bytes(read_file(dir_.file(name)));
        ASSERT_FALSE(ours.has_value()) << name;
        EXPECT_EQ(ours.error().text(), text) << name;
    }
}

TEST(ImageCorpus, EveryPngOfTheFolderEqualsLibpng) {
    const char* corpus = std::getenv("HALVOREN_IMAGE_CORPUS");
    if (corpus == nullptr || *corpus == '\0') GTEST_SKIP() << "HALVOREN_IMAGE_CORPUS not set";
    int seen = 0;
    for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
        if (entry.is_regular_file() && entry.path().extension() == ".png") {
            check_png_against_libpng(entry.path());
            ++seen;
        }
    }
    EXPECT_GT(seen, 0) << "no PNG under " << corpus;
}

}  // namespace
}  // namespace halvoren
