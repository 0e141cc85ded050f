// Our own zlib / DEFLATE decoder for PNG image data: the whole compressed stream is in
// memory and the whole output comes back in one buffer. Stored, fixed-code and
// dynamic-code blocks; the preset dictionary is skipped and the Adler-32 checksum is not
// verified. Every failure is RuntimeError::Http with a fixed text; a failure returns no
// partial output.
//
// The output limit bounds what a small stream can make us allocate: inflating stops as
// soon as `output_limit` bytes exist and the rest of the stream is left unread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <vector>

#include "engine/runtime/error/runtime_error.h"

namespace halvoren {

// Bits least significant first, bytes in order. Fields are read LSB first as RFC 1951
// stores them. A read that needs more bits than the input still holds fails with
// "unexpected EOF in deflate stream" and consumes nothing.
class DeflateBitReader {
public:
    explicit DeflateBitReader(std::span<const uint8_t> input) : input_(input) {}

    // n from 0 to 32.
    [[nodiscard]] std::expected<uint32_t, RuntimeError> read_bits(unsigned n);
    // Fills the buffer as far as the input allows (up to 56 bits), without consuming.
    void refill() {
        while (count_ <= 56 && pos_ < input_.size()) {
            buffer_ |= static_cast<uint64_t>(input_[pos_++]) << count_;
            count_ += 8;
        }
    }
    [[nodiscard]] unsigned available() const { return count_; }
    // The next n bits (n <= available()), without consuming them.
    [[nodiscard]] uint32_t peek(unsigned n) const {
        return static_cast<uint32_t>(buffer_ & ((uint64_t{1} << n) - 1));
    }
    void consume(unsigned n) {
        buffer_ >>= n;
        count_ -= n;
    }
    // Drops the bits up to the next byte boundary of the input.
    void align_to_byte() { consume(count_ % 8); }
    // Copies the next n whole bytes (the reader must be byte-aligned); false at EOF.
    [[nodiscard]] bool copy_bytes(uint64_t n, std::vector<uint8_t>& out);

private:
    std::span<const uint8_t> input_;
    size_t pos_ = 0;       // next unread input byte
    uint64_t buffer_ = 0;  // valid bits in the low `count_` bits
    unsigned count_ = 0;
};

// One canonical Huffman code. `fast` maps the next kFastBits input bits to the symbol and
// its length when the code resolves within them (entry 0: decode the slow way); it gives
// exactly what the bit-by-bit decode gives, also for incomplete or over-subscribed codes.
struct HuffmanTable {
    static constexpr unsigned kFastBits = 10;
    std::array<uint16_t, 16> counts{};  // codes of each length 1..15 (index 0 unused)
    std::vector<uint16_t> symbols;      // by length, then by symbol value
    unsigned max_length = 0;
    // symbol << 4 | length; 0 means no entry.
    std::vector<uint16_t> fast;
};

// Builds the code from one length per symbol. A length above 15 fails with "invalid
// Huffman code length". Completeness is not checked; a code without symbols builds and
// fails on first use.
[[nodiscard]] std::expected<HuffmanTable, RuntimeError> inflate_build_huffman(std::span<const uint8_t> lengths);

// One symbol, bit by bit. No symbol for the bits read: "invalid Huffman code in deflate
// stream".
[[nodiscard]] std::expected<uint16_t, RuntimeError> inflate_decode_symbol(const HuffmanTable& table,
                                                                         DeflateBitReader& reader);

// Drops the bits up to the next byte boundary and reads one little-endian 16-bit value.
[[nodiscard]] std::expected<uint16_t, RuntimeError> inflate_read_stored_header(DeflateBitReader& reader);

// The `count` code lengths of a dynamic block's header, read with its code-length code:
// 0..15 are lengths, 16 repeats the previous one, 17 and 18 write runs of zeros (a run past
// the end is cut). 16 first: "invalid repeat in deflate"; a symbol above 18: "invalid
// code-length symbol".
[[nodiscard]] std::expected<std::vector<uint8_t>, RuntimeError> inflate_read_code_lengths(
    const HuffmanTable& code_length_code, DeflateBitReader& reader, uint32_t count);

// The inflated bytes of a zlib stream, at most `output_limit` of them.
[[nodiscard]] std::expected<std::vector<uint8_t>, RuntimeError> zlib_inflate(
    std::span<const uint8_t> stream, uint64_t output_limit = std::numeric_limits<uint64_t>::max());

}  // namespace halvoren
