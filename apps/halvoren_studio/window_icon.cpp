/*
 * Computes each pixel from the position of its centre, with no stored image. The signed distance
 * to the rounded square's edge decides whether a pixel is drawn and how opaque it is; the ring
 * then replaces the gradient colour but leaves that opacity alone.
 */
#include "apps/halvoren_studio/window_icon.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace halvoren {

namespace {

// The clamp comes before the cast because converting an out-of-range float to uint8_t is
// undefined.
uint8_t channel(float value) { return static_cast<uint8_t>(std::clamp(value, 0.0f, 255.0f)); }

}  // namespace

platform::WindowIcon generate_window_icon() {
    constexpr int kSide = kWindowIconSide;
    platform::WindowIcon icon;
    icon.width = kSide;
    icon.height = kSide;
    icon.rgba.assign(static_cast<size_t>(kSide) * kSide * 4, 0);
    // All in single precision: the soft edge's alpha steps depend on it.
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const float dx = static_cast<float>(x) + 0.5f - 16.0f;
            const float dy = static_cast<float>(y) + 0.5f - 16.0f;
            const float qx = std::fabs(dx) - 8.0f;
            const float qy = std::fabs(dy) - 8.0f;
            // Negative inside, zero on the edge: 8 plus the corner radius 7 reaches 15 from the
            // centre. In a middle row, x = 1 gives dx -14.5, qx 6.5 and s -0.5, so its alpha is
            // 255.
            const float s = std::min(std::max(qx, qy), 0.0f) + std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) - 7.0f;
            // Skipped pixels keep the zeros from assign(), fully transparent.
            if (s > 0.5f) continue;

            const float g = std::min(1.0f, (static_cast<float>(x) + 0.5f + static_cast<float>(y) + 0.5f) / 64.0f);
            uint8_t red = channel((1.0f - g) * 99.0f + g * 139.0f);
            uint8_t green = channel((1.0f - g) * 102.0f + g * 92.0f);
            uint8_t blue = channel((1.0f - g) * 241.0f + g * 246.0f);
            const float r = std::hypot(dx, dy);
            const bool opening = dx > 2.2f && std::fabs(dy) < 3.8f;
            if (r >= 4.7f && r <= 8.8f && !opening) red = green = blue = 255;

            uint8_t* px = &icon.rgba[(static_cast<size_t>(y) * kSide + static_cast<size_t>(x)) * 4];
            px[0] = red;
            px[1] = green;
            px[2] = blue;
            px[3] = channel(std::clamp(0.5f - s, 0.0f, 1.0f) * 255.0f);
        }
    }
    return icon;
}

}  // namespace halvoren
