/*
 * Admits readers at the back of a list and evicts from its front, so list order is age. A ticket
 * and its entry share an id, used for leaving, and a flag, which outlives the entry and tells the
 * ticket of its eviction.
 */
#include "engine/runtime/gateway/unfinished_reads.h"

#include "platform/socket.h"

namespace halvoren {

void UnfinishedReads::Ticket::finish() {
    // The owner is cleared as it is read, so a second finish or the destructor does nothing.
    if (owner_ != nullptr) std::exchange(owner_, nullptr)->leave(id_);
}

UnfinishedReads::Ticket UnfinishedReads::enter(int fd) {
    Ticket ticket;
    ticket.owner_ = this;
    ticket.dropped_ = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    ticket.id_ = next_id_++;
    // With a limit of 0 the empty test ends the loop, and the newcomer is still admitted.
    while (entries_.size() >= limit_ && !entries_.empty()) {
        // Under the lock the descriptor is still open: its owner leaves here before it closes.
        Entry& oldest = entries_.front();
        // The flag is set before the shutdown, so a reader woken by it already finds itself marked
        // as dropped.
        oldest.dropped->store(true);
        platform::shutdown_receive(oldest.fd);
        entries_.pop_front();
    }
    entries_.push_back(Entry{ticket.id_, fd, ticket.dropped_});
    return ticket;
}

size_t UnfinishedReads::count() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void UnfinishedReads::leave(uint64_t id) {
    std::lock_guard lock(mutex_);
    // An evicted ticket finds no entry with its id, and the loop ends without a change.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->id == id) {
            entries_.erase(it);
            return;
        }
    }
}

}  // namespace halvoren
