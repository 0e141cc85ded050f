// RingBufferError: failures of the staging-slot bookkeeping (VramRingBuffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace halvoren {

// One slot's state. Empty holds nothing; the others carry the layer they hold.
struct SlotState {
    enum class Kind : uint32_t { Empty = 0, Prefetching = 1, Ready = 2, InCompute = 3 };
    Kind kind = Kind::Empty;
    uint32_t layer_index = 0;  // meaningful unless kind == Empty

    [[nodiscard]] static SlotState empty() { return {}; }
    [[nodiscard]] static SlotState prefetching(uint32_t l) { return {Kind::Prefetching, l}; }
    [[nodiscard]] static SlotState ready(uint32_t l) { return {Kind::Ready, l}; }
    [[nodiscard]] static SlotState in_compute(uint32_t l) { return {Kind::InCompute, l}; }

    [[nodiscard]] bool holds(uint32_t l) const { return kind != Kind::Empty && layer_index == l; }
    // "Empty" or e.g. "Ready { layer_index: 3 }".
    [[nodiscard]] std::string debug_string() const;
    friend bool operator==(const SlotState&, const SlotState&) = default;
};

struct RingBufferError {
    enum class Kind { LayerTooLarge, NoAvailableSlot, InvalidSlot, InvalidTransition, LayerNotReady };
    Kind kind = Kind::NoAvailableSlot;
    uint32_t layer_index = 0;    // LayerTooLarge, LayerNotReady
    uint64_t layer_bytes = 0;    // LayerTooLarge
    uint64_t slot_capacity = 0;  // LayerTooLarge
    size_t slot_id = 0;          // InvalidSlot, InvalidTransition
    const char* expected = "";   // InvalidTransition: the state name that was required
    SlotState actual;            // InvalidTransition

    [[nodiscard]] static RingBufferError layer_too_large(uint32_t layer, uint64_t bytes, uint64_t capacity);
    [[nodiscard]] static RingBufferError no_available_slot();
    [[nodiscard]] static RingBufferError invalid_slot(size_t slot);
    [[nodiscard]] static RingBufferError invalid_transition(size_t slot, const char* expected, SlotState actual);
    [[nodiscard]] static RingBufferError layer_not_ready(uint32_t layer);

    // The display text, e.g. "all VRAM ring buffer slots are busy (in compute or prefetching)".
    [[nodiscard]] std::string message() const;
    // Variant name with its fields, for logs and test failures.
    [[nodiscard]] std::string debug_string() const;
};

}  // namespace halvoren
