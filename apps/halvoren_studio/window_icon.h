// The studio window's icon, drawn in code: a 32 × 32 rounded square with a diagonal indigo
// to violet gradient, a soft edge and a white ring open to the right.
#pragma once

#include "platform/desktop_window.h"

namespace halvoren {

inline constexpr int kWindowIconSide = 32;

// 32 × 32 straight RGBA, rows from top to bottom.
[[nodiscard]] platform::WindowIcon generate_window_icon();

}  // namespace halvoren
