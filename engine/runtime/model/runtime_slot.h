// RuntimeSlot: the gateway's optional active runtime behind one lock with a poison flag.
// Short operations borrow the runtime through try_with_runtime (never waits: a held or
// poisoned lock is Busy) or with_runtime (waits; a poisoned lock is the error "runtime lock
// poisoned"). Long holders (generation, install, unload) take hold() for their whole work.
//
// An operation that throws poisons the lock as it is released; the flag is never cleared.
// The exception does not leave the access: the try access answers Busy, the waiting access
// the poisoned-lock error.
#pragma once

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/runtime/error/runtime_error.h"

namespace halvoren {

enum class SlotAccess : uint8_t { Ran = 0, Busy = 1, NoRuntime = 2 };

// The outcome of an access: `value` is set exactly when `access` is Ran.
template <typename R>
struct SlotOutcome {
    SlotAccess access = SlotAccess::Busy;
    std::optional<R> value;
};

inline constexpr std::string_view kRuntimeLockPoisoned = "runtime lock poisoned";

template <typename Runtime>
class RuntimeSlot {
public:
    // Exclusive use of the slot until the guard is dropped. mark_failed() poisons the lock.
    class Guard {
    public:
        explicit Guard(RuntimeSlot& slot) : slot_(slot), lock_(slot.mutex_) {}
        [[nodiscard]] bool poisoned() const { return slot_.poisoned_.load(); }
        [[nodiscard]] std::optional<Runtime>& runtime() { return slot_.runtime_; }
        void mark_failed() { slot_.poisoned_.store(true); }

    private:
        RuntimeSlot& slot_;
        std::unique_lock<std::mutex> lock_;
    };

    [[nodiscard]] Guard hold() { return Guard(*this); }
    [[nodiscard]] bool poisoned() const { return poisoned_.load(); }

    template <typename Op>
    [[nodiscard]] auto try_with_runtime(Op&& op) -> SlotOutcome<std::invoke_result_t<Op, Runtime&>> {
        using R = std::invoke_result_t<Op, Runtime&>;
        SlotOutcome<R> outcome;
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || poisoned_.load()) return outcome;
        if (!runtime_) {
            outcome.access = SlotAccess::NoRuntime;
            return outcome;
        }
        try {
            outcome.value.emplace(std::forward<Op>(op)(*runtime_));
            outcome.access = SlotAccess::Ran;
        } catch (...) {
            poisoned_.store(true);
        }
        return outcome;
    }

    template <typename Op>
    [[nodiscard]] auto with_runtime(Op&& op)
        -> std::expected<SlotOutcome<std::invoke_result_t<Op, Runtime&>>, RuntimeError> {
        using R = std::invoke_result_t<Op, Runtime&>;
        std::unique_lock<std::mutex> lock(mutex_);
        if (poisoned_.load()) return std::unexpected(RuntimeError::http(std::string(kRuntimeLockPoisoned)));
        SlotOutcome<R> outcome;
        if (!runtime_) {
            outcome.access = SlotAccess::NoRuntime;
            return outcome;
        }
        try {
            outcome.value.emplace(std::forward<Op>(op)(*runtime_));
            outcome.access = SlotAccess::Ran;
        } catch (...) {
            poisoned_.store(true);
            return std::unexpected(RuntimeError::http(std::string(kRuntimeLockPoisoned)));
        }
        return outcome;
    }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    std::optional<Runtime> runtime_;
};

}  // namespace halvoren
