#include "platform/aligned_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// Large blocks come straight from mmap: the kernel hands out zero pages lazily, so a
// big staging buffer costs nothing until it is read into.
constexpr size_t kMmapThreshold = size_t{1} << 20;
constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;

bool use_mmap(size_t size, size_t align) { return size >= kMmapThreshold && align <= kPage; }

[[noreturn]] void out_of_memory(size_t size) {
    std::fprintf(stderr, "memory allocation of %zu bytes failed\n", size);
    std::abort();
}

// Weight buffers run to gigabytes and are filled whole: first-touch faults on 4 KiB pages
// cost more than reading the file, so they ask for huge pages where the kernel grants them.
// A block filled a little at a time (a KV cache) does not: its first write would clear 2 MiB.
void* zeroed_block(size_t size, size_t align, bool huge_pages) {
    if (size == 0) return nullptr;
    if (use_mmap(size, align)) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        if (huge_pages && size >= kHugePage) (void)::madvise(p, size, MADV_HUGEPAGE);
        return p;
    }
    if (align < sizeof(void*)) align = sizeof(void*);
    void* p = nullptr;
    if (posix_memalign(&p, align, size) != 0 || p == nullptr) return nullptr;
    std::memset(p, 0, size);
    return p;
}

}  // namespace

void* aligned_zeroed_alloc(size_t size, size_t align) {
    void* p = zeroed_block(size, align, true);
    if (p == nullptr && size != 0) out_of_memory(size);
    return p;
}

void aligned_free(void* block, size_t size, size_t align) {
    if (block == nullptr) return;
    if (use_mmap(size, align)) {
        ::munmap(block, size);
        return;
    }
    std::free(block);
}

void release_free_heap() { (void)malloc_trim(0); }

void prefault_writable(void* data, size_t length) {
#ifdef MADV_POPULATE_WRITE
    if (data == nullptr || length == 0) return;
    // Whole pages; the kernel maps them in order and stops where the mapping does.
    const uintptr_t first = reinterpret_cast<uintptr_t>(data) / kPage * kPage;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + length + kPage - 1) / kPage * kPage;
    (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)length;
#endif
}

namespace {
constexpr size_t kZeroedAlign = 64;
}

ZeroedBytes ZeroedBytes::allocate(size_t size) {
    ZeroedBytes block;
    block.data_ = static_cast<uint8_t*>(zeroed_block(size, kZeroedAlign, false));
    if (block.data_ != nullptr) block.size_ = size;
    return block;
}

ZeroedBytes::ZeroedBytes(ZeroedBytes&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

ZeroedBytes& ZeroedBytes::operator=(ZeroedBytes&& other) noexcept {
    if (this != &other) {
        aligned_free(data_, size_, kZeroedAlign);
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

ZeroedBytes::~ZeroedBytes() { aligned_free(data_, size_, kZeroedAlign); }

void ZeroedBytes::prefault(size_t offset, size_t length) {
#ifdef MADV_POPULATE_WRITE
    if (!use_mmap(size_, kZeroedAlign) || offset >= size_) return;
    const size_t end = length > size_ - offset ? size_ : offset + length;
    const size_t first = offset / kPage * kPage;
    // The block starts on a page, so its last page is whole even when size_ is not.
    (void)::madvise(data_ + first, end - first, MADV_POPULATE_WRITE);
#else
    (void)offset;
    (void)length;
#endif
}

}  // namespace platform
