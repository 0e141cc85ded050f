#include "pelmora/memory/memory_arena.h"

#include <algorithm>

#include "platform/aligned_memory.h"

namespace pelmora {

namespace {

// Blocks double from the first up to the largest; a block's pages the arena never reaches
// are never touched, so a small store pays for little more than what it holds.
constexpr size_t kFirstBlock = size_t{2} << 20;
constexpr size_t kLargestBlock = size_t{64} << 20;
constexpr size_t kBlockAlign = 64;

}  // namespace

MemoryArena::~MemoryArena() {
    for (const Block& b : blocks_) platform::aligned_free(b.data, b.size, kBlockAlign);
}

bool MemoryArena::owns(const void* p) const {
    const auto* q = static_cast<const uint8_t*>(p);
    return std::any_of(blocks_.begin(), blocks_.end(),
                       [&](const Block& b) { return q >= b.data && q < b.data + b.size; });
}

void* MemoryArena::do_allocate(size_t bytes, size_t align) {
    if (sealed_) return std::pmr::new_delete_resource()->allocate(bytes, align);
    if (bytes == 0) bytes = 1;
    auto fits = [&]() -> uint8_t* {
        if (at_ == nullptr) return nullptr;
        const auto addr = reinterpret_cast<uintptr_t>(at_);
        const uintptr_t aligned = (addr + (align - 1)) & ~(static_cast<uintptr_t>(align) - 1);
        if (aligned + bytes > reinterpret_cast<uintptr_t>(end_) || aligned < addr) return nullptr;
        return reinterpret_cast<uint8_t*>(aligned);
    };
    uint8_t* p = fits();
    if (p == nullptr) {
        // A piece larger than a block (a content of a megabyte) is fine from the heap.
        if (bytes > kLargestBlock / 4) return std::pmr::new_delete_resource()->allocate(bytes, align);
        const size_t size = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().size * 2, kLargestBlock);
        auto* data = static_cast<uint8_t*>(platform::aligned_zeroed_alloc(size, kBlockAlign));
        blocks_.push_back({data, size});
        reserved_ += size;
        at_ = data;
        end_ = data + size;
        p = fits();
    }
    at_ = p + bytes;
    return p;
}

void MemoryArena::do_deallocate(void* p, size_t bytes, size_t align) {
    if (p == nullptr || owns(p)) return;
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
}

MemoryArena* MemoryArenas::add() {
    list_.push_back(std::make_unique<MemoryArena>());
    return list_.back().get();
}

void MemoryArenas::seal_all() {
    for (auto& a : list_) a->seal();
}

size_t MemoryArenas::reserved() const {
    size_t n = 0;
    for (const auto& a : list_) n += a->reserved();
    return n;
}

}  // namespace pelmora
