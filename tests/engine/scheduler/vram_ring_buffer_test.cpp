/*
 * Drives a fixed set of slots through their life cycle and checks states, counters and error
 * texts. A layer enters through reserve_slot as Prefetching, mark_ready makes it Ready,
 * begin_compute makes it InCompute, and end_compute either returns it to Ready or empties the
 * slot. reserve_slot and begin_compute take a layer number, while mark_ready and end_compute take
 * a slot number, so the tests depend on knowing which slot each layer landed in. A logical clock,
 * read through tick(), stamps slots on use, and those stamps decide which Ready slot is evicted.
 */
#include "engine/scheduler/vram_ring_buffer.h"

#include <gtest/gtest.h>

#include <limits>

namespace halvoren {
namespace {

using Kind = SlotReservation::Kind;
using State = SlotState::Kind;

TEST(VramRingBuffer, OneSlotWalksFreshBusyThenEvicted) {
    VramRingBuffer ring(1, 1024);
    auto r0 = ring.reserve_slot(0, 100);
    ASSERT_TRUE(r0);
    EXPECT_EQ(r0->kind, Kind::Fresh);
    EXPECT_EQ(r0->slot, 0u);

    // The single slot is still Prefetching, so it can't be given to another layer until mark_ready
    // has run.
    auto busy = ring.reserve_slot(1, 100);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "all VRAM ring buffer slots are busy (in compute or prefetching)");

    ASSERT_TRUE(ring.mark_ready(0));
    auto r1 = ring.reserve_slot(1, 200);
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->kind, Kind::Evicted);
    EXPECT_EQ(r1->evicted_layer, 0u);
    EXPECT_EQ(ring.evictions(), 1u);
    // Two misses from three reservations: the refused one counted neither as a miss nor towards
    // the bytes, which are 100 + 200 = 300.
    EXPECT_EQ(ring.misses(), 2u);
    EXPECT_EQ(ring.bytes_loaded(), 300u);
    EXPECT_EQ(ring.slot(0).state, SlotState::prefetching(1));
    EXPECT_EQ(ring.slot(0).bytes, 200u);
}

TEST(VramRingBuffer, FullLifeAndStagedAnswers) {
    VramRingBuffer ring(2, 1024);
    ASSERT_TRUE(ring.reserve_slot(4, 10));
    // Prefetching: answered, stamped, no counter.
    uint64_t tick_before = ring.tick();
    auto again = ring.reserve_slot(4, 10);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, Kind::AlreadyPrefetching);
    EXPECT_EQ(ring.tick(), tick_before + 1);
    EXPECT_EQ(ring.slot(0).last_use, ring.tick());
    EXPECT_EQ(ring.hits(), 0u);
    EXPECT_EQ(ring.misses(), 1u);

    ASSERT_TRUE(ring.mark_ready(0));
    // No slot holds layer 5, so the answer is an empty optional and the layer waiting in slot 0 is
    // left for the next call.
    EXPECT_EQ(ring.begin_compute(5), std::nullopt);
    auto s = ring.begin_compute(4);
    ASSERT_EQ(s, std::optional<size_t>(0));
    EXPECT_EQ(ring.slot(0).state, SlotState::in_compute(4));

    // InCompute counts as staged and stays in compute.
    auto staged = ring.reserve_slot(4, 10);
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->kind, Kind::AlreadyStaged);
    EXPECT_EQ(ring.hits(), 1u);
    EXPECT_EQ(ring.slot(0).state, SlotState::in_compute(4));

    // The flag decides what happens to the layer after compute: true keeps it Ready for reuse,
    // while false, used further down, empties the slot and zeroes its byte count.
    ASSERT_TRUE(ring.end_compute(0, true));
    EXPECT_EQ(ring.slot(0).state, SlotState::ready(4));
    EXPECT_EQ(ring.reserve_slot(4, 10)->kind, Kind::AlreadyStaged);
    EXPECT_EQ(ring.hits(), 2u);

    ASSERT_TRUE(ring.begin_compute(4));
    ASSERT_TRUE(ring.end_compute(0, false));
    EXPECT_EQ(ring.slot(0).state, SlotState::empty());
    EXPECT_EQ(ring.slot(0).bytes, 0u);
    // Slot 1 was never reserved, because each repeated request for layer 4 was answered from slot
    // 0.
    EXPECT_EQ(ring.count_in(State::Empty), 2u);
}

TEST(VramRingBuffer, EvictsLeastRecentlyUsedReadySlotNotSlotOrder) {
    VramRingBuffer ring(3, 64);
    for (uint32_t l = 0; l < 3; ++l) {
        ASSERT_TRUE(ring.reserve_slot(l, 1));
        // The layer number doubles as the slot number here, which works because an empty ring
        // hands out slots 0, 1 and 2 in order.
        ASSERT_TRUE(ring.mark_ready(l));
    }
    // Touch layers 0 and 2 so layer 1 (slot 1) is the oldest.
    EXPECT_EQ(ring.reserve_slot(0, 1)->kind, Kind::AlreadyStaged);
    EXPECT_EQ(ring.reserve_slot(2, 1)->kind, Kind::AlreadyStaged);
    auto r = ring.reserve_slot(9, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, Kind::Evicted);
    // After the two touches the order from oldest to newest is slot 1, 0, 2. Choosing by slot
    // order would have given slot 0 instead.
    EXPECT_EQ(r->slot, 1u);
    EXPECT_EQ(r->evicted_layer, 1u);
}

TEST(VramRingBuffer, NeverEvictsBusySlots) {
    VramRingBuffer ring(2, 64);
    ASSERT_TRUE(ring.reserve_slot(0, 1));  // stays Prefetching
    ASSERT_TRUE(ring.reserve_slot(1, 1));
    ASSERT_TRUE(ring.mark_ready(1));
    // With slot 0 Prefetching and slot 1 InCompute, no slot is Empty or Ready, which leaves the
    // next reservation nothing to take.
    ASSERT_TRUE(ring.begin_compute(1));   // InCompute
    auto r = ring.reserve_slot(2, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RingBufferError::Kind::NoAvailableSlot);
    EXPECT_EQ(ring.misses(), 2u);  // a failed reserve changes nothing
}

TEST(VramRingBuffer, ErrorTexts) {
    VramRingBuffer ring(3, 1024);
    EXPECT_TRUE(ring.reserve_slot(7, 1024));
    // Layer 7 already sits in a slot, yet the request fails, so the size limit applies even to a
    // layer that is held. Exactly 1024 bytes passed above; 1025 is the first size refused.
    auto big = ring.reserve_slot(7, 1025);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "layer 7 (1025 B) exceeds ring slot capacity (1024 B)");

    VramRingBuffer r2(3, 1024);
    // Layers 3, 4 and 5 land in slots 0, 1 and 2, which is why the messages below name slot 2
    // together with layer 5.
    for (uint32_t l : {3u, 4u, 5u}) ASSERT_TRUE(r2.reserve_slot(l, 1));
    ASSERT_TRUE(r2.mark_ready(2));
    uint64_t t = r2.tick();
    auto bad = r2.end_compute(2, false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid state transition on slot 2: expected InCompute, found Ready { layer_index: 5 }");
    EXPECT_EQ(r2.tick(), t + 1);  // the clock moves even on failure
    EXPECT_EQ(r2.slot(2).state, SlotState::ready(5));

    auto not_prefetching = r2.mark_ready(2);
    ASSERT_FALSE(not_prefetching);
    EXPECT_EQ(not_prefetching.error().message(),
              "invalid state transition on slot 2: expected Prefetching, found Ready { layer_index: 5 }");

    // Valid slot ids are 0 to 2, so 3 is the first one past the end.
    auto out_of_range = r2.end_compute(3, true);
    ASSERT_FALSE(out_of_range);
    EXPECT_EQ(out_of_range.error().message(), "invalid VRAM ring slot id: 3");
    EXPECT_EQ(r2.mark_ready(3).error().message(), "invalid VRAM ring slot id: 3");
    EXPECT_EQ(RingBufferError::layer_not_ready(0).message(), "layer 0 is not in Ready state in VRAM ring buffer");
    EXPECT_EQ(SlotState::empty().debug_string(), "Empty");
    EXPECT_EQ(SlotState::prefetching(1).debug_string(), "Prefetching { layer_index: 1 }");
    EXPECT_EQ(SlotState::in_compute(2).debug_string(), "InCompute { layer_index: 2 }");
}

TEST(VramRingBuffer, DiscardFailedReturnsSlotToEmptyWithThreeTicks) {
    VramRingBuffer ring(2, 64);
    ASSERT_TRUE(ring.reserve_slot(3, 10));
    uint64_t t = ring.tick();
    ring.discard_failed(0, 3);
    EXPECT_EQ(ring.slot(0).state, SlotState::empty());
    EXPECT_EQ(ring.slot(0).bytes, 0u);
    EXPECT_EQ(ring.tick(), t + 3);
    // The stamp equals the final clock value, so the slot is stamped on the last of the three
    // ticks.
    EXPECT_EQ(ring.slot(0).last_use, t + 3);
    // The slot is usable again.
    EXPECT_EQ(ring.reserve_slot(3, 10)->kind, Kind::Fresh);
}

TEST(VramRingBuffer, CountersSaturate) {
    VramRingBuffer ring(1, 64);
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // The last argument seeds the byte counter: adding 10 to kMax - 5 would wrap round to 4, but
    // must stop at kMax. The other counters already start at the maximum, where one more step
    // would wrap to 0.
    ring.set_counters_for_test(kMax, kMax, kMax, kMax, kMax - 5);
    ASSERT_TRUE(ring.reserve_slot(0, 10));
    EXPECT_EQ(ring.misses(), kMax);
    EXPECT_EQ(ring.bytes_loaded(), kMax);
    EXPECT_EQ(ring.tick(), kMax);
    ASSERT_TRUE(ring.mark_ready(0));
    EXPECT_EQ(ring.reserve_slot(0, 10)->kind, Kind::AlreadyStaged);
    EXPECT_EQ(ring.hits(), kMax);
    EXPECT_EQ(ring.reserve_slot(1, 10)->kind, Kind::Evicted);
    EXPECT_EQ(ring.evictions(), kMax);
}

}  // namespace
}  // namespace halvoren
