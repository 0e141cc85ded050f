// BoundedQueue: a first-in first-out queue on a ring of preallocated places, so
// that steady-state pushes and pops never allocate. Grows (allocating) only when
// pushed past its capacity. Not thread-safe: callers hold their own lock.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace halvoren {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : places_(capacity == 0 ? 1 : capacity) {}

    [[nodiscard]] bool empty() const { return count_ == 0; }
    [[nodiscard]] size_t size() const { return count_; }

    void push(T value) {
        if (count_ == places_.size()) grow();
        places_[(head_ + count_) % places_.size()].emplace(std::move(value));
        ++count_;
    }

    // Requires !empty().
    [[nodiscard]] T pop() {
        std::optional<T>& place = places_[head_];
        T value = std::move(*place);
        place.reset();
        head_ = (head_ + 1) % places_.size();
        --count_;
        return value;
    }

private:
    void grow() {
        std::vector<std::optional<T>> bigger(places_.size() * 2);
        for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(places_[(head_ + i) % places_.size()]);
        places_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<std::optional<T>> places_;
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace halvoren
