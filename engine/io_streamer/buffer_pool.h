// BufferPool: a fixed set of equal-size 64-byte aligned buffers, all allocated at
// creation, lent out one at a time. Shared by reference count: the creator and
// every PooledBuffer on loan keep it alive. Thread-safe; the mutex guards only the
// free list and is never held together with another lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/io_streamer/aligned_buffer.h"

namespace halvoren {

struct PoolStats {
    uint64_t buffer_count = 0;
    uint64_t buffer_size = 0;
    uint64_t available = 0;  // free-list length at the time of the call
    uint64_t takes = 0;
    uint64_t reuses = 0;     // hand-outs beyond the first buffer_count
    uint64_t heap_allocs = 0;
};

class BufferPool;

// One buffer on loan; dropping it returns the buffer (len reset to 0) to its pool.
class PooledBuffer {
public:
    PooledBuffer(PooledBuffer&& other) noexcept;
    PooledBuffer& operator=(PooledBuffer&& other) noexcept;
    PooledBuffer(const PooledBuffer&) = delete;
    PooledBuffer& operator=(const PooledBuffer&) = delete;
    ~PooledBuffer();

    AlignedBuffer& operator*();
    const AlignedBuffer& operator*() const;
    AlignedBuffer* operator->() { return &**this; }
    const AlignedBuffer* operator->() const { return &**this; }
    [[nodiscard]] const std::shared_ptr<BufferPool>& pool() const { return pool_; }

private:
    friend class BufferPool;
    PooledBuffer(std::shared_ptr<BufferPool> pool, AlignedBuffer buffer)
        : pool_(std::move(pool)), buffer_(std::move(buffer)) {}
    void give_back();

    std::shared_ptr<BufferPool> pool_;
    std::optional<AlignedBuffer> buffer_;
};

class BufferPool : public std::enable_shared_from_this<BufferPool> {
public:
    // `buffer_count` buffers of `buffer_size` bytes at alignment 64, len 0.
    [[nodiscard]] static std::shared_ptr<BufferPool> create(uint64_t buffer_count, uint64_t buffer_size);

    // Blocks until a buffer is free; hands out the most recently returned one.
    [[nodiscard]] PooledBuffer take();
    [[nodiscard]] PoolStats stats() const;
    // Called by a borrower whose ensure_capacity on a pooled buffer grew it.
    void count_heap_alloc() { heap_allocs_.fetch_add(1, std::memory_order_relaxed); }

    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

private:
    friend class PooledBuffer;
    BufferPool(uint64_t buffer_count, uint64_t buffer_size);
    void put_back(AlignedBuffer buffer);

    mutable std::mutex mutex_;
    std::vector<AlignedBuffer> free_;  // guarded by mutex_; a stack, reserved up front
    std::condition_variable available_;
    const uint64_t buffer_count_;
    const uint64_t buffer_size_;
    std::atomic<uint64_t> takes_{0};
    std::atomic<uint64_t> reuses_{0};
    std::atomic<uint64_t> heap_allocs_;
};

}  // namespace halvoren
