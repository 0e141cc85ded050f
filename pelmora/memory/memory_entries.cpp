// Putting entries into the index, taking them out, and the key-index bookkeeping.
#include <algorithm>
#include <array>
#include <limits>

#include "pelmora/memory/memory_index.h"

namespace pelmora {

namespace {

// The highest ID is refused as a persisted ID because `next_id` becomes ID + 1, which would wrap
// to 0. The same value is the ceiling at which `resident_bytes` stops growing.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

}  // namespace

// Fills the defaults, validates, and only then changes the index, so a refused entry leaves the
// index as it was. An entry already held under the same ID is replaced, its old keys being undone
// by `update_key_indexes`.
DbResult<void> MemoryIndex::add_entry(MemoryEntry entry, bool index_text) {
    if (entry.id == 0 || entry.id == kU64Max)
        return std::unexpected(DbError::corrupted("Invalid persisted memory ID"));
    if (entry.content_hash.empty()) entry.content_hash = compute_content_hash(entry.content);
    if (entry.revision == 0) entry.revision = 1;
    if (entry.updated_at == 0) entry.updated_at = entry.timestamp;
    if (auto r = validate_entry(entry); !r) return r;
    if (entry.id >= next_id) next_id = entry.id + 1;
    if (index_text) text_index.index_document(entry.id, entry.content);
    // This must come before the entry is stored: the old keys are worked out from the entry still
    // held under this ID, and `insert_or_assign` would overwrite it.
    update_key_indexes(entry.id, &entry);
    const uint64_t id = entry.id;
    entries.insert_or_assign(id, std::move(entry));
    return {};
}

// The half of loading that needs only the entry: it fills the same defaults as `add_entry`, checks
// the fields alone and works out the keys, space and size. It changes nothing in the index;
// `add_prepared_entry` does the checks that depend on the index and puts the results in.
DbResult<KeyRecord> MemoryIndex::prepare_loaded_entry(MemoryEntry& entry, MemoryArenaPtr arena) const {
    if (entry.id == 0 || entry.id == kU64Max)
        return std::unexpected(DbError::corrupted("Invalid persisted memory ID"));
    if (entry.content_hash.empty()) entry.content_hash = compute_content_hash(entry.content);
    if (entry.revision == 0) entry.revision = 1;
    if (entry.updated_at == 0) entry.updated_at = entry.timestamp;
    if (auto r = validate_entry_fields(entry); !r) return std::unexpected(r.error());
    return KeyRecord{external_key(entry, arena), entry_index_keys(entry, arena), entry_space(entry, arena),
                     resident_estimate(entry)};
}

// Adds an entry whose `rec` came from `prepare_loaded_entry`. Its keys are only gathered in
// `keys`, so `key_index` does not have them until `index_loaded_keys` runs. Unlike
// `update_key_indexes`, this path does not put the ID in `pending`.
DbResult<void> MemoryIndex::add_prepared_entry(MemoryEntry entry, KeyRecord rec, bool index_text, LoadedKeys& keys,
                                               MemoryArenaPtr arena) {
    // An ID already recorded has old keys, space and size to undo, which only the `add_entry` path
    // does.
    if (key_records.contains(entry.id)) return add_entry(std::move(entry), index_text);
    // validate_entry_in_index, with the external id's check and its insert one lookup: a
    // store's external ids are met in no useful order, so each lookup is a miss in memory.
    // An insert the checks after it refuse is taken out again.
    if (auto r = validate_entry_space(entry); !r) return r;
    const uint64_t id = entry.id;
    // Set only when this call made the mapping. If the external ID already pointed to this same
    // ID, a later refusal must not erase it.
    std::optional<decltype(external_ids)::iterator> placed;
    if (const auto& k = rec.external_key) {
        auto [at, fresh] =
            external_ids.try_emplace(ExternalKey(k->namespace_lower, k->session_id, k->external_id, arena), id);
        if (!fresh && at->second != id) return std::unexpected(duplicate_external_id_error());
        if (fresh) placed = at;
    }
    if (auto r = validate_entry_budgets(entry); !r) {
        if (placed) external_ids.erase(*placed);
        return r;
    }
    if (id >= next_id) next_id = id + 1;
    if (index_text) text_index.index_document(id, entry.content);
    cache_current = false;
    if (rec.space) ++space_registry[*rec.space];
    // Adds without wrapping: with 10 left below the maximum and 20 to add, the first test holds
    // and the total stays at the maximum.
    resident_bytes = resident_bytes > kU64Max - rec.resident ? kU64Max : resident_bytes + rec.resident;
    keys.add(id, rec.keys);
    key_records.emplace(id, rec.resident);
    // The entry is moved last, since the text index above still reads its content.
    entries.emplace(id, std::move(entry));
    return {};
}

// Gathers IDs into one list per key, so that the sets of `key_index` can later be sized once.
// `recent_` points straight at keys and lists inside `ids_`, sparing a hash lookup when successive
// entries share keys; it relies on elements of `ids_` staying in place as the map grows.
void LoadedKeys::add(uint64_t id, std::span<const MemoryKey> keys) {
    for (const MemoryKey& key : keys) {
        auto hit = std::find_if(recent_.begin(), recent_.end(), [&](const auto& r) { return r.first && *r.first == key; });
        if (hit == recent_.end()) {
            // Slots are reused in turn, from 0 to `kRecent` - 1 and round again. A hit does not
            // renew its slot, so the one overwritten is the one filled longest ago.
            hit = recent_.begin() + static_cast<std::ptrdiff_t>(next_recent_);
            next_recent_ = (next_recent_ + 1) % kRecent;
            auto at = ids_.try_emplace(MemoryKey(key.kind, key.text)).first;
            *hit = {&at->first, &at->second};
        }
        hit->second->push_back(id);
    }
}

// Moves the lists gathered by `LoadedKeys::add` into `key_index`, merging with sets already there.
// Run it after the last `add_prepared_entry` of a load, or lookups by key miss those entries.
void MemoryIndex::index_loaded_keys(LoadedKeys& keys, MemoryArenaPtr arena) {
    if (key_index.empty()) use_arena(key_index, arena);
    // An upper bound, as a key present on both sides is counted twice; it keeps the map from
    // rehashing during the loop.
    key_index.reserve(key_index.size() + keys.ids_.size());
    for (auto& [key, list] : keys.ids_) {
        // The set is built in place with the arena's allocator and no buckets yet, the `reserve`
        // below sizing it. A key that already has a set keeps it.
        auto [at, fresh] = key_index.try_emplace(MemoryKey(key.kind, key.text, arena), 0, std::hash<uint64_t>(),
                                                 std::equal_to<uint64_t>(), MemoryIdSet::allocator_type(arena));
        MemoryIdSet& set = at->second;
        set.reserve(set.size() + list.size());
        set.insert(list.begin(), list.end());
    }
    keys = LoadedKeys();
}

// Undoes what is recorded for `id`, then records `entry` if one is given; null means removal only.
// Call it while `entries` still holds the old entry, and validate a new one first, since nothing
// is refused here.
void MemoryIndex::update_key_indexes(uint64_t id, const MemoryEntry* entry) {
    cache_current = false;
    if (auto it = key_records.find(id); it != key_records.end()) {
        const uint64_t counted = it->second;
        key_records.erase(it);
        // Stops at 0 instead of wrapping: the total may have been capped earlier and so be less
        // than the sum of its parts.
        resident_bytes = resident_bytes > counted ? resident_bytes - counted : 0;
        // The keys it went in with are those of the entry still held under its id.
        if (auto held = entries.find(id); held != entries.end()) {
            const MemoryEntry& old = held->second;
            if (auto key = external_key(old)) external_ids.erase(*key);
            for (const MemoryKey& key : entry_index_keys(old)) {
                auto set = key_index.find(key);
                if (set == key_index.end()) continue;
                set->second.erase(id);
                if (set->second.empty()) key_index.erase(set);
            }
            if (auto space = entry_space(old)) {
                if (auto count = space_registry.find(*space); count != space_registry.end()) {
                    // The registry counts entries per space, so the last one to leave takes the
                    // space with it.
                    if (count->second <= 1) space_registry.erase(count);
                    else --count->second;
                }
            }
        }
    }
    if (entry) {
        if (auto key = external_key(*entry)) external_ids.insert_or_assign(std::move(*key), id);
        for (MemoryKey& key : entry_index_keys(*entry)) key_index[std::move(key)].insert(id);
        if (auto space = entry_space(*entry)) ++space_registry[std::move(*space)];
        const uint64_t resident = resident_estimate(*entry);
        resident_bytes = resident_bytes > kU64Max - resident ? kU64Max : resident_bytes + resident;
        key_records.insert_or_assign(id, resident);
    }
    pending.insert(id);
}

// Removes the held entries among `ids` and drops every association to a requested ID, even one
// that was not held. With 3 and 9 requested and only 3 held, `removed` is {3}; an entry 5
// associated with 9 and 7 keeps 7 and is listed in `changed`.
RemovedEntries MemoryIndex::remove_entries(std::span<const uint64_t> ids) {
    RemovedEntries out;
    const MemoryIdSet requested(ids.begin(), ids.end());
    for (uint64_t id : requested) {
        auto it = entries.find(id);
        if (it == entries.end()) continue;
        // The keys are undone from the entry, so it goes after them.
        update_key_indexes(id, nullptr);
        entries.erase(it);
        text_index.remove_document(id);
        out.removed.push_back(id);
    }
    if (!requested.empty()) {
        // Runs after the removals, so an entry taken out is never also reported as changed.
        for (auto& [id, entry] : entries) {
            if (entry.associations.empty()) continue;
            const size_t before = entry.associations.size();
            std::erase_if(entry.associations, [&](uint64_t a) { return requested.contains(a); });
            if (entry.associations.size() != before) out.changed.push_back(id);
        }
    }
    std::sort(out.removed.begin(), out.removed.end());
    std::sort(out.changed.begin(), out.changed.end());
    return out;
}

// Rebuilds the key bookkeeping from `entries` when the two differ in size; equal sizes count as in
// step, without comparing IDs. After a rebuild every entry is in `pending`, and `spaces` and
// `placements` are empty. If an entry fails validation, the former state is moved back and the
// error returned.
DbResult<void> MemoryIndex::sync_key_indexes() {
    if (key_records.size() == entries.size()) return {};
    struct Saved {
        decltype(key_records) records;
        decltype(external_ids) external;
        decltype(key_index) keys;
        decltype(space_registry) registry;
        MemoryIdSet pending;
        decltype(MemoryIndex::spaces) vector_spaces;
        decltype(MemoryIndex::placements) placed;
        uint64_t resident;
        bool cache_current;
    } saved{std::move(key_records), std::move(external_ids), std::move(key_index), std::move(space_registry),
            std::move(pending),     std::move(spaces),       std::move(placements), resident_bytes,
            cache_current};
    auto reset = [&] {
        key_records = {};
        external_ids = {};
        key_index = {};
        space_registry = {};
        pending = {};
        spaces = {};
        placements = {};
        resident_bytes = 0;
        cache_current = false;
    };
    // A moved-from container need not be empty, so each is assigned afresh before entries are
    // validated against them.
    reset();
    for (const auto& [id, entry] : entries) {
        if (auto r = validate_entry(entry); !r) {
            key_records = std::move(saved.records);
            external_ids = std::move(saved.external);
            key_index = std::move(saved.keys);
            space_registry = std::move(saved.registry);
            pending = std::move(saved.pending);
            spaces = std::move(saved.vector_spaces);
            placements = std::move(saved.placed);
            resident_bytes = saved.resident;
            cache_current = saved.cache_current;
            return r;
        }
        update_key_indexes(id, &entry);
    }
    return {};
}

}  // namespace pelmora
