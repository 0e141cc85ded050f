/*
 * Supplies the kernel tests with input data and with the kernel tables to run it on. Rows are made
 * by filling the blocks with random bytes and then overwriting the scale fields, or the whole
 * value for the plain number types, with finite numbers of moderate size. The generator is passed
 * in by the caller, so a fixed seed and the same order of calls reproduce the same data.
 */
#include "random_blocks.h"

#include <cstring>

#include "engine/compute/kernels/half.h"

namespace halvoren::testing {

// Copies the two bytes with memcpy, because a position inside a block need not be aligned for a
// 16-bit store.
void put_f16(uint8_t* p, float v) {
    const uint16_t h = f32_to_f16(v);
    std::memcpy(p, &h, 2);
}

std::vector<float> random_floats(size_t n, std::mt19937_64& rng, float lo, float hi) {
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& f : v) f = dist(rng);
    return v;
}

std::vector<uint8_t> random_row(GgmlType type, size_t blocks, std::mt19937_64& rng) {
    const size_t bytes = ggml_block_bytes(type);
    std::vector<uint8_t> row(blocks * bytes);
    std::uniform_int_distribution<int> byte(0, 255);
    // Arbitrary bytes are fine as codes, but as a scale they could form NaN or infinity and make
    // comparisons meaningless. The switch below therefore replaces those fields.
    for (auto& b : row) b = static_cast<uint8_t>(byte(rng));
    std::uniform_real_distribution<float> scale(0.01f, 0.5f);
    std::uniform_real_distribution<float> signed_scale(-0.5f, 0.5f);
    for (size_t i = 0; i < blocks; ++i) {
        uint8_t* blk = row.data() + i * bytes;
        switch (type) {
            case GgmlType::F32: {
                const float v = signed_scale(rng) * 4;
                std::memcpy(blk, &v, 4);
                break;
            }
            case GgmlType::F16: put_f16(blk, signed_scale(rng) * 4); break;
            case GgmlType::BF16: {
                const float v = signed_scale(rng) * 4;
                uint32_t u;
                std::memcpy(&u, &v, 4);
                // BF16 is the upper half of an f32, so dropping the low 16 bits is enough to
                // convert.
                const uint16_t h = static_cast<uint16_t>(u >> 16);
                std::memcpy(blk, &h, 2);
                break;
            }
            case GgmlType::F64: {
                const double v = signed_scale(rng) * 4;
                std::memcpy(blk, &v, 8);
                break;
            }
            case GgmlType::I32: {
                const int32_t v = std::uniform_int_distribution<int32_t>(-100000, 100000)(rng);
                std::memcpy(blk, &v, 4);
                break;
            }
            case GgmlType::Q4_0: case GgmlType::Q5_0: case GgmlType::Q8_0: case GgmlType::IQ4_NL:
            case GgmlType::IQ4_XS:
                put_f16(blk, signed_scale(rng));
                break;
            case GgmlType::Q4_1: case GgmlType::Q5_1: case GgmlType::Q8_1:
                put_f16(blk, signed_scale(rng));
                put_f16(blk + 2, signed_scale(rng));
                break;
            // The first byte is the block's shared exponent. A narrow band keeps the values from
            // becoming huge or vanishing.
            case GgmlType::MXFP4: blk[0] = static_cast<uint8_t>(std::uniform_int_distribution<int>(120, 132)(rng)); break;
            case GgmlType::Q2_K:
                // This type keeps its two scales at the end of the block, after the packed codes,
                // unlike the types above that begin with them.
                put_f16(blk + 80, scale(rng));
                put_f16(blk + 82, scale(rng));
                break;
            case GgmlType::Q3_K: put_f16(blk + 108, scale(rng)); break;
            case GgmlType::Q4_K: case GgmlType::Q5_K:
                put_f16(blk, scale(rng) * 0.1f);
                put_f16(blk + 2, scale(rng) * 0.1f);
                break;
            case GgmlType::Q6_K: put_f16(blk + 208, scale(rng) * 0.1f); break;
            case GgmlType::Q8_K: {
                const float d = scale(rng) * 0.01f;
                std::memcpy(blk, &d, 4);
                break;
            }
            default: break;  // I8, I16: any bytes
        }
    }
    return row;
}

bool has_vector_kernels() {
    const CpuFeatures f = detect_cpu_features();
    return f.avx2 && f.fma;
}

std::vector<NamedTable> runnable_tables() {
    // Default features mean no vector support, so the scalar table is present on any machine.
    std::vector<NamedTable> t{{"scalar", make_kernel_table(CpuFeatures{})}};
    if (has_vector_kernels()) {
        CpuFeatures avx2 = detect_cpu_features();
        // Turning the flag off in a copy lets the AVX2 kernels be tested on a CPU that would
        // otherwise get the AVX-512 ones.
        avx2.avx512 = false;
        t.push_back({"avx2", make_kernel_table(avx2)});
        t.push_back({"avx2-plain", make_kernel_table(avx2, false)});
        const CpuFeatures all = detect_cpu_features();
        if (all.avx512) {
            CpuFeatures plain = all;
            // Likewise, a CPU with VBMI runs both AVX-512 tables, one without the extension and
            // one with it.
            plain.avx512vbmi = false;
            t.push_back({"avx512", make_kernel_table(plain)});
        }
        if (all.avx512vbmi) t.push_back({"avx512-vbmi", make_kernel_table(all)});
    }
    return t;
}

}  // namespace halvoren::testing
