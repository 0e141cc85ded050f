/*
 * Computes a 64-bit hash from a stream of bytes, with typed front ends for strings and SQL values.
 * Input is gathered into 8-byte little-endian words; leftovers wait in tail_ until more bytes or
 * finish() arrive, so how the input is split across writes does not affect the result. The front
 * ends fix the byte layout of each value, and since results are stored in database files, changing
 * a tag, terminator or byte order would break lookups in existing ones.
 */
#include "pelmora/pager/stable_hash.h"

#include <bit>
#include <cstring>
#include <string>

#include "platform/unicode.h"

namespace pelmora {

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

}  // namespace

void StableHasher::compress(uint64_t m) {
    v3_ ^= m;
    sip_round(v0_, v1_, v2_, v3_);  // one compression round (SipHash-1-3)
    v0_ ^= m;
}

// With 5 bytes pending and 10 arriving, 3 complete the pending word, which is compressed, and the
// other 7 become the new tail.
void StableHasher::write(std::span<const std::byte> bytes) {
    length_ += bytes.size();
    size_t i = 0;
    while (tail_len_ > 0 && tail_len_ < 8 && i < bytes.size()) {
        tail_ |= uint64_t(std::to_integer<uint8_t>(bytes[i++])) << (8 * tail_len_);
        ++tail_len_;
    }
    if (tail_len_ == 8) {
        compress(tail_);
        tail_ = 0;
        tail_len_ = 0;
    }
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t m = 0;
        for (int k = 0; k < 8; ++k) m |= uint64_t(std::to_integer<uint8_t>(bytes[i + k])) << (8 * k);
        compress(m);
    }
    for (; i < bytes.size(); ++i) {
        tail_ |= uint64_t(std::to_integer<uint8_t>(bytes[i])) << (8 * tail_len_);
        ++tail_len_;
    }
}

// Bytes are extracted by shifting, so the result does not depend on the machine's byte order.
void StableHasher::write_u64(uint64_t v) {
    std::byte b[8];
    for (int k = 0; k < 8; ++k) b[k] = std::byte((v >> (8 * k)) & 0xff);
    write(std::span<const std::byte>(b, 8));
}

void StableHasher::write_u32(uint32_t v) {
    std::byte b[4];
    for (int k = 0; k < 4; ++k) b[k] = std::byte((v >> (8 * k)) & 0xff);
    write(std::span<const std::byte>(b, 4));
}

// Works on copies of the state, so more can be written afterwards. The last word holds the total
// length modulo 256 in its top byte above the at most 7 pending bytes.
uint64_t StableHasher::finish() const {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    uint64_t b = ((length_ & 0xff) << 56) | tail_;
    v3 ^= b;
    sip_round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int r = 0; r < 3; ++r) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t stable_hash_str(std::string_view text) {
    std::string lower = platform::to_lower(text);
    StableHasher h;
    h.write(lower);
    // The byte 0xff cannot occur in valid UTF-8, so it marks the end of the text unambiguously.
    h.write_u8(0xff);
    uint64_t r = h.finish();
    return r == 0 ? 1 : r;
}

uint64_t stable_hash_value(const StableValueRef& v) {
    StableHasher h;
    // The kind goes first, so Integer 1 and Text "1" feed different bytes.
    h.write_u8(static_cast<uint8_t>(v.kind));
    switch (v.kind) {
        case StableValueRef::Kind::Null: break;
        case StableValueRef::Kind::Integer: h.write_u64(static_cast<uint64_t>(v.integer)); break;
        // The bit pattern is hashed, so 0.0 and -0.0 feed different bytes although they compare
        // equal.
        case StableValueRef::Kind::Real: h.write_u64(std::bit_cast<uint64_t>(v.real)); break;
        case StableValueRef::Kind::Text:
            // Text is hashed with its case kept, unlike in stable_hash_str.
            h.write(v.text);
            h.write_u8(0xff);
            break;
        case StableValueRef::Kind::Blob:
            h.write_u64(v.blob.size());
            h.write(v.blob);
            break;
        case StableValueRef::Kind::Vector:
            for (float f : v.vector) h.write_u32(std::bit_cast<uint32_t>(f));
            break;
    }
    uint64_t r = h.finish();
    return r == 0 ? 1 : r;
}

}  // namespace pelmora
