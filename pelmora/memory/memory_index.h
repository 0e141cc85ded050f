// MemoryIndex: the in-memory form of one database's long-term memory.
//
// It holds every MemoryEntry of "__sys_memory", a BM25 index of their contents, key
// indexes (namespace, session, tag, external id) with the per-entry bookkeeping that keeps
// them exact, and one HNSW vector space per (embedding model, dimension). Entry writes only
// mark ids in `pending`; the vector-space upkeep places them later (refresh_spaces).
//
// Invariants after every completed operation:
//  - key_records holds one record per entry; external_ids, key_index, space_registry and
//    resident_bytes are exactly what those entries' keys add up to (sync_key_indexes
//    restores this when the counts disagree). The keys are not kept beside the entry: an
//    entry changes only through add_entry and remove_entries, which undo its keys from the
//    entry still held before it goes.
//  - every set of key_index is non-empty and every count of space_registry is at least 1.
//  - next_id is above every entry id; ids lie in 1..2^64-2.
//  - pending holds the ids changed since their vectors were last placed; a removed id
//    stays there until the upkeep has withdrawn its node.
//  - cache_current is true only while the stored index cache matches this index (set only
//    by the cache loader and writer) and pending is empty.
// Whatever leaves the index in an order (remove_entries' lists, the cache's spaces and
// documents) is sorted first; nothing depends on the maps' own order.
//
// No lock of its own: the Database keeps it behind its third readers-writer lock (after
// the pager and the engine state). Every operation that changes it, searches and recall
// included (they run the upkeep and record accesses), needs that lock exclusively.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pelmora/catalog/catalog.h"
#include "pelmora/error/db_error.h"
#include "pelmora/memory/memory_arena.h"
#include "pelmora/memory/memory_entry.h"
#include "pelmora/pager/pager.h"
#include "pelmora/vector/bm25_index.h"
#include "pelmora/vector/hnsw_index.h"

namespace pelmora {

struct MemoryLimits {
    uint64_t max_documents = 1'000'000;
    uint64_t max_resident_bytes = 1'073'741'824;
    uint64_t max_document_bytes = 1'048'576;
    uint64_t max_dimensions = 4096;
    uint64_t max_vector_spaces = 32;
    uint64_t max_batch_documents = 10'000;
    uint64_t max_candidates = 4096;
    uint64_t hnsw_m = 16;
    uint64_t ef_construction = 128;
    uint64_t ef_search = 512;

    // Every field non-zero, hnsw_m in 2..128, ef_construction in hnsw_m..4096, ef_search
    // in 1..65536.
    [[nodiscard]] bool usable() const;
    // The ten values in field order, as the open configuration keeps them.
    [[nodiscard]] static MemoryLimits from_values(std::span<const uint64_t, 10> values);
    friend bool operator==(const MemoryLimits&, const MemoryLimits&) = default;
};

enum class KeyKind : uint8_t { Namespace = 0, Session = 1, Tag = 2 };

// The keys below keep their texts as the entries do (MemoryText), so the load makes them in
// its arena; each takes the arena to make them from, the heap when none is given.
using MemoryArenaPtr = std::pmr::memory_resource*;

// The index's maps and sets: their nodes come from an arena while a load fills them, from
// the heap otherwise (ArenaAllocator).
template <typename K, typename V, typename Hash = std::hash<K>>
using MemoryMap = std::unordered_map<K, V, Hash, std::equal_to<K>, ArenaAllocator<std::pair<const K, V>>>;
using MemoryIdSet = std::unordered_set<uint64_t, std::hash<uint64_t>, std::equal_to<uint64_t>, ArenaAllocator<uint64_t>>;

// A key of key_index: the namespace and tags lower-cased, the session id as given.
struct MemoryKey {
    MemoryKey() = default;
    MemoryKey(KeyKind k, std::string_view t, MemoryArenaPtr arena = std::pmr::get_default_resource())
        : kind(k), text(t, arena) {}
    KeyKind kind = KeyKind::Tag;
    MemoryText text;
    friend bool operator==(const MemoryKey&, const MemoryKey&) = default;
};

// (embedding model or none, vector length).
struct SpaceKey {
    SpaceKey() = default;
    SpaceKey(std::optional<std::string_view> m, uint64_t d, MemoryArenaPtr arena = std::pmr::get_default_resource())
        : dims(d) {
        if (m) model.emplace(*m, arena);
    }
    std::optional<MemoryText> model;
    uint64_t dims = 0;
    friend bool operator==(const SpaceKey&, const SpaceKey&) = default;
};

// (namespace lower-cased or none, session id or none, external id).
struct ExternalKey {
    ExternalKey() = default;
    ExternalKey(std::optional<std::string_view> ns_lower, std::optional<std::string_view> session,
                std::string_view external, MemoryArenaPtr arena = std::pmr::get_default_resource())
        : external_id(external, arena) {
        if (ns_lower) namespace_lower.emplace(*ns_lower, arena);
        if (session) session_id.emplace(*session, arena);
    }
    std::optional<MemoryText> namespace_lower;
    std::optional<MemoryText> session_id;
    MemoryText external_id;
    friend bool operator==(const ExternalKey&, const ExternalKey&) = default;
};

struct MemoryKeyHash {
    size_t operator()(const MemoryKey& k) const;
    size_t operator()(const SpaceKey& k) const;
    size_t operator()(const ExternalKey& k) const;
};

// What the key indexes take for one entry, made from its fields (external_key,
// entry_index_keys, entry_space, resident_estimate): what a load's row brings to the index.
struct KeyRecord {
    std::optional<ExternalKey> external_key;
    std::pmr::vector<MemoryKey> keys;  // sorted by kind then text bytes, no duplicates
    std::optional<SpaceKey> space;
    uint64_t resident = 0;
    friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

// The key-index keys of the rows a load put in, gathered by key as they go in
// (add_prepared_entry), so that index_loaded_keys sizes each key's set once. Entries next to
// each other mostly share their keys (a document's chunks, a session's memories), so the
// last few keys met are tried before the map.
class LoadedKeys {
public:
    void add(uint64_t id, std::span<const MemoryKey> keys);

private:
    friend class MemoryIndex;
    static constexpr size_t kRecent = 4;
    std::unordered_map<MemoryKey, std::vector<uint64_t>, MemoryKeyHash> ids_;
    std::array<std::pair<const MemoryKey*, std::vector<uint64_t>*>, kRecent> recent_{};
    size_t next_recent_ = 0;
};

struct VectorSpace {
    HnswIndex hnsw;
    MemoryMap<uint64_t, uint64_t> documents;  // node id -> entry id
    uint64_t next_node = 1;
};

// What the caller of upsert asks to store.
struct MemoryDocument {
    std::optional<uint64_t> expires_at;
    std::optional<uint64_t> ttl_seconds;
    std::optional<uint64_t> expected_revision;  // 0: the entry must not exist yet
    std::string content;
    std::vector<std::string> tags;
    std::optional<std::vector<float>> vector;
    std::optional<std::string> namespace_name;
    std::optional<std::string> session_id;
    std::optional<std::string> external_id;
    std::optional<std::string> source_version;
    std::optional<std::string> embedding_model;
    float importance = 0;
};

struct RemovedEntries {
    std::vector<uint64_t> removed;  // ascending
    std::vector<uint64_t> changed;  // remaining entries whose associations lost ids, ascending
};

// What a recall works in, kept between calls: the list of every entry's rank runs to
// megabytes at 100,000 entries, and taken afresh on each call its pages would be faulted
// in again each time. A copy of an index starts with none of its own (memory_recall.cpp).
class RecallBuffers {
public:
    RecallBuffers();
    RecallBuffers(const RecallBuffers&);
    RecallBuffers& operator=(const RecallBuffers&);
    RecallBuffers(RecallBuffers&&) noexcept;
    RecallBuffers& operator=(RecallBuffers&&) noexcept;
    ~RecallBuffers();

    struct Lists;
    [[nodiscard]] Lists& lists();

private:
    std::unique_ptr<Lists> lists_;
};

// The rows of "__sys_memory" the last load left out: how many, and the first one's error
// ("__sys_memory row {key}: {reason}").
struct UnreadableRows {
    uint64_t count = 0;
    std::string first_error;
};

struct MemorySearchRequest;
struct MemorySearchResult;
struct MemoryHit;
struct RecallOptions;

// What the vector channel hands the hybrid search.
struct VectorCandidates {
    std::vector<std::pair<uint64_t, float>> hits;  // (entry id, similarity in (0, 1]), best first
    bool space_searched = false;
};

class MemoryIndex {
public:
    MemoryIndex() : MemoryIndex(MemoryLimits{}) {}
    explicit MemoryIndex(MemoryLimits limits);

    // Admission of one entry against the limits and the entries held; changes nothing.
    [[nodiscard]] DbResult<void> validate_entry(const MemoryEntry& entry) const;
    // The same with the entry's external key already made (external_key(entry)). Its two
    // halves: what the entry's own fields decide, checked first, and what depends on the
    // entries held (spaces, external ids, budgets).
    [[nodiscard]] DbResult<void> validate_entry(const MemoryEntry& entry, const std::optional<ExternalKey>& key) const;
    [[nodiscard]] DbResult<void> validate_entry_fields(const MemoryEntry& entry) const;
    [[nodiscard]] DbResult<void> validate_entry_in_index(const MemoryEntry& entry,
                                                         const std::optional<ExternalKey>& key) const;
    // validate_entry_in_index is these in this order, with the external id's check between
    // them (its failure: duplicate_external_id_error).
    [[nodiscard]] DbResult<void> validate_entry_space(const MemoryEntry& entry) const;
    [[nodiscard]] DbResult<void> validate_entry_budgets(const MemoryEntry& entry) const;
    [[nodiscard]] static DbError duplicate_external_id_error();
    // Completes (content hash, revision 1, updated_at = timestamp), validates and inserts
    // one entry, replacing one of the same id. On failure the index is unchanged. Without
    // `index_text` the caller puts the content into text_index itself (the load, from the
    // stored tokenisation).
    [[nodiscard]] DbResult<void> add_entry(MemoryEntry entry, bool index_text = true);
    // add_entry for the load, in two steps so the first may run on any thread: completes
    // and checks the entry as add_entry does as far as its own fields go (refusing ids 0 and
    // 2^64-1 first) and makes its key record (its texts from `arena`); changes nothing.
    [[nodiscard]] DbResult<KeyRecord> prepare_loaded_entry(
        MemoryEntry& entry, MemoryArenaPtr arena = std::pmr::get_default_resource()) const;
    // Then, rows in ascending id and each id once, the checks against the entries held and
    // the insert. The entry is not made pending (the load works out what is) and its keys
    // go to `keys` for index_loaded_keys, which fills key_index for every entry at once. An
    // id already held goes through add_entry. The external id's key is made from `arena`.
    [[nodiscard]] DbResult<void> add_prepared_entry(MemoryEntry entry, KeyRecord record, bool index_text,
                                                    LoadedKeys& keys,
                                                    MemoryArenaPtr arena = std::pmr::get_default_resource());
    // key_index from the keys gathered, after the rows went in through add_prepared_entry,
    // made from `arena`. Writes only key_index; `keys` is left empty.
    void index_loaded_keys(LoadedKeys& keys, MemoryArenaPtr arena = std::pmr::get_default_resource());
    // Moves `id` out of the key indexes it is in and, with an entry, into that entry's.
    void update_key_indexes(uint64_t id, const MemoryEntry* entry);
    // Removes the entries and cuts the requested ids out of every remaining entry's
    // associations.
    [[nodiscard]] RemovedEntries remove_entries(std::span<const uint64_t> ids);
    // Rebuilds the bookkeeping from `entries` when the record and entry counts differ;
    // every entry is then pending. On failure the bookkeeping is as before the call.
    [[nodiscard]] DbResult<void> sync_key_indexes();
    // Stores one document as a new entry, or (with `upsert`) over the entry that has its
    // external id; returns the entry id.
    [[nodiscard]] DbResult<uint64_t> upsert(const MemoryDocument& doc, bool upsert, uint64_t now);
    // Places the pending vectors (ascending id), drops empty spaces and rebuilds spaces
    // with too many tombstones.
    [[nodiscard]] DbResult<void> refresh_spaces();

    // The ranked hybrid search (memory_search.h); records an access on every hit.
    [[nodiscard]] DbResult<MemorySearchResult> search(const MemorySearchRequest& request, uint64_t now);
    // The vector candidates of a validated request in its space; changes nothing.
    [[nodiscard]] DbResult<VectorCandidates> vector_channel(const MemorySearchRequest& request,
                                                            const MemoryIdSet* filter, uint64_t now) const;
    // Every entry ranked by one weighted sum; records an access on every hit. Cannot fail.
    [[nodiscard]] std::vector<MemoryHit> recall(const std::optional<std::string>& query_text,
                                                const std::optional<std::vector<float>>& query_embedding,
                                                uint64_t limit, const RecallOptions& options, uint64_t now);

    // Fills this index, which must be fresh, from the rows of "__sys_memory", then its
    // vector spaces from the index cache where the cache holds. A row that cannot be read
    // (it does not decode, names another id, is refused, or its content no longer matches
    // its content_hash) is left out and counted in `unreadable`, its row kept as it is; only
    // a B-tree walk that cannot go on fails the load. The cache never fails it.
    [[nodiscard]] DbResult<void> load(const Catalog& catalog, Pager& pager);
    // Brings the spaces up to date and writes the index cache and the text cache
    // (memory_text_cache.h) unless they are current. The caller holds the pager, engine
    // state and memory index exclusively and has a transaction open.
    [[nodiscard]] DbResult<void> save(Catalog& catalog, Pager& pager);
    // The restore half of the load from a cache's bytes (after the rows are in): spaces
    // whose documents still match their entries come back, everything else stays pending.
    void restore_cache(std::span<const uint8_t> bytes);

    // Where the load put the entries' texts and vectors and their key records; declared
    // first, so it goes last.
    MemoryArenas arenas;
    MemoryLimits limits;
    MemoryMap<uint64_t, MemoryEntry> entries;
    Bm25Index text_index;
    MemoryMap<uint64_t, uint64_t> key_records;  // entry id -> the resident estimate counted for it
    MemoryMap<ExternalKey, uint64_t, MemoryKeyHash> external_ids;
    MemoryMap<MemoryKey, MemoryIdSet, MemoryKeyHash> key_index;
    std::unordered_map<SpaceKey, uint64_t, MemoryKeyHash> space_registry;
    MemoryIdSet pending;
    std::unordered_map<SpaceKey, VectorSpace, MemoryKeyHash> spaces;
    MemoryMap<uint64_t, std::pair<SpaceKey, uint64_t>> placements;  // entry -> (space, node)
    uint64_t resident_bytes = 0;
    bool cache_current = false;
    uint64_t next_id = 1;  // above every entry id and every unreadable row's key
    UnreadableRows unreadable;
    RecallBuffers recall_buffers;
};

// Lower-case hexadecimal SHA-256 of the content's bytes.
[[nodiscard]] std::string compute_content_hash(std::string_view content);
[[nodiscard]] std::optional<ExternalKey> external_key(const MemoryEntry& entry,
                                                      MemoryArenaPtr arena = std::pmr::get_default_resource());
// FNV-1a 64 over id, revision, embedding model and vector: the fingerprint the first
// index cache record ("PMIDX001") keeps per placed entry.
[[nodiscard]] uint64_t memory_record_hash(const MemoryEntry& entry);
// The fingerprint of the second record ("PMIDX002"): the same fields, eight bytes a step in
// four chains, so that a 128-d vector takes some 20 dependent multiplies instead of 512.
// Every step is a bijection of the state, so a change of any one word changes it.
[[nodiscard]] uint64_t memory_record_wide_hash(const MemoryEntry& entry);
enum class MemoryFingerprint : uint8_t { Fnv1a, Wide };
// The fingerprint of each entry (out[i] of entries[i]; out as long as entries), several
// side by side.
void memory_record_hashes(std::span<const MemoryEntry* const> entries, std::span<uint64_t> out,
                          MemoryFingerprint kind = MemoryFingerprint::Fnv1a);
[[nodiscard]] uint64_t memory_record_hash(const MemoryEntry& entry, MemoryFingerprint kind);
// 6 x content bytes + 16 x vector components + 4 x identifier and tag bytes + 2048,
// saturating.
[[nodiscard]] uint64_t resident_estimate(const MemoryEntry& entry);
// The vector a space stores for an entry: L2-normalised in double precision; all zeros
// when the squares sum to 0.
[[nodiscard]] std::vector<float> normalize_for_space(std::span<const float> vector);
// The same, written to `out` (vector.size() components).
void normalize_into(std::span<const float> vector, float* out);
// The key-index keys of an entry: namespace lower-cased, session, lower-cased tags,
// sorted and without duplicates.
[[nodiscard]] std::pmr::vector<MemoryKey> entry_index_keys(const MemoryEntry& entry,
                                                          MemoryArenaPtr arena = std::pmr::get_default_resource());
[[nodiscard]] std::optional<SpaceKey> entry_space(const MemoryEntry& entry,
                                                  MemoryArenaPtr arena = std::pmr::get_default_resource());

}  // namespace pelmora
