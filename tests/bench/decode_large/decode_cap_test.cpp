// The decode cap's operation counts: each kernel table that runs the one-token tiles gets the
// counts of the tiles it runs, so the bench prints a cap on every vector path.
#include "bench/decode_large/decode_cap.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/compute/kernels/kernel_table.h"

namespace halvoren::bench {
namespace {

TEST(DecodeCap, EveryTiledPathHasTheCountsOfItsOwnTiles) {
    struct Case {
        const char* path;
        CpuFeatures features;
        unsigned width;
        bool byte_permutes;  // vpermt2b, a VBMI instruction
    };
    const Case cases[] = {
        {"AVX2", {.avx2 = true, .fma = true, .f16c = true}, 256, false},
        {"AVX-512", {.avx2 = true, .fma = true, .f16c = true, .avx512 = true}, 512, false},
        {"AVX-512 with VBMI", {.avx2 = true, .fma = true, .f16c = true, .avx512 = true, .avx512vbmi = true}, 512, true},
    };
    for (const Case& c : cases) {
        // Building a table runs none of its kernels.
        const KernelTable table = make_kernel_table(c.features);
        for (GgmlType type : {GgmlType::Q4_0, GgmlType::Q8_0, GgmlType::Q4_K, GgmlType::Q6_K}) {
            const std::string what = std::string(c.path) + " " + std::string(ggml_type_name(type));
            const std::optional<KernelOps> ops = decode_kernel_ops(type, table);
            ASSERT_TRUE(ops.has_value()) << what;
            EXPECT_EQ(ops->width, c.width) << what;
            EXPECT_GT(ops->fma, 0) << what;
            EXPECT_EQ(ops->permb > 0, c.byte_permutes && (type == GgmlType::Q4_0 || type == GgmlType::Q4_K)) << what;
        }
    }
    // The scalar table runs no tiles, and types without tiles have no counts.
    EXPECT_FALSE(decode_kernel_ops(GgmlType::Q4_0, make_kernel_table(CpuFeatures{})).has_value());
    EXPECT_FALSE(decode_kernel_ops(GgmlType::Q5_K, make_kernel_table(cases[2].features)).has_value());
}

}  // namespace
}  // namespace halvoren::bench
