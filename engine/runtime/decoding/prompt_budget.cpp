/*
 * Computes how many prompt tokens fit beside the answer and how many cached positions a new prompt
 * shares.
 */
#include "engine/runtime/decoding/prompt_budget.h"

#include <algorithm>

#include <fmt/format.h>

namespace halvoren {

std::expected<uint64_t, RuntimeError> prompt_keep_budget(uint64_t context_len, uint64_t max_tokens) {
    constexpr uint64_t kLower = 32;
    // The test for 0 keeps the subtraction from wrapping.
    const uint64_t upper = std::min<uint64_t>(std::max<uint64_t>(context_len > 0 ? context_len - 1 : 0, 1), 512);
    // With ctx <= 32 the lower bound lies above the upper one; clamping then has no answer.
    if (upper < kLower) {
        return std::unexpected(RuntimeError::invalid_config(fmt::format(
            "context length {} is too small: generation needs more than {} positions", context_len, kLower)));
    }
    // For a context of 4096 and max_tokens 1000 the reserve is 512 and 3584 tokens are kept; for a
    // context of 40 the floor of 32 wins over half and leaves 8.
    const uint64_t reserve = std::clamp(std::min(max_tokens, context_len / 2), kLower, upper);
    return std::max<uint64_t>(1, context_len - reserve);
}

uint64_t reusable_prefix(std::span<const uint32_t> cached_tokens, std::span<const uint32_t> prompt) {
    if (prompt.empty()) return 0;
    const size_t limit = std::min(cached_tokens.size(), prompt.size());
    size_t m = 0;
    while (m < limit && cached_tokens[m] == prompt[m]) ++m;
    // A fully cached prompt of 5 tokens yields 4.
    return std::min<uint64_t>(m, prompt.size() - 1);
}

}  // namespace halvoren
