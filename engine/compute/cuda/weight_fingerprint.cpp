/*
 * Hashes a byte string into two 64-bit halves. Two chains start from the length and the first
 * sampled word, then take in the same remaining words through different rotations and multipliers.
 */
#include "engine/compute/cuda/weight_fingerprint.h"

#include <bit>
#include <cstring>

namespace halvoren::cuda {
namespace {

constexpr uint64_t kG = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kM = 0xBF58476D1CE4E5B9ull;
constexpr uint64_t kC = 0x94D049BB133111EBull;

uint64_t load_le(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace

std::array<uint64_t, 2> weight_fingerprint(std::span<const uint8_t> bytes) {
    const uint64_t n = bytes.size();
    if (n <= 7) return {n ^ load_le(bytes.data(), n), 0};
    const uint64_t a = n - 8;
    // a × k / 15 exactly; the 128-bit form only for lengths where a × 15 would overflow.
    const bool wide = a > UINT64_MAX / 15;
    // For k from 0 to 15 the offsets run from 0 to n - 8, so the last word ends on the last byte;
    // for n = 23 they are 0, 1, up to 15.
    auto word = [&](uint64_t k) {
        const uint64_t off = wide ? static_cast<uint64_t>(static_cast<unsigned __int128>(a) * k / 15) : a * k / 15;
        return load_le(bytes.data() + off, 8);
    };
    const uint64_t w0 = word(0);
    uint64_t h1 = (n * kG) ^ w0;
    uint64_t h2 = (n * kM) ^ kC ^ std::rotl(w0, 31);
    for (uint64_t k = 1; k <= 15; ++k) {
        const uint64_t wk = word(k);
        h1 = (std::rotl(h1, 19) * kG) ^ wk;
        h2 = (std::rotl(h2, 51) * kM) ^ std::rotl(wk, 31);
    }
    return {std::rotl(h2, 51) * kM, std::rotl(h1, 19) * kG};
}

}  // namespace halvoren::cuda
