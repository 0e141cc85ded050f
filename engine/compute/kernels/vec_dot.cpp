// Dispatch: one jump on the type id into the process's kernel table. Block counts are
// bounded here, once, so the kernels' loops run without checks.
#include "engine/compute/kernels/vec_dot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/compute/kernels/block_formats.h"
#include "engine/compute/kernels/kernels_avx2.h"
#include "engine/compute/kernels/kernels_scalar.h"

namespace halvoren {

namespace {

// Values covered and bytes occupied by one block; block counts come from dividing the activation
// length by the first and the row length by the second.
struct BlockShape {
    uint32_t values;
    uint32_t bytes;
};

// Shapes of the quantised types, by id; {0, 0} for the rest.
constexpr BlockShape quant_shape(uint32_t id) {
    // Callers divide by both fields, so they look a shape up only after finding a kernel for the
    // id. A type given a quantised kernel in the table therefore needs its own case here.
    switch (id) {
        case 2: return {32, 18};
        case 3: return {32, 20};
        case 6: return {32, 22};
        case 7: return {32, 24};
        case 8: return {32, 34};
        case 9: return {32, 36};
        case 10: return {256, 84};
        case 11: return {256, 110};
        case 12: return {256, 144};
        case 13: return {256, 176};
        case 14: return {256, 210};
        case 15: return {256, 292};
        case 20: return {32, 18};
        case 23: return {256, 136};
        case 39: return {32, 17};
        default: return {0, 0};
    }
}

// The half-precision kernels take one length for both inputs, so a short row ends the process here
// instead of being read past its end.
[[noreturn]] void half_row_too_short(const char* type, size_t bytes, size_t n) {
    std::fprintf(stderr, "vec_dot: index out of range: %s row of %zu bytes for %zu values\n", type, bytes, n);
    std::abort();
}

// Adds strictly from left to right in f32, with widen turning the width bytes at each element's
// address into a float. With m = 0 the result is 0.
template <typename Widen>
float sequential(const uint8_t* row, size_t m, size_t width, const float* x, const Widen& widen) {
    float s = 0.0f;
    for (size_t i = 0; i < m; ++i) s = s + widen(row + width * i) * x[i];
    return s;
}

}  // namespace

float dot_f32_with(const KernelTable& table, std::span<const float> a, std::span<const float> b) {
    const size_t m = a.size() < b.size() ? a.size() : b.size();
    // The choice rests on a's length, not on m: 16 values in a and 3 in b still call the vector
    // kernel, with m = 3, so that kernel must accept short lengths.
    if (a.size() >= 16 && table.dot_f32_vector) return table.dot_f32_vector(a.data(), b.data(), m);
    return dot_f32_scalar(a.data(), b.data(), m);
}

// Span form that forwards to the pointer overload of the same name. It consults no table and has
// no length threshold, so the processor must support the AVX2 kernel.
float dot_f32_avx2(std::span<const float> a, std::span<const float> b) {
    return dot_f32_avx2(a.data(), b.data(), a.size() < b.size() ? a.size() : b.size());
}

// Plain element types are handled inside the switch; the quantised ones leave it through default
// and go to the table by id.
float vec_dot_with(const KernelTable& table, std::span<const uint8_t> row, GgmlType type, std::span<const float> x) {
    const uint32_t id = ggml_type_id(type);
    const size_t n = x.size();
    const uint8_t* p = row.data();
    switch (type) {
        case GgmlType::F32: {
            const size_t m = row.size() / 4 < n ? row.size() / 4 : n;
            // Only a 4-byte aligned row may be viewed as floats. Any other is loaded element by
            // element and summed sequentially, an order that can give different last bits from the
            // lane-wise sum.
            if (reinterpret_cast<uintptr_t>(p) % 4 == 0)
                return dot_f32_with(table, {reinterpret_cast<const float*>(p), row.size() / 4}, x);
            return sequential(p, m, 4, x.data(), [](const uint8_t* q) { return blocks::load_f32(q); });
        }
        case GgmlType::F16:
        case GgmlType::BF16: {
            const bool f16 = type == GgmlType::F16;
            // For 100 activations a row of 198 bytes holds 99 values and stops the program,
            // whereas the other types just use the shorter length.
            if (row.size() / 2 < n) half_row_too_short(f16 ? "F16" : "BF16", row.size(), n);
            const HalfRowDotFn vector = f16 ? table.dot_f16_vector : table.dot_bf16_vector;
            if (n >= 16 && vector) return vector(p, x.data(), n);
            return f16 ? dot_f16_scalar(p, x.data(), n) : dot_bf16_scalar(p, x.data(), n);
        }
        case GgmlType::I8:
            // The byte is made signed before widening, so 0xFF counts as -1 and not 255.
            return sequential(p, row.size() < n ? row.size() : n, 1, x.data(),
                              [](const uint8_t* q) { return static_cast<float>(static_cast<int8_t>(*q)); });
        case GgmlType::I16:
            return sequential(p, row.size() / 2 < n ? row.size() / 2 : n, 2, x.data(), [](const uint8_t* q) {
                return static_cast<float>(static_cast<int16_t>(blocks::load_u16(q)));
            });
        case GgmlType::I32:
            // Conversion to f32 rounds large integers: 16777217 becomes 16777216.
            return sequential(p, row.size() / 4 < n ? row.size() / 4 : n, 4, x.data(), [](const uint8_t* q) {
                return static_cast<float>(static_cast<int32_t>(blocks::load_u32(q)));
            });
        case GgmlType::F64:
            return sequential(p, row.size() / 8 < n ? row.size() / 8 : n, 8, x.data(), [](const uint8_t* q) {
                double v;
                std::memcpy(&v, q, 8);
                // Each double is narrowed before the multiplication, so products and sum stay in
                // f32.
                return static_cast<float>(v);
            });
        default:
            break;
    }
    // The bound on id has to be tested before it indexes the table.
    if (id >= kGgmlTypeIdLimit || table.quant[id] == nullptr) return 0.0f;
    const BlockShape shape = quant_shape(id);
    // Partial blocks are dropped: for shape {256, 144}, 600 activations give 2 blocks and a
    // 432-byte row gives 3, so 2 are used and the last 88 activations are ignored.
    const size_t by_x = n / shape.values, by_row = row.size() / shape.bytes;
    const size_t blocks = by_x < by_row ? by_x : by_row;
    if (blocks == 0) return 0.0f;
    return table.quant[id](p, blocks, x.data());
}

float vec_dot_q8_with(const KernelTable& table, std::span<const uint8_t> row, GgmlType type,
                      const QuantizedActivationQ8& act) {
    const uint32_t id = ggml_type_id(type);
    if (id >= kGgmlTypeIdLimit || table.q8[id] == nullptr) return 0.0f;
    size_t act_blocks = act.scales.size();
    // Both vectors are public and may disagree, so the smaller count bounds the kernel: 3 scales
    // with 64 codes give 2 blocks.
    if (act.quants.size() / 32 < act_blocks) act_blocks = act.quants.size() / 32;
    const size_t by_row = row.size() / quant_shape(id).bytes;
    const size_t blocks = by_row < act_blocks ? by_row : act_blocks;
    if (blocks == 0) return 0.0f;
    return table.q8[id](row.data(), blocks, act.scales.data(), act.quants.data());
}

void vec_dot_tokens_with(const KernelTable& table, std::span<const uint8_t> row, GgmlType type, const float* x,
                         size_t cols, size_t n, float* out, size_t out_stride) {
    const uint32_t id = ggml_type_id(type);
    // A single activation takes the loop below. The one-activation kernel must exist too, so that
    // a type for which vec_dot_with finds no kernel gives the same result here.
    if (n > 1 && id < kGgmlTypeIdLimit && table.quant_tokens[id] != nullptr && table.quant[id] != nullptr) {
        const BlockShape shape = quant_shape(id);
        const size_t by_x = cols / shape.values, by_row = row.size() / shape.bytes;
        const size_t blocks = by_x < by_row ? by_x : by_row;
        // With no whole block, control falls through to the loop, which still writes a 0 for every
        // activation.
        if (blocks != 0) {
            table.quant_tokens[id](row.data(), blocks, x, cols, n, out, out_stride);
            return;
        }
    }
    for (size_t j = 0; j < n; ++j) out[j * out_stride] = vec_dot_with(table, row, type, {x + j * cols, cols});
}

void vec_dot_rows_with(const KernelTable& table, const uint8_t* rows, size_t row_bytes, size_t n_rows, GgmlType type,
                       const float* x, size_t cols, size_t n, float* out, size_t out_stride) {
    // Nothing is written to out when there are no rows or no activations.
    if (n_rows == 0 || n == 0) return;
    const uint32_t id = ggml_type_id(type);
    if (id < kGgmlTypeIdLimit && table.quant_rows[id] != nullptr && table.quant[id] != nullptr) {
        const BlockShape shape = quant_shape(id);
        const size_t by_x = cols / shape.values, by_row = row_bytes / shape.bytes;
        const size_t blocks = by_x < by_row ? by_x : by_row;
        if (blocks != 0) {
            table.quant_rows[id](rows, row_bytes, n_rows, blocks, x, cols, n, out, out_stride);
            return;
        }
    }
    // Row r fills column r of the output: with out_stride = 3, row 1 and activation 2 land at 2 *
    // 3 + 1 = 7. For several activations out_stride must be at least n_rows, or results overwrite
    // each other.
    for (size_t r = 0; r < n_rows; ++r)
        vec_dot_tokens_with(table, {rows + r * row_bytes, row_bytes}, type, x, cols, n, out + r, out_stride);
}

void vec_dot_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, GgmlType type, const float* x, size_t cols,
                  size_t n, float* out, size_t out_stride) {
    // The table is fetched once here and serves every row and activation of the call.
    vec_dot_rows_with(active_kernel_table(), rows, row_bytes, n_rows, type, x, cols, n, out, out_stride);
}

void vec_dot_tokens(std::span<const uint8_t> row, GgmlType type, const float* x, size_t cols, size_t n, float* out,
                    size_t out_stride) {
    vec_dot_tokens_with(active_kernel_table(), row, type, x, cols, n, out, out_stride);
}

float vec_dot(std::span<const uint8_t> row, GgmlType type, std::span<const float> x) {
    return vec_dot_with(active_kernel_table(), row, type, x);
}

float dot_f32(std::span<const float> a, std::span<const float> b) { return dot_f32_with(active_kernel_table(), a, b); }

float vec_dot_q8(std::span<const uint8_t> row, GgmlType type, const QuantizedActivationQ8& act) {
    return vec_dot_q8_with(active_kernel_table(), row, type, act);
}

}  // namespace halvoren
