// Bytes from the operating system's random source (getrandom), for nonces and names.
#pragma once

#include <cstddef>
#include <span>

namespace platform {

// Fills `out` completely; false when the random source failed (nothing usable was drawn).
[[nodiscard]] bool secure_random(std::span<std::byte> out);

}  // namespace platform
