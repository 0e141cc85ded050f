/*
 * Feeds a prompt to the model in fixed-size runs and, between runs, reports how far it has got and
 * how fast. Runs go in order, each at the offset where the one before ended, and the first failure
 * ends the prefill.
 */
#include "apps/halvoren/console_generation.h"

#include <algorithm>

#include <fmt/format.h>

namespace halvoren {

std::expected<void, RuntimeError> prefill_showing_progress(ModelRuntime& runtime, std::span<const uint32_t> prompt,
                                                           uint64_t from, ProgressLine* progress,
                                                           std::chrono::milliseconds show_after) {
    const auto start = std::chrono::steady_clock::now();
    bool shown = false;
    for (uint64_t offset = from; offset < prompt.size(); offset += kPrefillChunkTokens) {
        const uint64_t count = std::min<uint64_t>(kPrefillChunkTokens, prompt.size() - offset);
        const bool last = offset + count == prompt.size();
        if (auto f = runtime.forward_tokens(prompt.subspan(offset, count), offset, last); !f) return f;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // The final run draws nothing, because the caller erases the line right after the prefill.
        if (!progress || last || elapsed < show_after) continue;
        const double secs = std::max(std::chrono::duration<double>(elapsed).count(), 1e-9);
        const uint64_t done = offset + count;
        // The rate leaves out reused tokens: from=100 and done=612 after 2 s gives 256.0 tok/s.
        progress->show(fmt::format("prefill: {}/{} tokens | {:.1f} tok/s", done, prompt.size(),
                                   static_cast<double>(done - from) / secs),
                       !shown);
        shown = true;
    }
    return {};
}

}  // namespace halvoren
