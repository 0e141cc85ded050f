/*
 * Unpacks a zlib stream into a byte vector that stops at a caller-given limit. zlib_inflate checks
 * the header, then walks the deflate blocks: stored ones are copied, the others go through
 * inflate_codes with the fixed tables or with a pair read from the block itself. One
 * DeflateBitReader carries the input position through all steps, so reads must happen in stream
 * order, and one Output collects the bytes of all blocks, because a back-reference may reach into
 * an earlier one. Symbols come from a table lookup, with a bit-by-bit decode where the lookup has
 * no answer.
 */
#include "engine/runtime/vision/zlib_inflate.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace halvoren {
namespace {

constexpr std::string_view kTruncatedStream = "truncated zlib stream";
constexpr std::string_view kBadHeader = "invalid zlib header";
constexpr std::string_view kTruncatedBody = "truncated zlib body";
constexpr std::string_view kBadBlockType = "invalid deflate block type";
constexpr std::string_view kCorruptStored = "corrupt stored deflate block";
constexpr std::string_view kBadRepeat = "invalid repeat in deflate";
constexpr std::string_view kBadCodeLengthSymbol = "invalid code-length symbol";
constexpr std::string_view kBadLiteral = "invalid deflate literal symbol";
constexpr std::string_view kBadDistance = "invalid deflate distance";
constexpr std::string_view kBackRefOutOfBounds = "deflate back-reference out of bounds";
constexpr std::string_view kBadCodeLength = "invalid Huffman code length";
constexpr std::string_view kBadCode = "invalid Huffman code in deflate stream";
constexpr std::string_view kEof = "unexpected EOF in deflate stream";

RuntimeError fail(std::string_view text) { return RuntimeError::http(std::string(text)); }

// Indexed by length symbol minus 257, together with kLengthExtra: the extra bits are added to the
// base. Symbol 266 is index 9, base 13 with one extra bit, so it means 13 or 14.
constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by the distance symbol itself, together with kDistExtra. Symbol 5 has base 7 and one
// extra bit, so it means 7 or 8.
constexpr std::array<uint16_t, 30> kDistBase = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                                33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block sends the lengths of its code-length code: the first 3-bit
// value belongs to symbol 16, the fourth to symbol 0. Symbols not sent keep length 0.
constexpr std::array<uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The bit-by-bit canonical decode over a pattern of `n` bits already in hand; the symbol
// and its length, or length 0 when the code does not resolve within them.
std::pair<uint16_t, unsigned> resolve(const HuffmanTable& t, uint32_t bits, unsigned n) {
    uint32_t code = 0;
    uint32_t first = 0;
    uint32_t index = 0;
    // Codes longer than the bits in hand are not tried; for them the result is length 0.
    const unsigned limit = std::min(n, t.max_length);
    for (unsigned len = 1; len <= limit; ++len) {
        code |= (bits >> (len - 1)) & 1U;
        const uint32_t count = t.counts[len];
        // `first` is the smallest code of this length and `index` the place of its symbol. A code
        // that fails the test is at least first + count, so after both are shifted `code` is still
        // not below `first` and the subtraction cannot wrap. With code lengths {1, 2, 2} and the
        // bits 1, 0: at length 1 the code 1 is not below 1; at length 2 the code is 2, `first` is
        // 2 and `index` is 1, which gives symbols[1].
        if (code < first + count) return {t.symbols[index + code - first], len};
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return {0, 0};
}

// Fills one entry for each pattern of kFastBits bits. The first bit read is the lowest one, so the
// bits after a short code do not matter: a code of length 1 fills half of the table. Needs counts,
// symbols and max_length to be final.
void build_fast_table(HuffmanTable& t) {
    constexpr unsigned k = HuffmanTable::kFastBits;
    t.fast.assign(size_t{1} << k, 0);
    if (t.symbols.empty()) return;
    for (uint32_t p = 0; p < (1U << k); ++p) {
        auto [symbol, len] = resolve(t, p, k);
        // The length sits in the low 4 bits and the symbol above it: symbol 256 with length 7 is
        // stored as 4103. A resolved length is at least 1, so even symbol 0 gives a nonzero entry
        // and 0 can stand for "not resolved".
        if (len != 0) t.fast[p] = static_cast<uint16_t>(symbol << 4 | len);
    }
}

// Whether the fast path may be used: K bits in hand means the bit-by-bit decode would
// read exactly the same bits and cannot reach EOF inside them.
inline std::expected<uint16_t, RuntimeError> decode(const HuffmanTable& t, DeflateBitReader& r) {
    constexpr unsigned k = HuffmanTable::kFastBits;
    if (r.available() < k) r.refill();
    if (r.available() >= k) {
        const uint16_t e = t.fast[r.peek(k)];
        if (e != 0) {
            // Only the code's own bits are consumed; the rest of the peeked pattern belongs to
            // what follows.
            r.consume(e & 15U);
            return static_cast<uint16_t>(e >> 4);
        }
    }
    // Nothing has been consumed at this point, so the slow decode starts at the same bit. It
    // serves codes longer than the table covers, patterns without a code, and the end of the
    // input, where fewer than K bits may remain.
    return inflate_decode_symbol(t, r);
}

const HuffmanTable& fixed_literal_table() {
    static const HuffmanTable table = [] {
        std::array<uint8_t, 288> lengths{};
        std::fill(lengths.begin(), lengths.begin() + 144, 8);
        std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
        std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
        std::fill(lengths.begin() + 280, lengths.end(), 8);
        // Dereferenced without a check because the build fails only for a length above 15, and
        // these are 7 to 9. Symbols 286 and 287 get codes too, which the code needs to be
        // complete; inflate_codes refuses them when they turn up.
        return *inflate_build_huffman(lengths);
    }();
    return table;
}

const HuffmanTable& fixed_distance_table() {
    static const HuffmanTable table = [] {
        std::array<uint8_t, 32> lengths{};
        lengths.fill(5);
        // 32 codes of 5 bits use up all the patterns; symbols 30 and 31 decode, and inflate_codes
        // refuses them.
        return *inflate_build_huffman(lengths);
    }();
    return table;
}

// The output buffer: grows by doubling, never past the limit.
class Output {
public:
    explicit Output(uint64_t limit) : limit_(limit) {}
    [[nodiscard]] bool full() const { return len_ >= limit_; }
    // Relies on len_ never exceeding limit_; otherwise the subtraction would wrap.
    [[nodiscard]] uint64_t room() const { return limit_ - len_; }
    [[nodiscard]] uint64_t size() const { return len_; }
    // Appends n bytes and returns a pointer to them for the caller to fill. The resize may move
    // the buffer, so earlier pointers into it are invalid afterwards. It does not clip n: callers
    // pass at most room(), or one byte while full() is false.
    uint8_t* grow(uint64_t n) {
        if (len_ + n > buf_.size()) {
            uint64_t cap = std::max<uint64_t>(buf_.size() * 2, 64 * 1024);
            cap = std::max(cap, len_ + n);
            // With a limit of 100,000, a full buffer of 65,536 bytes grows to 100,000 rather than
            // 131,072.
            buf_.resize(static_cast<size_t>(std::min(cap, std::max(limit_, len_ + n))));
        }
        uint8_t* p = buf_.data() + len_;
        len_ += n;
        return p;
    }
    uint8_t* data() { return buf_.data(); }
    std::vector<uint8_t> take() && {
        // Cuts off the part that was allocated ahead but not written.
        buf_.resize(static_cast<size_t>(len_));
        return std::move(buf_);
    }

private:
    std::vector<uint8_t> buf_;
    uint64_t len_ = 0;
    uint64_t limit_;
};

// One fixed- or dynamic-code block. Returns false when the output is full (stop).
std::expected<bool, RuntimeError> inflate_codes(DeflateBitReader& r, const HuffmanTable& lit,
                                                const HuffmanTable& dist, Output& out) {
    for (;;) {
        auto sym = decode(lit, r);
        if (!sym) return std::unexpected(std::move(sym.error()));
        if (*sym < 256) {
            *out.grow(1) = static_cast<uint8_t>(*sym);
            if (out.full()) return false;
            continue;
        }
        // 256 ends the block; the caller goes on with the next block header.
        if (*sym == 256) return true;
        if (*sym > 285) return std::unexpected(fail(kBadLiteral));
        const unsigned li = *sym - 257U;
        auto extra = r.read_bits(kLengthExtra[li]);
        if (!extra) return std::unexpected(std::move(extra.error()));
        uint64_t length = kLengthBase[li] + *extra;
        auto dsym = decode(dist, r);
        if (!dsym) return std::unexpected(std::move(dsym.error()));
        if (*dsym > 29) return std::unexpected(fail(kBadDistance));
        auto dextra = r.read_bits(kDistExtra[*dsym]);
        if (!dextra) return std::unexpected(std::move(dextra.error()));
        const uint64_t distance = kDistBase[*dsym] + *dextra;
        // Checked against the bytes written so far, before grow() adds to them, so `src` cannot
        // fall in front of the buffer.
        if (distance > out.size()) return std::unexpected(fail(kBackRefOutOfBounds));
        // The last match may be cut by the limit: a length of 10 with room for 4 copies 4 bytes,
        // and the output is then full.
        length = std::min(length, out.room());
        uint8_t* dst = out.grow(length);
        // Taken from `dst` after grow(), since growing may have moved the earlier bytes.
        const uint8_t* src = dst - distance;
        // At distance 1 and length 5 the source overlaps the destination and the last byte is
        // repeated five times; memcpy is only defined for ranges that do not overlap.
        if (distance >= length) {
            std::memcpy(dst, src, static_cast<size_t>(length));
        } else {
            // Overlapping: byte by byte, so the copy repeats its own output.
            for (uint64_t i = 0; i < length; ++i) dst[i] = src[i];
        }
        if (out.full()) return false;
    }
}

// Reads the code descriptions at the start of a dynamic block, leaving the reader at its first
// symbol. `lit` and `dist` are replaced only once both new tables are built.
std::expected<void, RuntimeError> read_dynamic_tables(DeflateBitReader& r, HuffmanTable& lit, HuffmanTable& dist) {
    auto hlit = r.read_bits(5);
    if (!hlit) return std::unexpected(std::move(hlit.error()));
    auto hdist = r.read_bits(5);
    if (!hdist) return std::unexpected(std::move(hdist.error()));
    auto hclen = r.read_bits(4);
    if (!hclen) return std::unexpected(std::move(hclen.error()));
    const uint32_t n_lit = *hlit + 257;
    const uint32_t n_dist = *hdist + 1;
    std::array<uint8_t, 19> cl_lengths{};
    for (uint32_t i = 0; i < *hclen + 4; ++i) {
        auto v = r.read_bits(3);
        if (!v) return std::unexpected(std::move(v.error()));
        cl_lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(*v);
    }
    auto cl = inflate_build_huffman(cl_lengths);
    if (!cl) return std::unexpected(std::move(cl.error()));
    // Both sets of lengths are read as one sequence because a repeat may run from the last literal
    // lengths into the first distance lengths; they are split only afterwards.
    auto lengths = inflate_read_code_lengths(*cl, r, n_lit + n_dist);
    if (!lengths) return std::unexpected(std::move(lengths.error()));
    auto l = inflate_build_huffman(std::span<const uint8_t>(*lengths).first(n_lit));
    if (!l) return std::unexpected(std::move(l.error()));
    // The distance lengths may all be 0. That builds an empty table, which is an error only if the
    // block goes on to use a distance.
    auto d = inflate_build_huffman(std::span<const uint8_t>(*lengths).subspan(n_lit));
    if (!d) return std::unexpected(std::move(d.error()));
    lit = std::move(*l);
    dist = std::move(*d);
    return {};
}

}  // namespace

std::expected<uint32_t, RuntimeError> DeflateBitReader::read_bits(unsigned n) {
    if (n == 0) return 0U;
    if (count_ < n) refill();
    // Still too few bits after a refill means the input has ended; the bits that are left stay
    // unconsumed.
    if (count_ < n) return std::unexpected(fail(kEof));
    const uint32_t v = peek(n);
    consume(n);
    return v;
}

bool DeflateBitReader::copy_bytes(uint64_t n, std::vector<uint8_t>& out) {
    const uint64_t buffered = count_ / 8;
    // Tested before anything moves, so a false return leaves both the reader and `out` unchanged.
    if (n > buffered + (input_.size() - pos_)) return false;
    // Bytes already pulled into the bit buffer come first in the stream. The reader must be on a
    // byte boundary: then the buffer is empty before the direct copy begins. With 24 bits buffered
    // and n = 10, three bytes come from here and seven from the input.
    while (n > 0 && count_ >= 8) {
        out.push_back(static_cast<uint8_t>(buffer_));
        consume(8);
        --n;
    }
    out.insert(out.end(), input_.begin() + static_cast<std::ptrdiff_t>(pos_),
               input_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
}

// Builds the canonical table by a counting sort: symbols are ordered by code length and, within a
// length, by value, which is the order the decoders index. Lengths {2, 1, 2} give symbols {1, 0,
// 2}. Length 0 marks an unused symbol. Lengths that leave some bit patterns without a code are
// accepted; meeting such a pattern is an error when decoding.
std::expected<HuffmanTable, RuntimeError> inflate_build_huffman(std::span<const uint8_t> lengths) {
    HuffmanTable t;
    for (uint8_t len : lengths) {
        if (len > 15) return std::unexpected(fail(kBadCodeLength));
        if (len == 0) continue;
        ++t.counts[len];
        t.max_length = std::max<unsigned>(t.max_length, len);
    }
    std::array<uint32_t, 16> next{};
    uint32_t total = 0;
    for (unsigned len = 1; len <= 15; ++len) {
        // Where this length's group begins in `symbols`; the loop below advances it as it places
        // each symbol.
        next[len] = total;
        total += t.counts[len];
    }
    t.symbols.resize(total);
    for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        if (lengths[symbol] != 0) t.symbols[next[lengths[symbol]]++] = static_cast<uint16_t>(symbol);
    }
    build_fast_table(t);
    return t;
}

// The same walk as resolve(), but it takes bits from the reader one at a time. It therefore needs
// no more input than the code itself, so a short code in the last bits of the stream still
// decodes.
std::expected<uint16_t, RuntimeError> inflate_decode_symbol(const HuffmanTable& table, DeflateBitReader& reader) {
    uint32_t code = 0;
    uint32_t first = 0;
    uint32_t index = 0;
    if (table.symbols.empty()) return std::unexpected(fail(kBadCode));
    for (unsigned len = 1; len <= table.max_length; ++len) {
        auto bit = reader.read_bits(1);
        if (!bit) return std::unexpected(std::move(bit.error()));
        code |= *bit;
        const uint32_t count = table.counts[len];
        if (code < first + count) return table.symbols[index + code - first];
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return std::unexpected(fail(kBadCode));
}

std::expected<uint16_t, RuntimeError> inflate_read_stored_header(DeflateBitReader& reader) {
    reader.align_to_byte();
    auto v = reader.read_bits(16);
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<uint16_t>(*v);
}

std::expected<std::vector<uint8_t>, RuntimeError> inflate_read_code_lengths(const HuffmanTable& code_length_code,
                                                                           DeflateBitReader& reader,
                                                                           uint32_t count) {
    std::vector<uint8_t> lengths(count, 0);
    uint32_t i = 0;
    while (i < count) {
        auto sym = decode(code_length_code, reader);
        if (!sym) return std::unexpected(std::move(sym.error()));
        if (*sym < 16) {
            lengths[i++] = static_cast<uint8_t>(*sym);
            continue;
        }
        uint8_t value = 0;
        unsigned extra_bits = 0;
        uint32_t base = 0;
        if (*sym == 16) {
            // Symbol 16 repeats the previous length, and at the start there is none. It covers 3
            // to 6 entries; 17 and 18 write zeros, 3 to 10 and 11 to 138 of them.
            if (i == 0) return std::unexpected(fail(kBadRepeat));
            value = lengths[i - 1];
            extra_bits = 2;
            base = 3;
        } else if (*sym == 17) {
            extra_bits = 3;
            base = 3;
        } else if (*sym == 18) {
            extra_bits = 7;
            base = 11;
        } else {
            return std::unexpected(fail(kBadCodeLengthSymbol));
        }
        auto extra = reader.read_bits(extra_bits);
        if (!extra) return std::unexpected(std::move(extra.error()));
        // A repeat running past the end is cut there.
        const uint32_t run = std::min(base + *extra, count - i);
        std::fill_n(lengths.begin() + i, run, value);
        i += run;
    }
    return lengths;
}

std::expected<std::vector<uint8_t>, RuntimeError> zlib_inflate(std::span<const uint8_t> stream,
                                                               uint64_t output_limit) {
    if (stream.size() <= 5) return std::unexpected(fail(kTruncatedStream));
    const uint32_t check = static_cast<uint32_t>(stream[0]) << 8 | stream[1];
    // The two bytes, read as a big-endian number, must be a multiple of 31: 0x78 0x9C is 30876, or
    // 31 × 996. The low four bits of the first byte must name method 8, deflate.
    if ((stream[0] & 0x0F) != 8 || check % 31 != 0) return std::unexpected(fail(kBadHeader));
    // Bit 0x20 announces a preset dictionary, whose four-byte identifier is skipped. No dictionary
    // is loaded, so a distance reaching before the first output byte is an error.
    const size_t body = (stream[1] & 0x20) != 0 ? 6 : 2;
    if (stream.size() <= body) return std::unexpected(fail(kTruncatedBody));

    DeflateBitReader r(stream.subspan(body));
    Output out(output_limit);
    HuffmanTable lit;
    HuffmanTable dist;
    std::vector<uint8_t> stored;
    bool final_block = false;
    // Filling the output ends the loop as a success even if blocks remain. With a limit of 0 no
    // block is read and the result is empty.
    while (!final_block && !out.full()) {
        auto header = r.read_bits(3);
        if (!header) return std::unexpected(std::move(header.error()));
        // The lowest bit marks the last block and the upper two give the type: 5 is a final block
        // of type 2, with dynamic codes.
        final_block = (*header & 1U) != 0;
        const uint32_t type = *header >> 1;
        if (type == 3) return std::unexpected(fail(kBadBlockType));
        if (type == 0) {
            auto len = inflate_read_stored_header(r);
            if (!len) return std::unexpected(std::move(len.error()));
            auto nlen = inflate_read_stored_header(r);
            if (!nlen) return std::unexpected(std::move(nlen.error()));
            // The second value is the bitwise complement of the length: a length of 5 comes with
            // 0xFFFA.
            if ((*len ^ *nlen) != 0xFFFF) return std::unexpected(fail(kCorruptStored));
            stored.clear();
            // The whole block is taken from the input even when only part of it fits, so a block
            // cut short is an error here whatever the limit.
            if (!r.copy_bytes(*len, stored)) return std::unexpected(fail(kEof));
            const uint64_t n = std::min<uint64_t>(stored.size(), out.room());
            // An empty stored block is valid; the test keeps memcpy from being given a possibly
            // null pointer.
            if (n > 0) std::memcpy(out.grow(n), stored.data(), static_cast<size_t>(n));
            continue;
        }
        std::expected<bool, RuntimeError> more;
        if (type == 1) {
            more = inflate_codes(r, fixed_literal_table(), fixed_distance_table(), out);
        } else {
            if (auto t = read_dynamic_tables(r, lit, dist); !t) return std::unexpected(std::move(t.error()));
            more = inflate_codes(r, lit, dist, out);
        }
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
    }
    return std::move(out).take();
}

}  // namespace halvoren
