/*
 * Keeps the recency list, key index and byte total of an LRU cache in step. A lookup goes through
 * index_ to a position in entries_, and a hit stamps that entry and moves it to the head of the
 * list. An insert of a new key first evicts from the tail until the size fits, then fills a
 * recycled or appended entry. Positions stay valid because entries_ never shrinks.
 */
#include "engine/scheduler/moe_cache.h"

#include "engine/core/saturating.h"

namespace halvoren {

void MoeCache::stamp(CacheEntry& e) {
    saturating_increment(tick_);
    e.last_use = tick_;
}

// Joins the neighbours of i to each other; a missing neighbour means i was at that end, so head_
// or tail_ moves instead.
void MoeCache::unlink(size_t i) {
    CacheEntry& e = entries_[i];
    if (e.prev) entries_[*e.prev].next = e.next;
    else head_ = e.next;
    if (e.next) entries_[*e.next].prev = e.prev;
    else tail_ = e.prev;
    e.prev.reset();
    e.next.reset();
}

void MoeCache::link_head(size_t i) {
    CacheEntry& e = entries_[i];
    e.prev.reset();
    e.next = head_;
    if (head_) entries_[*head_].prev = i;
    head_ = i;
    if (!tail_) tail_ = i;
}

void MoeCache::touch(size_t i) {
    if (head_ == i) return;
    // Unlinking comes first because link_head overwrites both links of i, which would cut its old
    // neighbours adrift.
    unlink(i);
    link_head(i);
}

std::optional<CacheLookup> MoeCache::get(uint32_t layer, uint32_t expert) {
    auto it = index_.find({layer, expert});
    if (it == index_.end()) {
        saturating_increment(misses_);
        return std::nullopt;
    }
    size_t i = it->second;
    CacheEntry& e = entries_[i];
    stamp(e);
    saturating_increment(hits_);
    saturating_increment(e.use_count);
    touch(i);
    const CacheEntry& f = entries_[i];
    return CacheLookup{f.layer_index, f.expert_id, f.bytes, f.use_count, f.last_use};
}

CacheInsert MoeCache::insert(uint32_t layer, uint32_t expert, uint64_t bytes) {
    CacheInsert out;
    // A refresh keeps the size recorded earlier and does not count as a hit.
    if (auto it = index_.find({layer, expert}); it != index_.end()) {
        CacheEntry& e = entries_[it->second];
        stamp(e);
        saturating_increment(e.use_count);
        touch(it->second);
        out.inserted = true;
        return out;
    }
    // Checked before the loop, which would otherwise empty the cache for an entry that can never
    // fit.
    if (bytes > budget_bytes_) return out;

    // With budget 100, used 90 and a new size of 30, evicting a tail of 20 leaves 70, and 70 + 30
    // fits exactly. The saturating sum cannot wrap round to a small value that seems to fit.
    while (saturating_add(used_bytes_, bytes) > budget_bytes_ && tail_) {
        size_t victim = *tail_;
        unlink(victim);
        CacheEntry& v = entries_[victim];
        v.live = false;
        index_.erase({v.layer_index, v.expert_id});
        used_bytes_ = used_bytes_ > v.bytes ? used_bytes_ - v.bytes : 0;
        free_.push_back(victim);
        saturating_increment(evictions_);
        out.evicted.push_back({v.layer_index, v.expert_id});
    }

    saturating_increment(tick_);
    size_t i;
    if (!free_.empty()) {
        i = free_.back();
        free_.pop_back();
    } else {
        i = entries_.size();
        entries_.emplace_back();
    }
    // Taken only after emplace_back, which may move the entries and invalidate earlier references.
    CacheEntry& e = entries_[i];
    e.layer_index = layer;
    e.expert_id = expert;
    e.bytes = bytes;
    e.use_count = 1;
    e.last_use = tick_;
    e.live = true;
    link_head(i);
    index_.emplace(MoeKey{layer, expert}, i);
    used_bytes_ = saturating_add(used_bytes_, bytes);
    out.inserted = true;
    return out;
}

std::vector<MoeKey> MoeCache::keys_by_recency() const {
    std::vector<MoeKey> keys;
    for (std::optional<size_t> i = head_; i; i = entries_[*i].next)
        keys.push_back({entries_[*i].layer_index, entries_[*i].expert_id});
    return keys;
}

}  // namespace halvoren
