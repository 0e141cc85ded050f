// VramRingBuffer: bookkeeping of the prefetcher's staging slots. It holds no layer
// bytes (those live in pooled buffers, one per slot), only which layer each slot
// holds, in which state, and when it was last used.
//
// Slot life:
//   Empty --reserve_slot--> Prefetching --mark_ready--> Ready --begin_compute--> InCompute
//   InCompute --end_compute(keep)--> Ready      InCompute --end_compute(!keep)--> Empty
//   Ready --reserve_slot of another layer (eviction, LRU)--> Prefetching
//   Prefetching --discard_failed--> Empty
// Invariant: at most one non-Empty slot holds a given layer.
//
// Counters and the tick saturate. Not thread-safe: only the prefetcher's caller
// thread touches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "engine/scheduler/ring_buffer_error.h"

namespace halvoren {

struct RingSlot {
    SlotState state;
    size_t slot_id = 0;
    uint64_t capacity = 0;
    uint64_t bytes = 0;     // bytes of the layer last reserved; 0 after release to Empty
    uint64_t last_use = 0;  // tick of the last state change or hit
};

struct SlotReservation {
    enum class Kind : uint8_t { Fresh = 0, Evicted = 1, AlreadyStaged = 2, AlreadyPrefetching = 3 };
    Kind kind = Kind::Fresh;
    size_t slot = 0;
    uint32_t evicted_layer = 0;  // Evicted only
};

class VramRingBuffer {
public:
    VramRingBuffer(size_t slot_count, uint64_t slot_capacity);

    // Finds where layer `layer` goes: the slot already holding it, else the first
    // Empty slot, else the least recently used Ready slot. LayerTooLarge when
    // bytes > slot_capacity, NoAvailableSlot when every slot is busy; a failure changes nothing.
    [[nodiscard]] std::expected<SlotReservation, RingBufferError> reserve_slot(uint32_t layer, uint64_t bytes);
    // Prefetching -> Ready.
    [[nodiscard]] std::expected<void, RingBufferError> mark_ready(size_t slot);
    // First Ready slot holding `layer` -> InCompute; none when no such slot.
    [[nodiscard]] std::optional<size_t> begin_compute(uint32_t layer);
    // InCompute -> Ready (keep) or Empty.
    [[nodiscard]] std::expected<void, RingBufferError> end_compute(size_t slot, bool keep);
    // Returns the slot of a failed read to Empty.
    void discard_failed(size_t slot, uint32_t layer);

    [[nodiscard]] size_t slot_count() const { return slots_.size(); }
    [[nodiscard]] uint64_t slot_capacity() const { return slot_capacity_; }
    [[nodiscard]] const RingSlot& slot(size_t i) const { return slots_.at(i); }
    [[nodiscard]] uint64_t tick() const { return tick_; }
    [[nodiscard]] uint64_t hits() const { return hits_; }
    [[nodiscard]] uint64_t misses() const { return misses_; }
    [[nodiscard]] uint64_t evictions() const { return evictions_; }
    [[nodiscard]] uint64_t bytes_loaded() const { return bytes_loaded_; }
    [[nodiscard]] size_t count_in(SlotState::Kind kind) const;

    // For tests of saturation only.
    void set_counters_for_test(uint64_t tick, uint64_t hits, uint64_t misses, uint64_t evictions,
                               uint64_t bytes_loaded);

private:
    void stamp(RingSlot& slot);

    std::vector<RingSlot> slots_;
    uint64_t slot_capacity_;
    uint64_t tick_ = 0;
    uint64_t hits_ = 0;
    uint64_t misses_ = 0;
    uint64_t evictions_ = 0;
    uint64_t bytes_loaded_ = 0;
};

}  // namespace halvoren
