// The f32 fused multiply-add peak of the machine as the kernels use it, measured the way the
// prompt figures are judged against it: independent register-only FMA chains on `threads`
// threads at once, in the vector width the active kernel table multiplies in (512 bits with
// AVX-512, 256 with AVX2 alone or HALVOREN_FORCE_AVX2; 0 without vector kernels).
#pragma once

#include <cstdint>

namespace halvoren::bench {

// f32 FMA lanes per second over all threads, in G (10^9): the best of twelve passes.
[[nodiscard]] double fma_peak_glanes(unsigned threads);

// The lane width the measurement used: 16, 8 or 0.
[[nodiscard]] unsigned fma_peak_width();

}  // namespace halvoren::bench
