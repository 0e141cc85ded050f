// Seeded random rows of every dequantisable type for the kernel tests: random codes with
// finite, moderate scale fields, so every position's value is meaningful.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "engine/compute/kernels/kernel_table.h"
#include "engine/core/ggml_type.h"

namespace halvoren::testing {

inline constexpr GgmlType kDequantisableTypes[] = {
    GgmlType::F32,  GgmlType::F16,  GgmlType::Q4_0, GgmlType::Q4_1,   GgmlType::Q5_0,   GgmlType::Q5_1,
    GgmlType::Q8_0, GgmlType::Q8_1, GgmlType::Q2_K, GgmlType::Q3_K,   GgmlType::Q4_K,   GgmlType::Q5_K,
    GgmlType::Q6_K, GgmlType::Q8_K, GgmlType::IQ4_NL, GgmlType::IQ4_XS, GgmlType::I8,   GgmlType::I16,
    GgmlType::I32,  GgmlType::F64,  GgmlType::BF16, GgmlType::MXFP4,
};

// `blocks` random blocks (elements for the plain types).
std::vector<uint8_t> random_row(GgmlType type, size_t blocks, std::mt19937_64& rng);
std::vector<float> random_floats(size_t n, std::mt19937_64& rng, float lo = -1.0f, float hi = 1.0f);
void put_f16(uint8_t* p, float v);

// The kernel tables this machine can run: always the scalar one, plus the AVX2 ones (with
// and without the kernels added beside the reference ones) when the processor has AVX2 and
// FMA, plus the AVX-512 one when it has that too. Names for test messages.
struct NamedTable {
    const char* name;
    KernelTable table;
};
std::vector<NamedTable> runnable_tables();
bool has_vector_kernels();

}  // namespace halvoren::testing
