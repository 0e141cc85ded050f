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

}  // namespace

void* aligned_zeroed_alloc(size_t size, size_t align) {
    if (size == 0) return nullptr;
    if (use_mmap(size, align)) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) out_of_memory(size);
        // Weight buffers run to gigabytes: first-touch faults on 4 KiB pages cost more than
        // reading the file, so ask for huge pages where the kernel grants them.
        if (size >= kHugePage) (void)::madvise(p, size, MADV_HUGEPAGE);
        return p;
    }
    if (align < sizeof(void*)) align = sizeof(void*);
    void* p = nullptr;
    if (posix_memalign(&p, align, size) != 0 || p == nullptr) out_of_memory(size);
    std::memset(p, 0, size);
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

}  // namespace platform
