// Stable hashing: SipHash-1-3 with the all-zero 128-bit key. Values are stored in database
// files (index buckets, snapshot keys), so the result must never change between processes,
// runs or machines. stable_hash_str lower-cases with ICU's full mapping: the Unicode version
// of those tables is part of the file format for texts whose lower case differs between
// versions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pelmora {

class StableHasher {
public:
    void write(std::span<const std::byte> bytes);
    void write(std::string_view bytes) { write(std::as_bytes(std::span(bytes.data(), bytes.size()))); }
    void write_u8(uint8_t v) { write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(&v), 1)); }
    void write_u64(uint64_t v);  // little-endian
    void write_u32(uint32_t v);  // little-endian
    [[nodiscard]] uint64_t finish() const;

private:
    void compress(uint64_t m);
    uint64_t v0_ = 0x736f6d6570736575ull;
    uint64_t v1_ = 0x646f72616e646f6dull;
    uint64_t v2_ = 0x6c7967656e657261ull;
    uint64_t v3_ = 0x7465646279746573ull;
    uint64_t length_ = 0;
    uint64_t tail_ = 0;  // up to 7 pending bytes, little-endian
    unsigned tail_len_ = 0;
};

// What stable_hash_value sees of a SQL value: the variant and its payload. The SQL layer's
// Value converts to this view; the tag bytes are the variants' positions (Null 0 .. Vector 5).
struct StableValueRef {
    enum class Kind : uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4, Vector = 5 };
    Kind kind = Kind::Null;
    int64_t integer = 0;
    double real = 0.0;
    std::string_view text;
    std::span<const std::byte> blob;
    std::span<const float> vector;

    static StableValueRef null() { return {}; }
    static StableValueRef of_integer(int64_t v) { StableValueRef r; r.kind = Kind::Integer; r.integer = v; return r; }
    static StableValueRef of_real(double v) { StableValueRef r; r.kind = Kind::Real; r.real = v; return r; }
    static StableValueRef of_text(std::string_view v) { StableValueRef r; r.kind = Kind::Text; r.text = v; return r; }
    static StableValueRef of_blob(std::span<const std::byte> v) { StableValueRef r; r.kind = Kind::Blob; r.blob = v; return r; }
    static StableValueRef of_vector(std::span<const float> v) { StableValueRef r; r.kind = Kind::Vector; r.vector = v; return r; }
};

// Never 0 (a 0 result is returned as 1).
[[nodiscard]] uint64_t stable_hash_str(std::string_view text);
[[nodiscard]] uint64_t stable_hash_value(const StableValueRef& value);

}  // namespace pelmora
