#include "engine/core/ggml_type.h"

#include <gtest/gtest.h>

namespace halvoren {
namespace {

TEST(GgmlType, MembersAndGaps) {
    int members = 0;
    for (uint32_t id = 0; id < 64; ++id) {
        if (auto t = ggml_type_from_id(id)) {
            ++members;
            EXPECT_EQ(ggml_type_id(*t), id);
            uint64_t bs = ggml_block_size(*t);
            EXPECT_TRUE(bs == 1 || bs == 32 || bs == 256) << ggml_type_name(*t);
        }
    }
    EXPECT_EQ(members, 32);
    for (uint32_t gap : {4u, 5u, 31u, 32u, 33u, 36u, 37u, 38u, 40u}) EXPECT_FALSE(ggml_type_from_id(gap)) << gap;
    EXPECT_EQ(ggml_type_name(*ggml_type_from_id(39)), "MXFP4");
    EXPECT_EQ(ggml_block_bytes(GgmlType::Q4_K), 144u);
    EXPECT_EQ(ggml_block_bytes(GgmlType::Q6_K), 210u);
    EXPECT_EQ(ggml_block_size(GgmlType::IQ4_NL), 32u);
}

}  // namespace
}  // namespace halvoren
