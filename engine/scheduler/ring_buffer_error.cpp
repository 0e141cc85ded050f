/*
 * Builds the ring buffer's error values and turns them into text. Each factory sets the kind and
 * the fields that belong to it, leaving the rest at their defaults. Both renderers switch on the
 * kind and read just those fields, so a new kind needs a factory and a case in each. An invalid
 * transition also embeds the text of the slot state it found.
 */
#include "engine/scheduler/ring_buffer_error.h"

#include <fmt/format.h>

namespace halvoren {

std::string SlotState::debug_string() const {
    switch (kind) {
        case Kind::Empty: return "Empty";
        // Doubled braces are fmt's escape for literal ones, so layer 7 gives "Prefetching {
        // layer_index: 7 }".
        case Kind::Prefetching: return fmt::format("Prefetching {{ layer_index: {} }}", layer_index);
        case Kind::Ready: return fmt::format("Ready {{ layer_index: {} }}", layer_index);
        case Kind::InCompute: return fmt::format("InCompute {{ layer_index: {} }}", layer_index);
    }
    // Reached only when kind holds a value outside the enumerators.
    return "Empty";
}

RingBufferError RingBufferError::layer_too_large(uint32_t layer, uint64_t bytes, uint64_t capacity) {
    RingBufferError e;
    e.kind = Kind::LayerTooLarge;
    e.layer_index = layer;
    e.layer_bytes = bytes;
    e.slot_capacity = capacity;
    return e;
}

// Relies on NoAvailableSlot being the default kind; changing that default would change this error
// too.
RingBufferError RingBufferError::no_available_slot() { return RingBufferError{}; }

RingBufferError RingBufferError::invalid_slot(size_t slot) {
    RingBufferError e;
    e.kind = Kind::InvalidSlot;
    e.slot_id = slot;
    return e;
}

RingBufferError RingBufferError::invalid_transition(size_t slot, const char* expected, SlotState actual) {
    RingBufferError e;
    e.kind = Kind::InvalidTransition;
    e.slot_id = slot;
    // Only the pointer is stored, so the text must outlive the error, as a string literal does.
    // The state below is a copy and keeps what was found even if the slot changes later.
    e.expected = expected;
    e.actual = actual;
    return e;
}

RingBufferError RingBufferError::layer_not_ready(uint32_t layer) {
    RingBufferError e;
    e.kind = Kind::LayerNotReady;
    e.layer_index = layer;
    return e;
}

std::string RingBufferError::message() const {
    switch (kind) {
        case Kind::LayerTooLarge:
            // Layer 4 of 300 bytes against a capacity of 256 reads "layer 4 (300 B) exceeds ring
            // slot capacity (256 B)".
            return fmt::format("layer {} ({} B) exceeds ring slot capacity ({} B)", layer_index, layer_bytes,
                               slot_capacity);
        case Kind::NoAvailableSlot: return "all VRAM ring buffer slots are busy (in compute or prefetching)";
        case Kind::InvalidSlot: return fmt::format("invalid VRAM ring slot id: {}", slot_id);
        case Kind::InvalidTransition:
            return fmt::format("invalid state transition on slot {}: expected {}, found {}", slot_id, expected,
                               actual.debug_string());
        case Kind::LayerNotReady:
            return fmt::format("layer {} is not in Ready state in VRAM ring buffer", layer_index);
    }
    return {};
}

std::string RingBufferError::debug_string() const {
    switch (kind) {
        case Kind::LayerTooLarge:
            return fmt::format("LayerTooLarge {{ layer_index: {}, layer_bytes: {}, slot_capacity: {} }}", layer_index,
                               layer_bytes, slot_capacity);
        case Kind::NoAvailableSlot: return "NoAvailableSlot";
        case Kind::InvalidSlot: return fmt::format("InvalidSlot({})", slot_id);
        case Kind::InvalidTransition:
            // Slot 2 found empty when Ready was expected gives: InvalidTransition { slot_id: 2,
            // expected: "Ready", actual: Empty }.
            return fmt::format("InvalidTransition {{ slot_id: {}, expected: \"{}\", actual: {} }}", slot_id, expected,
                               actual.debug_string());
        case Kind::LayerNotReady: return fmt::format("LayerNotReady({})", layer_index);
    }
    return {};
}

}  // namespace halvoren
