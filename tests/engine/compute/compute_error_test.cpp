/*
 * Pins the exact text, debug form and equality of ComputeError values. Each case builds an error
 * through one of the static factories and reads it back through message(), debug_string() or
 * operator==, so no kernel runs here. The wording is compared as whole strings, which means a
 * changed word or field name in either form fails a test. The last test looks inside a wrapped
 * GgufError to check that its kind and fields survive.
 */
#include "engine/compute/kernels/compute_error.h"

#include <gtest/gtest.h>

namespace halvoren {
namespace {

TEST(ComputeError, EveryText) {
    struct Case {
        ComputeError error;
        std::string text;
    };
    // The 18446744073709551615 case is 2^64 - 1: sizes must print as unsigned 64-bit numbers,
    // since a signed conversion would show -1. The core case builds its expected text from
    // GgufError::message(), so only the "core error: " prefix is fixed here. The stream case shows
    // that prefixes stack when the given text already has one.
    const Case cases[] = {
        {ComputeError::unsupported_quant_type(GgmlType::IQ2_XXS),
         "unsupported GGML quantization type for compute kernel: IQ2_XXS"},
        {ComputeError::dimension_mismatch("KvCache::append", 4096, 4095),
         "dimension mismatch in KvCache::append: expected 4096, got 4095"},
        {ComputeError::invalid_buffer_size("dequantize_row", 36, 35),
         "invalid byte buffer size in dequantize_row: expected 36 bytes, got 35"},
        {ComputeError::missing_tensor(0, TensorRole::AttnNorm), "layer 0 is missing required tensor role AttnNorm"},
        {ComputeError::missing_tensor(12, TensorRole::FfnDown), "layer 12 is missing required tensor role FfnDown"},
        {ComputeError::missing_expert_tensor(3, 17, "ffn_up"), "layer 3 expert 17 is missing required ffn_up tensor"},
        {ComputeError::context_overflow(4096, 4096), "KV-cache position 4096 exceeds max_seq_len 4096"},
        {ComputeError::invalid_config("no worker threads"), "invalid compute configuration: no worker threads"},
        {ComputeError::core(GgufError::unsupported_version(4)),
         "core error: " + GgufError::unsupported_version(4).message()},
        {ComputeError::stream("core error: bad magic"), "stream error: core error: bad magic"},
        {ComputeError::dimension_mismatch("x", 18446744073709551615ull, 0),
         "dimension mismatch in x: expected 18446744073709551615, got 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// Named fields print inside braces with string values quoted, while the quantization type prints
// in parentheses without a field name.
TEST(ComputeError, DebugFormNamesVariantAndFields) {
    EXPECT_EQ(ComputeError::invalid_buffer_size("dequantize_row", 36, 35).debug_string(),
              "InvalidBufferSize { context: \"dequantize_row\", expected: 36, actual: 35 }");
    EXPECT_EQ(ComputeError::context_overflow(7, 4).debug_string(), "ContextOverflow { position: 7, max_seq_len: 4 }");
    EXPECT_EQ(ComputeError::unsupported_quant_type(GgmlType::TQ2_0).debug_string(), "UnsupportedQuantType(TQ2_0)");
    EXPECT_EQ(ComputeError::missing_tensor(2, TensorRole::AttnQkv).debug_string(),
              "MissingTensor { layer_index: 2, role: AttnQkv }");
}

// A model-file error travels unchanged inside the compute error.
TEST(ComputeError, CoreKeepsTheTypedError) {
    const auto e = ComputeError::core(GgufError::invalid_alignment(3));
    // ASSERT rather than EXPECT, because the next line dereferences core_error.
    ASSERT_TRUE(e.core_error);
    EXPECT_EQ(e.core_error->kind, GgufError::Kind::InvalidAlignment);
    EXPECT_EQ(e.message(), "core error: " + GgufError::invalid_alignment(3).message());
    EXPECT_EQ(e, ComputeError::core(GgufError::invalid_alignment(3)));
    // Equality has to reach into the wrapped error: both sides have the same kind and differ only
    // in the alignment, 3 against 5.
    EXPECT_FALSE(e == ComputeError::core(GgufError::invalid_alignment(5)));
}

}  // namespace
}  // namespace halvoren
