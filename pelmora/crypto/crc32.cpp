#include "pelmora/crypto/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pelmora {

namespace {

// zlib's table-driven CRC, fed in chunks that fit uInt.
uint32_t crc32_table(const uint8_t* p, size_t left, uint32_t running) {
    uLong crc = running;
    while (left > 0) {
        uInt n = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
        crc = ::crc32(crc, p, n);
        p += n;
        left -= n;
    }
    return static_cast<uint32_t>(crc);
}

#if defined(__x86_64__)
__attribute__((target("pclmul,sse4.1"))) inline __m128i load16(const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x carried on by the distance k stands for, then the next 16 bytes added.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Folding with carry-less multiplication, four 16-byte lanes at a time: each lane is carried
// 512 bits on, then the lanes are folded into one, 128 bits at a time. The folding constants
// are x^n mod P for the reflected polynomial at those distances. What is left is a 16-byte
// value with the same remainder as the bytes folded so far, so the table finishes from it:
// no Barrett step to get wrong, and the result is zlib's by construction.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_folded(const uint8_t* p, size_t len, uint32_t running) {
    const __m128i k512 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i k128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    // The running value enters as the complement zlib keeps, XORed into the first bytes.
    __m128i x0 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(~running)));
    __m128i x1 = load16(p + 16), x2 = load16(p + 32), x3 = load16(p + 48);
    p += 64;
    len -= 64;
    for (; len >= 64; p += 64, len -= 64) {
        x0 = fold(x0, k512, load16(p));
        x1 = fold(x1, k512, load16(p + 16));
        x2 = fold(x2, k512, load16(p + 32));
        x3 = fold(x3, k512, load16(p + 48));
    }
    __m128i x = fold(fold(fold(x0, k128, x1), k128, x2), k128, x3);
    for (; len >= 16; p += 16, len -= 16) x = fold(x, k128, load16(p));
    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
    // The folded value stands for the bytes so far from a zero state: zlib's running 0xffffffff.
    return crc32_table(p, len, crc32_table(rest, 16, 0xffffffffu));
}

bool has_clmul() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#endif

}  // namespace

uint32_t crc32_dispatch(std::span<const std::byte> data, uint32_t running) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
#if defined(__x86_64__)
    // Below a few lanes the table is as quick and the 16 bytes it finishes with weigh more.
    if (data.size() >= 256 && has_clmul()) return crc32_folded(p, data.size(), running);
#endif
    return crc32_table(p, data.size(), running);
}

}  // namespace pelmora
