// Zero-filled aligned heap blocks, and returning freed heap memory to the OS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

namespace platform {

// A zero-filled block of `size` bytes aligned to `align` (a power of two). Stops
// the program with an out-of-memory report when the memory cannot be had.
// `size` 0 gives nullptr.
[[nodiscard]] void* aligned_zeroed_alloc(size_t size, size_t align);
// Releases a block from aligned_zeroed_alloc, given the same size and alignment.
// nullptr is ignored.
void aligned_free(void* block, size_t size, size_t align);
// Hands memory freed with whole buffers back to the OS (malloc_trim).
void release_free_heap();
// Asks the kernel to map, writable, the pages under [data, data + length) of a block the
// caller holds (from any allocator), in one call rather than one fault per page at its first
// write; for a list about to be filled front to back. Contents stay as they are, of this
// block and of any other the range covers; the kernel stops at the first address that is
// not mapped, or not writable. Best effort: where it cannot, pages come at their first write.
void prefault_writable(void* data, size_t length);

// Maps heap pages ahead of a run of new small blocks, such as the rows of a large result.
// Blocks allocated one after another mostly come from the end of the heap, in address order,
// onto pages not mapped yet, each of which would fault at its first write. Each block noted
// here that lies outside the first quarter of the stretch mapped last has the kStretch bytes
// from it mapped (prefault_writable: as far as the heap reaches, whatever blocks they hold);
// so when the heap grows past a stretch, only the pages up to the next quarter still fault.
// A heap handing out blocks from holes all over costs a call per block at most until the
// calls outnumber one per kBlocksPerCall blocks noted; past that, none is made, so no more
// than a stretch per kBlocksPerCall blocks is ever mapped ahead. One thread.
class FreshBlockPrefaulter {
public:
    void note(const void* block) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(block);
        ++blocks_;
        if (at >= lo_ && at < lo_ + kStretch / 4) return;
        if (calls_ >= kFreeCalls + blocks_ / kBlocksPerCall) return;
        ++calls_;
        lo_ = at;
        prefault_writable(const_cast<void*>(block), kStretch);
    }

private:
    static constexpr size_t kStretch = size_t{64} << 10;
    static constexpr uint64_t kBlocksPerCall = 32;
    static constexpr uint64_t kFreeCalls = 8;
    uintptr_t lo_ = 0;
    uint64_t blocks_ = 0;
    uint64_t calls_ = 0;
};

// Blocks of this size and above come from the kernel page by page (aligned_zeroed_alloc).
inline constexpr size_t kLargeBlockBytes = size_t{1} << 20;

// A standard allocator for stores of tens of megabytes filled soon after they are sized:
// blocks of kLargeBlockBytes and more come from aligned_zeroed_alloc, so first-touch faults
// come in huge pages where the kernel grants them; smaller blocks from operator new.
template <typename T>
struct LargeBlockAllocator {
    using value_type = T;
    LargeBlockAllocator() = default;
    template <typename U>
    LargeBlockAllocator(const LargeBlockAllocator<U>&) {}

    [[nodiscard]] T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) >= kLargeBlockBytes) return static_cast<T*>(aligned_zeroed_alloc(n * sizeof(T), kAlign));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) {
        if (n * sizeof(T) >= kLargeBlockBytes) aligned_free(p, n * sizeof(T), kAlign);
        else std::allocator<T>().deallocate(p, n);
    }
    friend bool operator==(const LargeBlockAllocator&, const LargeBlockAllocator&) { return true; }

private:
    static constexpr size_t kAlign = alignof(T) > 64 ? alignof(T) : 64;
};

// An owned zero-filled byte block, 64-byte aligned. Large blocks are zeroed lazily by the
// kernel, page by page, so the pages a caller never writes cost nothing. Move-only.
class ZeroedBytes {
public:
    ZeroedBytes() = default;
    // Empty (size 0) when the memory cannot be had; size 0 gives an empty block.
    [[nodiscard]] static ZeroedBytes allocate(size_t size);
    ZeroedBytes(ZeroedBytes&& other) noexcept;
    ZeroedBytes& operator=(ZeroedBytes&& other) noexcept;
    ZeroedBytes(const ZeroedBytes&) = delete;
    ZeroedBytes& operator=(const ZeroedBytes&) = delete;
    ~ZeroedBytes();

    [[nodiscard]] size_t size() const { return size_; }
    [[nodiscard]] std::span<uint8_t> span() { return {data_, size_}; }
    [[nodiscard]] std::span<const uint8_t> span() const { return {data_, size_}; }
    [[nodiscard]] uint8_t* data() { return data_; }
    [[nodiscard]] const uint8_t* data() const { return data_; }
    // Asks the kernel to map the pages of [offset, offset + length) now, zeroed as they would
    // be at their first write, in one call rather than one fault per page. Best effort: where
    // the kernel cannot, the pages still come at their first write. Clamped to the block.
    void prefault(size_t offset, size_t length);

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace platform
