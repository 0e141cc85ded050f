/*
 * Pins down the aligned byte buffer and the fixed pool that lends such buffers out. The buffer
 * tests cover exact growth, which bytes survive it, alignment and moves. The pool tests follow a
 * loan from take() to its return on destruction: the counters it changes, the order of reuse, the
 * wait when nothing is available, and the shared ownership that keeps a pool alive while a loan is
 * out.
 */
#include "engine/io_streamer/buffer_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace halvoren {
namespace {

bool aligned64(const void* p) { return reinterpret_cast<uintptr_t>(p) % 64 == 0; }

TEST(AlignedBuffer, EnsureCapacityGrowsExactlyAndKeepsData) {
    AlignedBuffer b = AlignedBuffer::zeroed(100, 64);
    EXPECT_TRUE(aligned64(b.data()));
    EXPECT_EQ(b.len(), 0u);
    b.set_len(100);
    for (size_t i = 0; i < 100; ++i) EXPECT_EQ(b.bytes()[i], std::byte{0});
    std::memset(b.data(), 0xAB, 100);
    // Shrinking the length leaves the capacity and the stored 0xAB bytes alone, but it decides
    // what the next growth carries over.
    b.set_len(10);

    // The result tells whether a new block was needed; a request at or below the capacity changes
    // nothing.
    EXPECT_FALSE(b.ensure_capacity(100));
    EXPECT_FALSE(b.ensure_capacity(50));
    EXPECT_EQ(b.capacity(), 100u);

    EXPECT_TRUE(b.ensure_capacity(5000));
    EXPECT_EQ(b.capacity(), 5000u);  // no rounding, no doubling
    EXPECT_EQ(b.len(), 10u);
    EXPECT_TRUE(aligned64(b.data()));
    b.set_len(5000);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(b.bytes()[i], std::byte{0xAB});
    // Bytes 10 to 99 held 0xAB in the old block but lay past the length, so they were not copied
    // and read as zero here.
    for (size_t i = 10; i < 5000; ++i) ASSERT_EQ(b.bytes()[i], std::byte{0}) << i;
}

TEST(AlignedBuffer, ZeroCapacityOwnsNothingButGrowsAtItsAlignment) {
    AlignedBuffer b = AlignedBuffer::zeroed(0, 4096);
    EXPECT_NE(b.data(), nullptr);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_TRUE(b.ensure_capacity(3 << 20));  // large blocks take the mmap path
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 4096, 0u);
    AlignedBuffer moved = std::move(b);
    EXPECT_EQ(moved.capacity(), 3u << 20);
    // The moved-from buffer reports no capacity, so just one of the two owns the block.
    EXPECT_EQ(b.capacity(), 0u);
}

TEST(AlignedBufferDeathTest, BadAlignmentStops) {
    EXPECT_DEATH((void)AlignedBuffer::zeroed(8, 48), "AlignedBuffer alignment must be a power of two");
    // Zero needs its own case because it passes the usual bit test, x & (x - 1) == 0.
    EXPECT_DEATH((void)AlignedBuffer::zeroed(8, 0), "AlignedBuffer alignment must be a power of two");
}

TEST(BufferPool, CountsTakesReusesAndHeapAllocs) {
    auto pool = BufferPool::create(3, 256);
    PoolStats s = pool->stats();
    EXPECT_EQ(s.buffer_count, 3u);
    EXPECT_EQ(s.buffer_size, 256u);
    EXPECT_EQ(s.available, 3u);
    // All three buffers are allocated when the pool is created, so the first takes cost no
    // allocation.
    EXPECT_EQ(s.heap_allocs, 3u);
    {
        PooledBuffer a = pool->take();
        PooledBuffer b = pool->take();
        std::optional<PooledBuffer> c(pool->take());
        EXPECT_TRUE(aligned64(a->data()));
        EXPECT_EQ(a->capacity(), 256u);
        s = pool->stats();
        EXPECT_EQ(s.takes, 3u);
        EXPECT_EQ(s.reuses, 0u);
        EXPECT_EQ(s.available, 0u);

        const std::byte* returned = (*c)->data();
        (*c)->set_len(100);
        // The pool is empty at this point, so a take() before this return would wait forever on
        // the only thread.
        c.reset();
        PooledBuffer d = pool->take();
        EXPECT_EQ(d->data(), returned);  // stack: most recently returned first
        EXPECT_EQ(d->len(), 0u);
        s = pool->stats();
        EXPECT_EQ(s.takes, 4u);
        EXPECT_EQ(s.reuses, 1u);
        EXPECT_EQ(s.heap_allocs, 3u);
        // The pool does not see a lent buffer grow; whoever grows it must report the allocation
        // for heap_allocs to stay right.
        if (d->ensure_capacity(1000)) pool->count_heap_alloc();
        EXPECT_EQ(pool->stats().heap_allocs, 4u);
    }
    EXPECT_EQ(pool->stats().available, 3u);
}

TEST(BufferPool, ZeroSizeBuffersWork) {
    auto pool = BufferPool::create(2, 0);
    PooledBuffer a = pool->take();
    EXPECT_EQ(a->capacity(), 0u);
    EXPECT_TRUE(a->ensure_capacity(10));
    EXPECT_TRUE(aligned64(a->data()));
    EXPECT_EQ(pool->stats().takes, 1u);
}

TEST(BufferPool, TakeBlocksUntilABufferComesBack) {
    auto pool = BufferPool::create(1, 64);
    std::optional<PooledBuffer> held(pool->take());
    (*held)->set_len(64);
    // The address is read before the thread starts, because from then on until join() `held`
    // belongs to the releaser.
    const std::byte* expected = (*held)->data();
    std::thread releaser([&] {
        // The delay gives take() time to start waiting. The checks hold as well if the buffer
        // comes back first.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        held.reset();
    });
    PooledBuffer got = pool->take();
    releaser.join();
    EXPECT_EQ(got->data(), expected);
    EXPECT_EQ(got->len(), 0u);
}

TEST(BufferPool, LoanOutlivesTheCreatorsHandle) {
    std::weak_ptr<BufferPool> weak;
    std::optional<PooledBuffer> loan;
    {
        auto pool = BufferPool::create(1, 64);
        weak = pool;
        loan.emplace(pool->take());
    }
    ASSERT_FALSE(weak.expired());
    // The temporary from lock() dies with this statement, so it does not keep the pool alive for
    // the check below.
    EXPECT_EQ(weak.lock()->stats().available, 0u);
    loan.reset();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace halvoren
