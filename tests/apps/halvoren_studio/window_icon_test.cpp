// The window icon's pixels at known places: outside the rounded square, on the soft edge,
// in the gradient, on the ring and in its opening.
#include "apps/halvoren_studio/window_icon.h"

#include <gtest/gtest.h>

#include <array>

namespace halvoren {
namespace {

// Pins down the generated 32 by 32 RGBA icon in two ways. The first test compares colour and alpha
// at chosen pixels, so a change in the shape, the gradient or the ring shows there. The second
// visits each pixel but compares alpha alone, because the gradient gives mirrored corners
// different colours.
TEST(WindowIcon, PixelsAtKnownPlaces) {
    const platform::WindowIcon icon = generate_window_icon();
    ASSERT_EQ(icon.width, 32);
    ASSERT_EQ(icon.height, 32);
    ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
    struct Case {
        int x, y;
        std::array<int, 4> rgba;
        const char* where;
    };
    // Colour counts even where alpha is 0: the pixels outside must be zero in all four bytes,
    // while (0, 16) keeps its gradient colour.
    const Case cases[] = {
        {0, 0, {0, 0, 0, 0}, "outside, top left"},
        {2, 2, {0, 0, 0, 0}, "outside the rounded corner"},
        {31, 31, {0, 0, 0, 0}, "outside, bottom right"},
        {2, 3, {102, 101, 241, 100}, "soft edge of the corner"},
        {0, 16, {109, 99, 242, 0}, "on the edge, fully transparent"},
        {1, 16, {110, 99, 242, 255}, "just inside the edge"},
        {3, 3, {103, 100, 241, 255}, "indigo end of the gradient"},
        {28, 28, {134, 93, 245, 255}, "violet end of the gradient"},
        {16, 16, {119, 96, 243, 255}, "centre, inside the ring"},
        {16, 10, {255, 255, 255, 255}, "ring, top"},
        {8, 16, {255, 255, 255, 255}, "ring, left"},
        {23, 11, {255, 255, 255, 255}, "ring, beside the opening"},
        {22, 16, {123, 95, 244, 255}, "the opening on the right"},
        {23, 13, {122, 96, 243, 255}, "the opening, upper part"},
    };
    for (const Case& c : cases) {
        // Rows run from the top, four bytes a pixel: (23, 11) starts at byte (11 * 32 + 23) * 4 =
        // 1500. The size assertion above keeps the index inside the buffer.
        const uint8_t* px = &icon.rgba[(static_cast<size_t>(c.y) * 32 + static_cast<size_t>(c.x)) * 4];
        EXPECT_EQ((std::array<int, 4>{px[0], px[1], px[2], px[3]}), c.rgba) << c.where << " (" << c.x << ", " << c.y << ")";
    }
}

TEST(WindowIcon, AlphaIsSymmetricAboutBothAxes) {
    const platform::WindowIcon icon = generate_window_icon();
    // The + 3 picks the alpha byte of the pixel.
    auto alpha = [&](int x, int y) { return icon.rgba[(static_cast<size_t>(y) * 32 + static_cast<size_t>(x)) * 4 + 3]; };
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            ASSERT_EQ(alpha(x, y), alpha(31 - x, y)) << x << "," << y;
            ASSERT_EQ(alpha(x, y), alpha(x, 31 - y)) << x << "," << y;
        }
    }
}

}  // namespace
}  // namespace halvoren
