#include "platform/aligned_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace {

// Small blocks come from the heap, large ones from the kernel; both read as zeros, keep their
// alignment, and move their ownership without freeing twice.
TEST(ZeroedBytes, ZeroedAlignedAndMovable) {
    for (size_t size : {size_t{1}, size_t{4096}, size_t{3} << 20}) {
        platform::ZeroedBytes block = platform::ZeroedBytes::allocate(size);
        ASSERT_EQ(block.size(), size);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % 64, 0u);
        EXPECT_TRUE(std::all_of(block.span().begin(), block.span().end(), [](uint8_t b) { return b == 0; }));
        block.data()[size - 1] = 7;
        platform::ZeroedBytes moved = std::move(block);
        EXPECT_EQ(block.size(), 0u);
        EXPECT_EQ(moved.size(), size);
        EXPECT_EQ(moved.span()[size - 1], 7);
        moved = platform::ZeroedBytes::allocate(16);
        EXPECT_EQ(moved.size(), 16u);
    }
    EXPECT_EQ(platform::ZeroedBytes::allocate(0).size(), 0u);
}

}  // namespace
