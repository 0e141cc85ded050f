/*
 * Checks the saturating time arithmetic behind generation results and the two kinds of token sink.
 * Time differences clamp at zero and conversions at the largest uint64_t, so neither wraps around.
 */
#include "engine/runtime/decoding/generation_result.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/runtime/decoding/token_sink.h"

namespace halvoren {
namespace {

TEST(GenerationResult, DurationsNeverGoBackwards) {
    const auto t0 = MonotonicClock::now();
    const auto t1 = t0 + std::chrono::seconds(3) + std::chrono::nanoseconds(250);
    EXPECT_EQ(duration_between(t0, t1), (GenerationDuration{3, 250}));
    EXPECT_EQ(duration_between(t1, t0), (GenerationDuration{0, 0}));
    EXPECT_EQ((GenerationDuration{3, 250}).as_nanos(), 3'000'000'250ull);
    // The seconds times 10^9 would overflow 64 bits, so the result stays at the maximum.
    EXPECT_EQ((GenerationDuration{std::numeric_limits<uint64_t>::max(), 1}).as_nanos(),
              std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(saturating_delta(5, 9), 0u);
    EXPECT_EQ(saturating_delta(9, 5), 4u);
}

TEST(TokenSink, CollectingAndStreamingForms) {
    static_assert(TokenSink<CollectingSink>);
    static_assert(is_collecting_sink_v<const CollectingSink&>);
    std::vector<std::string> pieces;
    auto streaming = [&](std::string_view piece) {
        pieces.emplace_back(piece);
        // Accepts the first piece and refuses the second, which is already stored by then: the
        // size is 1, then 2.
        return pieces.size() < 2;
    };
    static_assert(TokenSink<decltype(streaming)>);
    static_assert(!is_collecting_sink_v<decltype(streaming)>);
    EXPECT_TRUE(CollectingSink{}("x"));
    EXPECT_TRUE(streaming("a"));
    EXPECT_FALSE(streaming("b"));
}

}  // namespace
}  // namespace halvoren
