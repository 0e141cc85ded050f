// MemoryArena: where a load puts the texts and vectors of the entries it reads.
//
// A store of 100,000 entries holds a few hundred megabytes of them, in some twenty pieces an
// entry. From the heap each piece is a small allocation, and each page behind them comes
// from the kernel one small page at a time (on a VM every one of those costs a trap). The
// arena takes memory in large blocks (huge pages where the kernel grants them) and hands it
// out by moving a pointer; freeing a piece does nothing, the blocks go with the arena.
//
// The entries' fields are std::pmr types: a field made with an arena's allocator keeps it
// through moves, while a copy of an entry gets the default heap (std::pmr's rules), so the
// copies searches hand out never point into an arena.
//
// Threads: until seal(), one thread at a time uses an arena (each load thread has its own).
// A sealed arena hands out nothing more: what is asked of it then (a field of a loaded entry
// that grows or is assigned a longer value) comes from the heap, and goes back there when
// freed, so it may be used from any thread, as the heap may.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <new>
#include <type_traits>
#include <vector>

namespace pelmora {

class MemoryArena final : public std::pmr::memory_resource {
public:
    MemoryArena() = default;
    MemoryArena(const MemoryArena&) = delete;
    MemoryArena& operator=(const MemoryArena&) = delete;
    ~MemoryArena() override;

    // From now on every allocation comes from the heap.
    void seal() { sealed_ = true; }
    // Bytes of the blocks taken so far.
    [[nodiscard]] size_t reserved() const { return reserved_; }

private:
    void* do_allocate(size_t bytes, size_t align) override;
    void do_deallocate(void* p, size_t bytes, size_t align) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
    [[nodiscard]] bool owns(const void* p) const;

    struct Block {
        uint8_t* data;
        size_t size;
    };
    std::vector<Block> blocks_;
    uint8_t* at_ = nullptr;
    uint8_t* end_ = nullptr;
    size_t reserved_ = 0;
    bool sealed_ = false;
};

// A standard allocator over a memory resource (an arena, or by default the heap) for the
// index's maps and sets. Unlike std::pmr's it moves and swaps with its container, so moving
// a whole index takes its maps' nodes along as they are; a copy of a container gets the heap.
template <typename T>
class ArenaAllocator {
public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    ArenaAllocator() noexcept = default;
    explicit ArenaAllocator(std::pmr::memory_resource* resource) noexcept : resource_(resource) {}
    template <typename U>
    ArenaAllocator(const ArenaAllocator<U>& other) noexcept : resource_(other.resource()) {}

    [[nodiscard]] T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(resource_->allocate(n * sizeof(T), alignof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { resource_->deallocate(p, n * sizeof(T), alignof(T)); }
    [[nodiscard]] ArenaAllocator select_on_container_copy_construction() const noexcept { return {}; }
    [[nodiscard]] std::pmr::memory_resource* resource() const noexcept { return resource_; }
    template <typename U>
    friend bool operator==(const ArenaAllocator& a, const ArenaAllocator<U>& b) noexcept {
        return a.resource_ == b.resource();
    }

private:
    std::pmr::memory_resource* resource_ = std::pmr::new_delete_resource();
};

// Empties a container of ArenaAllocator and has it take its memory from `resource` from now on.
template <typename Container>
void use_arena(Container& container, std::pmr::memory_resource* resource) {
    container = Container(typename Container::allocator_type(resource));
}

// The arenas of one memory index. They outlive every entry that may point into them: a
// move takes them along, a move-assignment swaps them (so the arenas of what is assigned
// over stay with the moved-from index until it goes), and a copy has none of its own (its
// entries are copies, on the heap).
class MemoryArenas {
public:
    MemoryArenas() = default;
    MemoryArenas(const MemoryArenas&) {}
    MemoryArenas& operator=(const MemoryArenas&) { return *this; }
    MemoryArenas(MemoryArenas&&) noexcept = default;
    MemoryArenas& operator=(MemoryArenas&& other) noexcept {
        list_.swap(other.list_);
        return *this;
    }

    // A new arena, owned here.
    [[nodiscard]] MemoryArena* add();
    void seal_all();
    [[nodiscard]] size_t reserved() const;

private:
    std::vector<std::unique_ptr<MemoryArena>> list_;
};

}  // namespace pelmora
