/*
 * Pins three rules by plain calls: how many prompt tokens a context may keep, how much of a cached
 * token list a new prompt can reuse, and which name and stem a model path yields. The cases share
 * no state, so each row stands alone.
 */
#include "engine/runtime/decoding/prompt_budget.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/runtime/model/model_name.h"

namespace halvoren {
namespace {

// The rows fit keep = ctx - reserve, where the reserve is max_tokens capped at 512 and at half the
// context, then raised to at least 32. For 100 and 512 the half wins, leaving 50; for 40 and 10
// the floor wins, leaving 8.
TEST(PromptBudget, KeepFollowsTheReserveRule) {
    struct Case {
        uint64_t ctx, max_tokens, keep;
    };
    const Case cases[] = {
        {4096, 512, 3584}, {100, 512, 50}, {40, 10, 8}, {33, 512, 1}, {33, 0, 1},
        {4096, 10, 4064}, {4096, 100'000, 3584}, {64, 1, 32}, {1'000'000, 512, 999'488},
    };
    for (const Case& c : cases) {
        auto keep = prompt_keep_budget(c.ctx, c.max_tokens);
        ASSERT_TRUE(keep.has_value()) << c.ctx;
        EXPECT_EQ(*keep, c.keep) << c.ctx << " " << c.max_tokens;
    }
}

// Contexts that cannot hold the 32-token reserve are refused, never clamped inside out.
TEST(PromptBudget, TinyContextsAreInvalidConfig) {
    // 32 is the edge: the reserve would take the whole context, while 33 above still keeps one
    // token.
    for (const uint64_t ctx : {0ull, 1ull, 2ull, 31ull, 32ull}) {
        auto keep = prompt_keep_budget(ctx, 512);
        ASSERT_FALSE(keep.has_value()) << ctx;
        EXPECT_EQ(keep.error().kind(), RuntimeError::Kind::InvalidConfig);
        EXPECT_NE(keep.error().message().find(std::to_string(ctx)), std::string::npos);
    }
}

// The result is the common prefix, capped at one less than the second list. An empty second list
// must give 0, so the cap may not wrap below zero.
TEST(PromptBudget, PrefixReuseAlwaysLeavesTheLastToken) {
    using Ids = std::vector<uint32_t>;
    EXPECT_EQ(reusable_prefix(Ids{}, Ids{1, 2, 3}), 0u);
    EXPECT_EQ(reusable_prefix(Ids{1, 2, 3}, Ids{1, 2, 3}), 2u);           // same request twice
    EXPECT_EQ(reusable_prefix(Ids{1, 2, 3, 9, 9}, Ids{1, 2, 3, 4, 5}), 3u);  // a new turn
    EXPECT_EQ(reusable_prefix(Ids{1, 2}, Ids{1, 2, 3, 4}), 2u);
    EXPECT_EQ(reusable_prefix(Ids{7, 2, 3}, Ids{1, 2, 3}), 0u);
    EXPECT_EQ(reusable_prefix(Ids{1}, Ids{1}), 0u);
    EXPECT_EQ(reusable_prefix(Ids{1}, Ids{}), 0u);
}

TEST(ModelName, StemsOfPaths) {
    struct Case {
        const char* path;
        const char* name;
        const char* stem;
    };
    // Only the last extension goes, and a trailing slash is ignored. Where no usable stem is left,
    // the stem is empty and the name falls back to a fixed default.
    const Case cases[] = {
        {"/models/Foo.Q4_K_M.gguf", "Foo.Q4_K_M", "Foo.Q4_K_M"},
        {"tiny.gguf", "tiny", "tiny"},
        {"dir/.gguf", ".gguf", ".gguf"},
        {"dir/noext", "noext", "noext"},
        {"dir/model/", "model", "model"},
        {"/", "halvoren-model", ""},
        {"", "halvoren-model", ""},
        {"dir/..", "halvoren-model", ""},
        {"bad\xFF.gguf", "halvoren-model", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(model_name_from_path(c.path), c.name) << c.path;
        EXPECT_EQ(model_path_stem(c.path), c.stem) << c.path;
    }
}

}  // namespace
}  // namespace halvoren
