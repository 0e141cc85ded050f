// Prefetch for the kernels' streams.
#pragma once

namespace halvoren {

// An asm statement, not the prefetch builtin: GCC counts the builtin as free of side effects,
// so a helper made only of prefetches is taken for a pure function and its calls dropped,
// which once removed every prefetch from the tiles. Prefetches never fault, so `p` may lie
// past the data.
inline void prefetch_t0(const void* p) { asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p))); }

}  // namespace halvoren
