/*
 * Lends out buffers that are allocated when the pool is built and takes them back when their
 * PooledBuffer is dropped or overwritten. take() pops from the free list, waiting while it is
 * empty; give_back() passes the buffer to put_back(), which pushes it and wakes one waiter. Each
 * loan holds a reference to the pool, so the pool outlives its loans.
 */
#include "engine/io_streamer/buffer_pool.h"

#include <cstdio>
#include <cstdlib>

namespace halvoren {

BufferPool::BufferPool(uint64_t buffer_count, uint64_t buffer_size)
    : buffer_count_(buffer_count), buffer_size_(buffer_size), heap_allocs_(buffer_count) {
    // Reserved so that returning a buffer never allocates.
    free_.reserve(buffer_count);
    for (uint64_t i = 0; i < buffer_count; ++i) free_.push_back(AlignedBuffer::zeroed(buffer_size, 64));
}

std::shared_ptr<BufferPool> BufferPool::create(uint64_t buffer_count, uint64_t buffer_size) {
    return std::shared_ptr<BufferPool>(new BufferPool(buffer_count, buffer_size));
}

PooledBuffer BufferPool::take() {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [&] { return !free_.empty(); });
    AlignedBuffer buffer = std::move(free_.back());
    free_.pop_back();
    buffer.set_len(0);
    uint64_t taken = takes_.fetch_add(1, std::memory_order_relaxed) + 1;
    // Counts by number of takes, not by which buffer is handed out: with 4 buffers, the fifth take
    // is the first reuse, even if one buffer served all the earlier ones.
    if (taken > buffer_count_) reuses_.fetch_add(1, std::memory_order_relaxed);
    return PooledBuffer(shared_from_this(), std::move(buffer));
}

void BufferPool::put_back(AlignedBuffer buffer) {
    buffer.set_len(0);
    {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(buffer));
    }
    available_.notify_one();
}

// The counters are read after the lock is dropped, so under concurrent use they may be slightly
// newer than the free-list length.
PoolStats BufferPool::stats() const {
    uint64_t available;
    {
        std::lock_guard lock(mutex_);
        available = free_.size();
    }
    return PoolStats{buffer_count_,
                     buffer_size_,
                     available,
                     takes_.load(std::memory_order_relaxed),
                     reuses_.load(std::memory_order_relaxed),
                     heap_allocs_.load(std::memory_order_relaxed)};
}

void PooledBuffer::give_back() {
    if (buffer_ && pool_) {
        AlignedBuffer b = std::move(*buffer_);
        // Moving out of an optional leaves it engaged, so it is cleared explicitly to mark the
        // loan as ended.
        buffer_.reset();
        pool_->put_back(std::move(b));
    }
    // Dropped last: this may be the final reference, and the pool must live until put_back() has
    // returned.
    pool_.reset();
}

PooledBuffer::PooledBuffer(PooledBuffer&& other) noexcept
    : pool_(std::move(other.pool_)), buffer_(std::move(other.buffer_)) {
    other.buffer_.reset();
}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
    if (this != &other) {
        // The loan held so far goes back to its own pool before it is overwritten.
        give_back();
        pool_ = std::move(other.pool_);
        buffer_ = std::move(other.buffer_);
        other.buffer_.reset();
    }
    return *this;
}

PooledBuffer::~PooledBuffer() { give_back(); }

AlignedBuffer& PooledBuffer::operator*() {
    if (!buffer_) {
        std::fprintf(stderr, "PooledBuffer inner buffer missing before drop\n");
        std::abort();
    }
    return *buffer_;
}

const AlignedBuffer& PooledBuffer::operator*() const { return *const_cast<PooledBuffer*>(this)->operator->(); }

}  // namespace halvoren
