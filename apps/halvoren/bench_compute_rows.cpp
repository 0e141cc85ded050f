/*
 * Builds the input vector and the weight matrices for the compute benchmark. A row is either a
 * cosine wave, copied or quantised, or a series of identical blocks filled by a simple arithmetic
 * pattern; the finished row is then copied once per matrix row. The block writers expect a zeroed
 * buffer and leave some fields as they find them.
 */
#include "apps/halvoren/bench_compute_rows.h"

#include <cmath>
#include <cstring>

#include "engine/compute/kernels/dequantize.h"
#include "engine/compute/kernels/quantize_q4_0.h"
#include "engine/compute/kernels/quantize_q8_0.h"

namespace halvoren {

namespace {

// Both are half-precision bit patterns: 1.28 × 2^-6 is about 0.02. kDmin has an exponent one lower
// and the same fraction, so it is exactly half of kD.
constexpr uint16_t kD = 0x251F;     // about 0.02
constexpr uint16_t kDmin = 0x211F;  // about 0.01

// Shifts put the low byte first whatever the host's byte order: 0x251F is stored as 1F 25.
void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_f32(uint8_t* p, float v) {
    uint32_t bits = 0;
    // Copying the bytes is the defined way to read a float's bit pattern; a pointer cast would
    // break the aliasing rules.
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// Bytes first..last-1 of a block hold (start + step × k) mod modulus, k counted from `first`.
void fill_pattern(uint8_t* block, size_t first, size_t last, unsigned start, unsigned step, unsigned modulus) {
    // For start 5, step 23 and modulus 64 the bytes run 5, 28, 51, 10, since 74 mod 64 is 10. The
    // modulus must not exceed 256, or the cast would cut the value.
    for (size_t b = first; b < last; ++b) block[b] = static_cast<uint8_t>((start + step * (b - first)) % modulus);
}

// Writes one block at b, which must have room for the type's whole block. Types without a case
// leave the bytes unchanged.
void fill_block(GgmlType type, uint8_t* b) {
    switch (type) {
        case GgmlType::Q2_K:  // scales[16], qs[64], d, dmin
            fill_pattern(b, 0, 80, 5, 23, 64);
            put_u16(b + 80, kD);
            put_u16(b + 82, kDmin);
            break;
        case GgmlType::Q3_K:  // hmask[32], qs[64], scales[12], d
            fill_pattern(b, 0, 108, 9, 29, 64);
            put_u16(b + 108, kD);
            break;
        case GgmlType::Q4_K:  // d, dmin, scales[12], qs[128]
            put_u16(b, kD);
            put_u16(b + 2, kDmin);
            fill_pattern(b, 4, 144, 7, 31, 64);
            break;
        case GgmlType::Q6_K:  // ql[128], qh[64], scales[16], d
            fill_pattern(b, 0, 208, 11, 29, 64);
            put_u16(b + 208, kD);
            break;
        case GgmlType::Q8_K:  // d (f32), qs[256], bsums[16] left 0
            put_f32(b, 0.02f);
            for (unsigned j = 0; j < 256; ++j) {
                // Values run from -45 to 44: j = 0 gives 5 - 45 = -40, and j = 5 gives 90 mod 90 -
                // 45 = -45. Stored as a signed byte, -40 becomes 216.
                const int v = static_cast<int>((5 + 17 * j) % 90) - 45;
                b[4 + j] = static_cast<uint8_t>(static_cast<int8_t>(v));
            }
            break;
        case GgmlType::IQ4_NL:  // d, qs[16]
            put_u16(b, 0x23AE);
            fill_pattern(b, 2, 18, 7, 19, 256);
            break;
        case GgmlType::MXFP4:  // e, qs[16]
            b[0] = 124;
            fill_pattern(b, 1, 17, 3, 13, 256);
            break;
        default: break;
    }
}

}  // namespace

std::vector<float> bench_input_vector(uint64_t cols) {
    std::vector<float> x(cols);
    for (uint64_t i = 0; i < cols; ++i) x[i] = std::sin(0.013f * static_cast<float>(i));
    return x;
}

std::vector<float> bench_weight_source(uint64_t cols) {
    std::vector<float> w(cols);
    for (uint64_t i = 0; i < cols; ++i) w[i] = std::cos(0.017f * static_cast<float>(i));
    return w;
}

std::expected<std::vector<uint8_t>, ComputeError> bench_weight_row(GgmlType type, std::span<const float> w) {
    auto bytes = row_byte_size(type, w.size());
    if (!bytes) return std::unexpected(bytes.error());
    // The zero fill matters: fill_block does not write the Q8_K sums and relies on them being 0
    // already.
    std::vector<uint8_t> row(*bytes, 0);
    switch (type) {
        case GgmlType::F32:
            std::memcpy(row.data(), w.data(), row.size());
            return row;
        case GgmlType::Q4_0:
            if (auto q = quantize_f32_to_q4_0(w, row); !q) return std::unexpected(q.error());
            return row;
        case GgmlType::Q8_0:
            if (auto q = quantize_f32_to_q8_0(w, row); !q) return std::unexpected(q.error());
            return row;
        default: break;
    }
    const uint64_t block = ggml_block_bytes(type);
    // Every block gets the same image, and the bound keeps a partial block from being written. In
    // Q4_K, 2048 columns make 8 blocks of 144 bytes.
    for (uint64_t at = 0; at + block <= row.size(); at += block) fill_block(type, row.data() + at);
    return row;
}

std::vector<uint8_t> repeat_row(std::span<const uint8_t> row, uint64_t rows) {
    std::vector<uint8_t> matrix(row.size() * rows);
    for (uint64_t r = 0; r < rows; ++r) std::memcpy(matrix.data() + r * row.size(), row.data(), row.size());
    return matrix;
}

}  // namespace halvoren
