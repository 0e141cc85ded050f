/*
 * Replaces the global operator new and delete so that tests can read how many allocations were
 * made and how many heap bytes are held. Every new form goes through counted, which bumps the
 * counts and lets track add the block's size to the live figure and raise the peak; every delete
 * form goes through release, which subtracts the size and frees. The shared counters use relaxed
 * atomics because they order no other memory.
 */
#include "tests/support/allocation_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> g_total{0};
// Needs no atomic, since each thread touches its own copy.
thread_local uint64_t g_this_thread = 0;
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* track(void* p) {
    if (!p) return p;
    // The usable size may exceed the request. Reading it the same way here and in release makes
    // the two cancel exactly.
    const auto n = static_cast<int64_t>(malloc_usable_size(p));
    const int64_t now = g_live.fetch_add(n, std::memory_order_relaxed) + n;
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once this value is stored or another thread
    // has recorded one at least as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return p;
}

void release(void* p) {
    if (!p) return;
    // The size must be read before the block is freed.
    g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

void* counted(std::size_t n, std::size_t align) {
    // Counted before the attempt, so a request that fails still adds one.
    g_total.fetch_add(1, std::memory_order_relaxed);
    ++g_this_thread;
    if (n == 0) n = 1;
    // The plain forms pass alignment 0 and land here. Beyond it the size is rounded up: 100 bytes
    // at alignment 64 become 128.
    if (align <= alignof(std::max_align_t)) return track(std::malloc(n));
    // aligned_alloc wants a size that is a multiple of the alignment
    return track(std::aligned_alloc(align, (n + align - 1) / align * align));
}

void* counted_or_throw(std::size_t n, std::size_t align) {
    if (void* p = counted(n, align)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace halvoren::testing {
uint64_t allocations_total() { return g_total.load(std::memory_order_relaxed); }
uint64_t allocations_on_this_thread() { return g_this_thread; }
int64_t heap_bytes_live() { return g_live.load(std::memory_order_relaxed); }
int64_t heap_bytes_peak() { return g_peak.load(std::memory_order_relaxed); }
// The peak restarts from the bytes still held, not from zero, so peak minus live then shows later
// growth.
void reset_heap_peak() { g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed); }
}  // namespace halvoren::testing

// Every form, so no pair mixes this allocator with another.
void* operator new(std::size_t n) { return counted_or_throw(n, 0); }
void* operator new[](std::size_t n) { return counted_or_throw(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted(n, static_cast<std::size_t>(a));
}
// One release serves all forms, because free accepts blocks from both malloc and aligned_alloc.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
