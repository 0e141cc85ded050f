/*
 * Hashes a message piece by piece: update() gathers bytes in a 64-byte buffer, and block() folds
 * each full buffer into four running state words, which hex_digest() prints after padding. The
 * padding goes through the same buffer and state, so hex_digest() ends the message and an object
 * serves for one digest.
 */
#include "apps/pelmora_sql/md5.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace pelmora_sql {

namespace {

constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr uint32_t kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                             5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                             4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                             6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// c must stay within 1 to 31, since a shift by 32 is undefined; kS holds 4 to 23.
uint32_t rotl(uint32_t x, uint32_t c) { return (x << c) | (x >> (32 - c)); }

}  // namespace

Md5::Md5() : a_(0x67452301), b_(0xefcdab89), c_(0x98badcfe), d_(0x10325476) {}

void Md5::block(const unsigned char* p) {
    uint32_t m[16];
    // Words are built byte by byte, lowest first, so the result doesn't depend on the host's byte
    // order.
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(p[i * 4]) | uint32_t(p[i * 4 + 1]) << 8 | uint32_t(p[i * 4 + 2]) << 16 |
               uint32_t(p[i * 4 + 3]) << 24;
    uint32_t a = a_, b = b_, c = c_, d = d_;
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t f, g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kK[i] + m[g], kS[i]);
        a = t;
    }
    a_ += a;
    b_ += b;
    c_ += c;
    d_ += d;
}

void Md5::update(std::string_view bytes) {
    length_ += bytes.size();
    for (char ch : bytes) {
        buffer_[used_++] = static_cast<unsigned char>(ch);
        if (used_ == 64) {
            block(buffer_);
            used_ = 0;
        }
    }
}

std::string Md5::hex_digest() {
    // Taken before the padding, because update() adds the padding bytes to length_ too.
    const unsigned long long bits = length_ * 8;
    const unsigned char pad = 0x80;
    update(std::string_view(reinterpret_cast<const char*>(&pad), 1));
    // Zeros run up to byte 56, leaving 8 for the length. After a 60-byte message the 0x80 makes
    // used_ 61, so three zeros complete that block and 56 more start another.
    const unsigned char zero = 0;
    while (used_ != 56) update(std::string_view(reinterpret_cast<const char*>(&zero), 1));
    unsigned char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (8 * i));
    for (int i = 0; i < 8; ++i) {
        buffer_[used_++] = len[i];
    }
    block(buffer_);
    used_ = 0;
    char out[33];
    const uint32_t words[4] = {a_, b_, c_, d_};
    // Each snprintf writes two digits and a terminator that the next pair overwrites; the last
    // terminator lands in out[32].
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i) std::snprintf(out + w * 8 + i * 2, 3, "%02x", (words[w] >> (8 * i)) & 0xff);
    return std::string(out, 32);
}

}  // namespace pelmora_sql
