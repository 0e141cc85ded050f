#include "platform/aligned_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace {

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Whether this kernel maps pages ahead on request (MADV_POPULATE_WRITE, Linux 5.14); where it
// does not, the tests check contents but not residency.
bool kernel_populates_writes() {
    const size_t page = page_size();
    void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) {
        ADD_FAILURE() << "mmap of one page failed";
        return false;
    }
    const bool maps_ahead = madvise(probe, page, MADV_POPULATE_WRITE) == 0;
    munmap(probe, page);
    return maps_ahead;
}

// How many of the `count` pages from page `first_page` of `base` (page-aligned) are mapped.
size_t resident_pages(const uint8_t* base, size_t first_page, size_t count) {
    const size_t page = page_size();
    std::vector<unsigned char> in(count);
    EXPECT_EQ(mincore(const_cast<uint8_t*>(base) + first_page * page, count * page, in.data()), 0);
    return static_cast<size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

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

// Prefaulting maps the asked pages of a large block (and only those), keeps what was written,
// still reads as zeros, and clamps ranges that run past the block.
TEST(ZeroedBytes, PrefaultMapsPagesAndKeepsContents) {
    const size_t page = page_size();
    const bool kernel_maps_ahead = kernel_populates_writes();
    const size_t size = (size_t{3} << 20) + 100;
    platform::ZeroedBytes block = platform::ZeroedBytes::allocate(size);
    ASSERT_EQ(block.size(), size);
    const size_t pages = (size + page - 1) / page;
    auto resident = [&](size_t first_page, size_t count) { return resident_pages(block.data(), first_page, count); };
    block.data()[5 * page + 3] = 42;
    block.prefault(5 * page + 17, 3 * page);  // pages 5..8
    block.prefault(size - 10, 1000);          // the last page, clamped
    block.prefault(size + page, page);        // past the end: nothing
    if (kernel_maps_ahead) {
        EXPECT_EQ(resident(5, 4), 4u);
        EXPECT_EQ(resident(9, pages - 10), 0u);
        EXPECT_EQ(resident(pages - 1, 1), 1u);
    }
    EXPECT_EQ(block.data()[5 * page + 3], 42);
    EXPECT_EQ(block.data()[7 * page], 0);
    EXPECT_EQ(block.data()[size - 1], 0);
}

// prefault_writable maps the pages under the asked bytes of a block from new[] (misaligned at
// both ends: the pages holding the first and the last byte too), no others, and leaves what
// the block holds as it was.
TEST(PrefaultWritable, MapsThePagesUnderTheBytesAndKeepsContents) {
    const size_t page = page_size();
    const bool kernel_maps_ahead = kernel_populates_writes();
    const size_t size = size_t{40} << 20;  // past malloc's largest mmap threshold: straight from the kernel, untouched
    std::unique_ptr<uint8_t[]> owner(new uint8_t[size]);
    uint8_t* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(owner.get()) + page - 1) / page * page);
    auto resident = [&](size_t first_page, size_t count) { return resident_pages(base, first_page, count); };
    base[10 * page + 5] = 42;
    base[13 * page - 1] = 7;
    const size_t untouched_before = resident(100, 200);
    platform::prefault_writable(base + 10 * page + 100, 3 * page - 200);  // inside pages 10..12
    platform::prefault_writable(base + 40 * page + page - 1, 2);          // the last byte of page 40, first of 41
    platform::prefault_writable(base + 60 * page, 0);                     // nothing
    if (kernel_maps_ahead) {
        EXPECT_EQ(resident(10, 3), 3u);
        EXPECT_EQ(resident(40, 2), 2u);
        EXPECT_EQ(resident(60, 1), 0u);
        EXPECT_EQ(resident(13, 27), 0u);
        EXPECT_EQ(resident(100, 200), untouched_before);
    }
    EXPECT_EQ(base[10 * page + 5], 42);
    EXPECT_EQ(base[13 * page - 1], 7);
}

// FreshBlockPrefaulter: blocks noted in address order, as a heap's end hands them out, find
// their pages mapped ahead of them; blocks noted all over a region get calls only within the
// budget, so most of the pages they touch stay unmapped.
TEST(FreshBlockPrefaulter, MapsAheadOfBlocksInOrderAndStaysWithinItsBudget) {
    const size_t page = page_size();
    const bool kernel_maps_ahead = kernel_populates_writes();
    if (!kernel_maps_ahead) GTEST_SKIP() << "no MADV_POPULATE_WRITE here";
    const size_t pages = 4096;  // 16 MiB
    auto* region = static_cast<uint8_t*>(
        mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region, MAP_FAILED);
    auto resident = [&](size_t first_page, size_t count) { return resident_pages(region, first_page, count); };
    // In order: 208-byte blocks over the first 1024 pages, each written once noted, in a
    // region that is writable only up to a frontier moved 37 pages on when a block reaches
    // it, as a heap's end moves. Blocks that land on a page not mapped yet would fault.
    ASSERT_EQ(mprotect(region, 2048 * page, PROT_NONE), 0);
    {
        size_t frontier = 0, moves = 0, unmapped = 0;
        platform::FreshBlockPrefaulter ahead;
        for (size_t at = 0; at + 208 <= 1024 * page; at += 208) {
            while (at + 208 > frontier * page) {
                const size_t step = 37;
                ASSERT_EQ(mprotect(region + frontier * page, step * page, PROT_READ | PROT_WRITE), 0);
                frontier += step;
                ++moves;
            }
            ahead.note(region + at);
            unmapped += resident(at / page, 1) == 0;
            region[at] = 1;
        }
        // Only a few pages past each move of the frontier, not a stretch's worth.
        EXPECT_LE(unmapped, 3 * moves) << moves << " moves";
        EXPECT_EQ(resident(frontier, 2048 - frontier), 0u);  // past the frontier nothing is mapped
    }
    // All over the other 2048 pages: one block per page, in a scattered order.
    {
        platform::FreshBlockPrefaulter ahead;
        const size_t first = 2048, count = 2048;
        for (size_t i = 0; i < count; ++i) ahead.note(region + (first + (i * 769) % count) * page);
        // 8 free calls plus one per 32 blocks, each mapping 16 pages (64 KiB).
        EXPECT_LE(resident(first, count), (8 + count / 32) * 16);
        EXPECT_GT(resident(first, count), 0u);
    }
    munmap(region, pages * page);
}

}  // namespace
