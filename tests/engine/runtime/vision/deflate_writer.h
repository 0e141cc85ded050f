// Test-only DEFLATE bit writer for crafting streams by hand: fields LSB first, Huffman
// codes most significant bit first, as RFC 1951 packs them.
#pragma once

#include <cstdint>
#include <vector>

namespace halvoren::testing {

class DeflateWriter {
public:
    // 78 9C: method 8, default window, no dictionary.
    void zlib_header() {
        bits(0x78, 8);
        bits(0x9c, 8);
    }
    void bits(uint32_t value, unsigned n) {
        for (unsigned i = 0; i < n; ++i) bit((value >> i) & 1U);
    }
    void code(uint32_t code, unsigned len) {
        for (unsigned i = len; i > 0; --i) bit((code >> (i - 1)) & 1U);
    }
    void block_header(bool final_block, uint32_t type) {
        bits(final_block ? 1 : 0, 1);
        bits(type, 2);
    }
    void align() {
        while (count_ != 0) bit(0);
    }
    // Fixed-code literals 0..255 and the end symbol 256.
    void fixed_literal(uint32_t symbol) {
        if (symbol < 144) {
            code(0x30 + symbol, 8);
        } else if (symbol < 256) {
            code(0x190 + symbol - 144, 9);
        } else {
            fixed_length_symbol(symbol);
        }
    }
    // Fixed-code symbols 256..287.
    void fixed_length_symbol(uint32_t symbol) {
        if (symbol < 280) {
            code(symbol - 256, 7);
        } else {
            code(0xc0 + symbol - 280, 8);
        }
    }
    // The bytes so far, the last one padded with zero bits, plus four checksum bytes.
    std::vector<uint8_t> finish() {
        align();
        std::vector<uint8_t> out = bytes_;
        out.insert(out.end(), {0, 0, 0, 0});
        return out;
    }

private:
    void bit(uint32_t b) {
        if (count_ == 0) bytes_.push_back(0);
        bytes_.back() = static_cast<uint8_t>(bytes_.back() | (b << count_));
        count_ = (count_ + 1) % 8;
    }
    std::vector<uint8_t> bytes_;
    unsigned count_ = 0;
};

}  // namespace halvoren::testing
