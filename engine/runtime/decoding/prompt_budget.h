// How a prompt is fitted into the context before generation, and how much of the KV cache
// a new prompt can reuse. Pure functions over counts and token ids.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "engine/runtime/error/runtime_error.h"

namespace halvoren {

// The room kept for the answer is at least 32 positions, at most 512 and at most half the
// context: reserve = clamp(min(max_tokens, ctx / 2), 32, min(max(ctx − 1, 1), 512)); the
// prompt keeps its last max(1, ctx − reserve) tokens. A context of 32 or less cannot hold
// the reserve: InvalidConfig naming the context length.
[[nodiscard]] std::expected<uint64_t, RuntimeError> prompt_keep_budget(uint64_t context_len, uint64_t max_tokens);

// Leading positions where the cached ids and the kept prompt agree, capped at
// prompt.size() − 1 so the last prompt token is always forwarded again (0 for an empty
// prompt).
[[nodiscard]] uint64_t reusable_prefix(std::span<const uint32_t> cached_tokens, std::span<const uint32_t> prompt);

}  // namespace halvoren
