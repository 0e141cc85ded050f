/*
 * Manages one aligned heap block through allocation, growth, move and release. Capacity 0 marks a
 * buffer that owns nothing: its pointer is then only the alignment value, and release() frees
 * nothing. Moved-from buffers are put in that state, so they can still be destroyed or grown
 * again.
 */
#include "engine/io_streamer/aligned_buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/aligned_memory.h"

namespace halvoren {
namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// A power of two is a multiple of itself, so this address is non-null and correctly aligned,
// though it must not be dereferenced.
std::byte* dangling(uint64_t align) { return reinterpret_cast<std::byte*>(static_cast<uintptr_t>(align)); }

std::byte* obtain(uint64_t capacity, uint64_t align) {
    // A power of two shares no bit with its predecessor: 64 & 63 is 0, while 48 & 47 is 32.
    if (align == 0 || (align & (align - 1)) != 0) fail("AlignedBuffer alignment must be a power of two");
    if (capacity > (uint64_t{1} << 63) - align) fail("AlignedBuffer capacity too large for its alignment");
    if (capacity == 0) return dangling(align);
    return static_cast<std::byte*>(platform::aligned_zeroed_alloc(capacity, align));
}

}  // namespace

AlignedBuffer AlignedBuffer::zeroed(uint64_t capacity, uint64_t align) {
    return AlignedBuffer(obtain(capacity, align), capacity, align);
}

AlignedBuffer::AlignedBuffer(AlignedBuffer&& other) noexcept
    : data_(other.data_), capacity_(other.capacity_), len_(other.len_), align_(other.align_) {
    other.data_ = dangling(other.align_);
    other.capacity_ = 0;
    other.len_ = 0;
}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
    // On self-assignment, release() would free the very block about to be taken over.
    if (this != &other) {
        release();
        data_ = other.data_;
        capacity_ = other.capacity_;
        len_ = other.len_;
        align_ = other.align_;
        other.data_ = dangling(other.align_);
        other.capacity_ = 0;
        other.len_ = 0;
    }
    return *this;
}

AlignedBuffer::~AlignedBuffer() { release(); }

void AlignedBuffer::release() {
    if (capacity_ != 0) platform::aligned_free(data_, capacity_, align_);
    data_ = dangling(align_);
    capacity_ = 0;
    len_ = 0;
}

bool AlignedBuffer::ensure_capacity(uint64_t required) {
    if (capacity_ >= required) return false;
    std::byte* fresh = obtain(required, align_);
    if (len_ != 0) std::memcpy(fresh, data_, len_);
    // release() zeroes len_, so it is saved first; the old block must also outlive the copy above.
    uint64_t keep_len = len_;
    release();
    data_ = fresh;
    capacity_ = required;  // exact: no rounding, no doubling
    len_ = keep_len;
    return true;
}

void AlignedBuffer::set_len(uint64_t n) {
    if (n > capacity_) fail("AlignedBuffer::set_len beyond capacity");
    len_ = n;
}

}  // namespace halvoren
