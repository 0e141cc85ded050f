/*
 * Moves staging slots through their states and picks which one a layer gets. A reservation leaves
 * its slot Prefetching, mark_ready makes it Ready, begin_compute claims it by layer, and
 * end_compute either keeps the layer or empties the slot. These steps share one tick, whose value
 * in last_use decides which Ready slot is evicted first.
 */
#include "engine/scheduler/vram_ring_buffer.h"

#include "engine/core/saturating.h"

namespace halvoren {

VramRingBuffer::VramRingBuffer(size_t slot_count, uint64_t slot_capacity) : slot_capacity_(slot_capacity) {
    slots_.resize(slot_count);
    for (size_t i = 0; i < slot_count; ++i) {
        // The id equals the vector index, so the ids handed out by reserve_slot and begin_compute
        // can index slots_ directly in mark_ready and end_compute.
        slots_[i].slot_id = i;
        slots_[i].capacity = slot_capacity;
    }
}

void VramRingBuffer::stamp(RingSlot& slot) {
    saturating_increment(tick_);
    slot.last_use = tick_;
}

std::expected<SlotReservation, RingBufferError> VramRingBuffer::reserve_slot(uint32_t layer, uint64_t bytes) {
    if (bytes > slot_capacity_) return std::unexpected(RingBufferError::layer_too_large(layer, bytes, slot_capacity_));

    // Searching for the layer before choosing a victim is what keeps a layer from occupying two
    // slots. A slot in InCompute matches as well and is reported as already staged.
    for (RingSlot& s : slots_) {
        if (!s.state.holds(layer)) continue;
        stamp(s);
        // A layer still being fetched counts as neither hit nor miss, so the two counters need not
        // add up to the number of reservations.
        if (s.state.kind == SlotState::Kind::Prefetching)
            return SlotReservation{SlotReservation::Kind::AlreadyPrefetching, s.slot_id, 0};
        saturating_increment(hits_);
        return SlotReservation{SlotReservation::Kind::AlreadyStaged, s.slot_id, 0};
    }

    RingSlot* victim = nullptr;
    for (RingSlot& s : slots_) {
        if (s.state.kind == SlotState::Kind::Empty) {
            victim = &s;
            break;
        }
    }
    if (victim == nullptr) {
        // Strict < keeps the lowest index on a tie.
        for (RingSlot& s : slots_) {
            // Prefetching and InCompute slots are in use and are passed over. With Ready slots
            // last used at 7, 4 and 4, the second is chosen. Equal stamps can arise once the tick
            // saturates.
            if (s.state.kind == SlotState::Kind::Ready && (victim == nullptr || s.last_use < victim->last_use))
                victim = &s;
        }
    }
    if (victim == nullptr) return std::unexpected(RingBufferError::no_available_slot());

    SlotReservation r{SlotReservation::Kind::Fresh, victim->slot_id, 0};
    if (victim->state.kind == SlotState::Kind::Ready) {
        saturating_increment(evictions_);
        r.kind = SlotReservation::Kind::Evicted;
        // Must be read before the victim's state is overwritten below, which loses the old layer.
        r.evicted_layer = victim->state.layer_index;
    }
    saturating_increment(misses_);
    stamp(*victim);
    // Bytes are counted at reservation, before the layer has arrived, and discard_failed does not
    // take them back.
    bytes_loaded_ = saturating_add(bytes_loaded_, bytes);
    victim->bytes = bytes;
    victim->state = SlotState::prefetching(layer);
    return r;
}

std::expected<void, RingBufferError> VramRingBuffer::mark_ready(size_t slot) {
    saturating_increment(tick_);  // a failed transition still advances the clock
    if (slot >= slots_.size()) return std::unexpected(RingBufferError::invalid_slot(slot));
    RingSlot& s = slots_[slot];
    if (s.state.kind != SlotState::Kind::Prefetching)
        return std::unexpected(RingBufferError::invalid_transition(slot, "Prefetching", s.state));
    s.state = SlotState::ready(s.state.layer_index);
    // Uses the tick advanced at the top; calling stamp here would advance it twice for one
    // transition.
    s.last_use = tick_;
    return {};
}

// Only a Ready slot qualifies, so a second call for the same layer returns none until end_compute
// has kept it.
std::optional<size_t> VramRingBuffer::begin_compute(uint32_t layer) {
    for (RingSlot& s : slots_) {
        if (s.state.kind == SlotState::Kind::Ready && s.state.layer_index == layer) {
            s.state = SlotState::in_compute(layer);
            stamp(s);
            return s.slot_id;
        }
    }
    return std::nullopt;
}

std::expected<void, RingBufferError> VramRingBuffer::end_compute(size_t slot, bool keep) {
    saturating_increment(tick_);
    if (slot >= slots_.size()) return std::unexpected(RingBufferError::invalid_slot(slot));
    RingSlot& s = slots_[slot];
    if (s.state.kind != SlotState::Kind::InCompute)
        return std::unexpected(RingBufferError::invalid_transition(slot, "InCompute", s.state));
    if (keep) {
        s.state = SlotState::ready(s.state.layer_index);
    } else {
        // An emptied slot is preferred by the next reservation that needs a new one, ahead of
        // evicting a Ready layer.
        s.state = SlotState::empty();
        s.bytes = 0;
    }
    s.last_use = tick_;
    return {};
}

// From tick 10, a Prefetching slot holding this layer becomes Ready at 11, InCompute at 12 and
// Empty at 13.
void VramRingBuffer::discard_failed(size_t slot, uint32_t layer) {
    // Walks the slot through the ordinary transitions (Ready, InCompute, Empty) so the
    // clock moves exactly as if the layer had been read and released.
    if (slot < slots_.size() && slots_[slot].state.kind == SlotState::Kind::Prefetching) (void)mark_ready(slot);
    // The slot is looked up by layer, not by the given index. If that index was out of range or
    // not Prefetching, a Ready slot holding the layer is still released.
    if (auto s = begin_compute(layer)) (void)end_compute(*s, false);
}

size_t VramRingBuffer::count_in(SlotState::Kind kind) const {
    size_t n = 0;
    for (const RingSlot& s : slots_) n += s.state.kind == kind ? 1 : 0;
    return n;
}

// Overwrites the counters alone; slots keep their states and their old last_use stamps.
void VramRingBuffer::set_counters_for_test(uint64_t tick, uint64_t hits, uint64_t misses, uint64_t evictions,
                                           uint64_t bytes_loaded) {
    tick_ = tick;
    hits_ = hits;
    misses_ = misses;
    evictions_ = evictions;
    bytes_loaded_ = bytes_loaded;
}

}  // namespace halvoren
