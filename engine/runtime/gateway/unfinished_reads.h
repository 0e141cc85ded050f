// The connections still reading their request (head or body), with a budget of their own
// below the gateway's connection limit, so that slow or stalled senders cannot hold the
// slots that finished requests need. When a connection arrives with the budget full, the
// one that has been reading longest is dropped: its receiving side is shut, so its blocked
// receive ends, and it learns from its ticket that it was dropped. Any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace halvoren {

class UnfinishedReads {
public:
    explicit UnfinishedReads(size_t limit) : limit_(limit) {}

    // One connection's place while it reads; leaves when finished or destroyed, which must
    // happen before its socket is closed.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_), dropped_(std::move(other.dropped_)) {}
        Ticket& operator=(Ticket&& other) noexcept {
            if (this != &other) {
                finish();
                owner_ = std::exchange(other.owner_, nullptr);
                id_ = other.id_;
                dropped_ = std::move(other.dropped_);
            }
            return *this;
        }
        ~Ticket() { finish(); }
        void finish();
        // The budget was full and this connection was the oldest reader.
        [[nodiscard]] bool dropped() const { return dropped_ && dropped_->load(); }

    private:
        friend class UnfinishedReads;
        UnfinishedReads* owner_ = nullptr;
        uint64_t id_ = 0;
        std::shared_ptr<std::atomic<bool>> dropped_;
    };

    // Registers the socket `fd`, dropping the oldest readers beyond the budget.
    [[nodiscard]] Ticket enter(int fd);
    [[nodiscard]] size_t count();

private:
    struct Entry {
        uint64_t id;
        int fd;
        std::shared_ptr<std::atomic<bool>> dropped;
    };
    void leave(uint64_t id);

    const size_t limit_;
    std::mutex mutex_;
    std::list<Entry> entries_;  // oldest first; guarded by mutex_
    uint64_t next_id_ = 1;      // guarded by mutex_
};

}  // namespace halvoren
