// MoeCache: LRU bookkeeping with a byte budget over (layer, expert) keys. It holds
// sizes and use counts only; the expert store keeps the payload bytes.
// Entries live in a vector and link by index (head = most recent, tail = least);
// entries of evicted keys are reused last-in first-out. Counters and the tick
// saturate. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvoren {

struct MoeKey {
    uint32_t layer_index = 0;
    uint32_t expert_id = 0;
    friend bool operator==(const MoeKey&, const MoeKey&) = default;
};

struct MoeKeyHash {
    size_t operator()(const MoeKey& k) const noexcept {
        return std::hash<uint64_t>{}((uint64_t{k.layer_index} << 32) | k.expert_id);
    }
};

struct CacheEntry {
    std::optional<size_t> prev;  // towards the most recently used end
    std::optional<size_t> next;  // towards the least recently used end
    uint32_t layer_index = 0;
    uint32_t expert_id = 0;
    uint64_t bytes = 0;
    uint64_t use_count = 0;
    uint64_t last_use = 0;
    bool live = false;
};

struct CacheLookup {
    uint32_t layer_index = 0;
    uint32_t expert_id = 0;
    uint64_t bytes = 0;
    uint64_t use_count = 0;
    uint64_t last_use = 0;
};

struct CacheInsert {
    std::vector<MoeKey> evicted;  // in eviction order
    bool inserted = false;
};

class MoeCache {
public:
    explicit MoeCache(uint64_t budget_bytes) : budget_bytes_(budget_bytes) {}

    // A hit stamps the entry and moves it to the head; a miss counts and answers none.
    [[nodiscard]] std::optional<CacheLookup> get(uint32_t layer, uint32_t expert);
    // Inserts (or refreshes) a key, evicting from the tail until it fits. A size
    // above the whole budget is not inserted and changes nothing.
    [[nodiscard]] CacheInsert insert(uint32_t layer, uint32_t expert, uint64_t bytes);
    // Moves entry `i` to the head.
    void touch(size_t i);

    [[nodiscard]] uint64_t budget_bytes() const { return budget_bytes_; }
    [[nodiscard]] uint64_t used_bytes() const { return used_bytes_; }
    [[nodiscard]] uint64_t hits() const { return hits_; }
    [[nodiscard]] uint64_t misses() const { return misses_; }
    [[nodiscard]] uint64_t evictions() const { return evictions_; }
    [[nodiscard]] size_t len() const { return index_.size(); }
    [[nodiscard]] bool contains(uint32_t layer, uint32_t expert) const { return index_.contains({layer, expert}); }
    // Keys from most to least recently used.
    [[nodiscard]] std::vector<MoeKey> keys_by_recency() const;

private:
    void stamp(CacheEntry& e);
    void unlink(size_t i);
    void link_head(size_t i);

    std::optional<size_t> head_;
    std::optional<size_t> tail_;
    std::vector<CacheEntry> entries_;
    std::vector<size_t> free_;
    std::unordered_map<MoeKey, size_t, MoeKeyHash> index_;
    uint64_t budget_bytes_;
    uint64_t used_bytes_ = 0;
    uint64_t tick_ = 0;
    uint64_t hits_ = 0;
    uint64_t misses_ = 0;
    uint64_t evictions_ = 0;
};

}  // namespace halvoren
