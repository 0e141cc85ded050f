// PoisoningLock<T>: a value behind one mutex with a poisoned flag. An operation runs its body
// with the value while holding the mutex; a poisoned lock refuses every later operation with
// the store's "rag store lock poisoned" error. The flag is set when a body ends by an
// exception (an internal failure, never an ordinary error result) and is never cleared; the
// exception does not leave the operation, which answers the poisoned-lock error itself.
// Any thread may call; the operations run one at a time.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/runtime/error/runtime_error.h"

namespace halvoren {

inline constexpr std::string_view kRagStoreLockPoisoned = "rag store lock poisoned";

template <typename T>
class PoisoningLock {
public:
    PoisoningLock() = default;
    explicit PoisoningLock(T value) : value_(std::move(value)) {}

    // `body(T&)` returns std::expected<R, RuntimeError>; so does with_lock.
    template <typename Body>
    auto with_lock(Body&& body) -> std::invoke_result_t<Body, T&> {
        using Result = std::invoke_result_t<Body, T&>;
        std::lock_guard<std::mutex> guard(mutex_);
        if (poisoned_) return Result(std::unexpect, RuntimeError::http(std::string(kRagStoreLockPoisoned)));
        try {
            return std::forward<Body>(body)(value_);
        } catch (...) {
            poisoned_ = true;
            return Result(std::unexpect, RuntimeError::http(std::string(kRagStoreLockPoisoned)));
        }
    }

    [[nodiscard]] bool poisoned() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return poisoned_;
    }

private:
    mutable std::mutex mutex_;
    T value_;               // guarded by mutex_
    bool poisoned_ = false; // guarded by mutex_
};

}  // namespace halvoren
