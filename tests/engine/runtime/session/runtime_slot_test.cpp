/*
 * Walks one slot through its states in order: empty, filled, held elsewhere, then poisoned by a
 * throwing callback. The order matters, since the poisoning is still in force for the checks after
 * it.
 */
#include "engine/runtime/model/runtime_slot.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace halvoren {
namespace {

TEST(RuntimeSlot, EmptyBusyRanAndPoisoned) {
    RuntimeSlot<int> slot;
    EXPECT_EQ(slot.try_with_runtime([](int& v) { return v; }).access, SlotAccess::NoRuntime);
    auto empty = slot.with_runtime([](int& v) { return v; });
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->access, SlotAccess::NoRuntime);

    // The temporary guard dies at the end of this statement, so the next call can get in.
    slot.hold().runtime().emplace(41);
    auto ran = slot.with_runtime([](int& v) { return ++v; });
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->access, SlotAccess::Ran);
    EXPECT_EQ(ran->value, 42);

    {
        // A holder on another thread: the try access never waits.
        auto guard = slot.hold();
        // The guard outlives the join, so a try that waited would hang the test here.
        std::thread other([&] { EXPECT_EQ(slot.try_with_runtime([](int& v) { return v; }).access, SlotAccess::Busy); });
        other.join();
    }

    // The exception does not reach the caller; it shows up as Busy plus the poisoned flag.
    EXPECT_EQ(slot.try_with_runtime([](int&) -> int { throw std::runtime_error("boom"); }).access, SlotAccess::Busy);
    EXPECT_TRUE(slot.poisoned());
    EXPECT_EQ(slot.try_with_runtime([](int& v) { return v; }).access, SlotAccess::Busy);
    auto poisoned = slot.with_runtime([](int& v) { return v; });
    ASSERT_FALSE(poisoned.has_value());
    EXPECT_EQ(poisoned.error().kind(), RuntimeError::Kind::Http);
    EXPECT_EQ(poisoned.error().message(), "HTTP server error: runtime lock poisoned");
}

}  // namespace
}  // namespace halvoren
