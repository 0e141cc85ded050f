// HnswIndex: an in-memory hierarchical navigable small-world graph over f32 vectors,
// keyed by caller-chosen u64 ids.
//
// The index has no lock of its own: its owner keeps it behind a readers-writer lock.
// `search`, `search_layer` and `select_neighbors` only read it and may run side by side;
// everything else needs the exclusive lock (every insert advances the level generator).
//
// Layout: nodes live in dense slots (ids, one contiguous vector buffer, per-slot layers
// of neighbour slots) with an id-to-slot map. Neighbour lists always name present nodes:
// removal unlinks a node everywhere, and a restored snapshot drops ids naming no node.
// Removal moves the last slot into the freed one, so slot numbers are not stable.
//
// Deletion comes in two forms: `hnsw_remove_node` unlinks at once; ids the owner puts in
// `tombstones()` are skipped by searches, keep serving as waypoints and are dropped by
// `rebuild`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pelmora/catalog/vector_snapshot.h"
#include "pelmora/error/db_error.h"
#include "platform/aligned_memory.h"

namespace pelmora {

using HnswIdSet = std::unordered_set<uint64_t>;

// Highest layer a node may be drawn on (or restored with).
inline constexpr uint64_t kHnswLevelCap = 16;

// A node store its owner read from a stored form of its own (the memory index cache), for
// HnswIndex::from_columns: node i has the id ids[i], the top layer top_layers[i], the
// vector vectors[i·d, (i+1)·d) for the index's dimension d, the SQ8 form quantized[i] and
// list_counts[i] neighbour lists, node after node in neighbour_lists: each list's ids as
// little-endian u64 bytes, a view of the owner's stored form (kept until the index is
// made), so the ids are read once, as they become slots, and never copied whole. The
// vectors grow in large blocks (huge pages where the kernel grants them).
struct HnswNodeColumns {
    std::vector<uint64_t> ids;
    std::vector<uint64_t> top_layers;
    std::vector<float, platform::LargeBlockAllocator<float>> vectors;
    std::vector<std::optional<QuantizedVector8>> quantized;
    std::vector<uint32_t> list_counts;
    std::vector<std::string_view> neighbour_lists;
};

class HnswIndex {
public:
    using Hit = std::pair<uint64_t, float>;  // (id, distance)
    struct Pending {
        uint64_t id;
        std::span<const float> vector;
    };

    // Default configuration, level generator seeded from the clock.
    HnswIndex(uint64_t dimension, DistanceMetric metric);
    // Keeps `config` as given (reported in snapshots) and derives the effective values.
    [[nodiscard]] static HnswIndex with_config(uint64_t dimension, DistanceMetric metric, HnswConfig config,
                                               uint64_t seed);
    // Checks lengths against `dimensions`, drops neighbour ids naming no node, refuses
    // levels above the cap; an index that names no usable entry point gets one.
    [[nodiscard]] static DbResult<HnswIndex> from_snapshot(HnswSnapshot snapshot);
    // The compact stored form (vector_snapshot_binary.h) read straight into the node store,
    // taking and refusing what from_snapshot does; `record` gets the record's other fields.
    // A record of the second version (its vectors left to the table's rows) gives an index
    // awaiting its vectors: fill_vector for each row, then fill_columns(record.snapshot,
    // nothing) before any other use.
    [[nodiscard]] static DbResult<HnswIndex> from_compact(std::string_view payload, VectorSnapshotRecord& record);
    // An awaiting index's node `id` takes its vector: the slot written, or none when no node
    // has the id or the length is not the index's.
    [[nodiscard]] std::optional<uint32_t> fill_vector(uint64_t id, std::span<const float> v);
    // `head` gives every field but the nodes (its node list is not read). Refuses what
    // from_snapshot refuses, columns that do not fit together, and an id given twice.
    [[nodiscard]] static DbResult<HnswIndex> from_columns(const HnswSnapshot& head, HnswNodeColumns nodes);
    // from_columns in two steps, for an owner that knows the vectors only later: every column
    // but the vectors' contents now (nodes.vectors, zeroed and sized as from_columns wants
    // it, is kept), then fill_columns, which has `fill(slot, out)` write each slot's vector
    // over its zeros (or leave them) and takes the tombstones and entry point of `head`.
    // The two refuse together what from_columns refuses; after a refusal the index is not
    // to be used.
    [[nodiscard]] static DbResult<HnswIndex> from_columns_awaiting_vectors(const HnswSnapshot& head,
                                                                           HnswNodeColumns nodes);
    [[nodiscard]] DbResult<void> fill_columns(const HnswSnapshot& head,
                                              const std::function<void(uint32_t slot, float* out)>& fill);

    // Adds or replaces one node. Fails (changing nothing) on a wrong length or a
    // non-finite component.
    [[nodiscard]] DbResult<void> insert(uint64_t id, std::span<const float> vector);
    // Up to k live nodes in ascending distance under `metric`; with `allowed`, only those ids.
    [[nodiscard]] DbResult<std::vector<Hit>> search(std::span<const float> query, uint64_t k, DistanceMetric metric,
                                                    const HnswIdSet* allowed = nullptr) const;
    // Where the first-improvement descent from the entry point ends on layer 1 (a layer-0
    // search starts there); none without an entry point.
    [[nodiscard]] std::optional<uint64_t> descend(std::span<const float> query, DistanceMetric metric) const;
    // Beam search of one layer from the given entry ids, ascending distance.
    [[nodiscard]] std::vector<Hit> search_layer(std::span<const float> query, std::span<const uint64_t> entries,
                                                uint64_t ef, uint64_t layer, DistanceMetric metric) const;
    // The neighbour-selection heuristic over candidates in ascending distance to a base.
    [[nodiscard]] std::vector<uint64_t> select_neighbors(std::span<const Hit> candidates, uint64_t limit,
                                                         std::optional<Pending> pending) const;
    // The exact scan over a caller's candidate ids (tombstoned, rejected and absent ids
    // skipped), unsorted: (id, distance from the query under `metric`).
    template <typename Pred>
    [[nodiscard]] std::vector<Hit> scan_candidates(std::span<const float> query, const HnswIdSet& candidates,
                                                   Pred&& accept, DistanceMetric metric) const {
        std::vector<Hit> out;
        for (uint64_t id : candidates) {
            if (tombstones_.contains(id) || !accept(id)) continue;
            const auto slot = slot_of(id);
            if (!slot) continue;
            out.emplace_back(id, query_distance(query, *slot, metric));
        }
        return out;
    }
    // Rebuilds from the live nodes in ascending id order; returns the tombstones dropped.
    // On failure the index is unchanged.
    [[nodiscard]] DbResult<uint64_t> rebuild();
    [[nodiscard]] HnswSnapshot snapshot() const;
    // The compact stored form of {table_name, snapshot(), fingerprint} in its second
    // version (the vectors are the table rows'), byte for byte, written from the node store.
    [[nodiscard]] DbResult<CompactRecordBytes> compact(const std::string& table_name, uint32_t fingerprint) const;

    friend bool hnsw_remove_node(HnswIndex& index, uint64_t id);

    // The node store read in place, slot by slot (0 to size() - 1, the order of snapshot()'s
    // nodes), for an owner that writes a stored form of its own; neighbours are slots.
    [[nodiscard]] uint64_t slot_id(uint32_t slot) const { return ids_[slot]; }
    [[nodiscard]] uint64_t slot_top_layer(uint32_t slot) const { return top_layer_[slot]; }
    [[nodiscard]] size_t slot_lists(uint32_t slot) const { return links_[slot].size(); }
    [[nodiscard]] std::span<const uint32_t> slot_list(uint32_t slot, size_t layer) const { return links_[slot][layer]; }
    [[nodiscard]] std::span<const float> slot_vector(uint32_t slot) const { return vec(slot); }
    [[nodiscard]] const std::optional<QuantizedVector8>& slot_quantized(uint32_t slot) const {
        return quantized_[slot];
    }

    [[nodiscard]] const HnswConfig& config() const { return config_; }
    [[nodiscard]] uint64_t dimension() const { return dimension_; }
    [[nodiscard]] DistanceMetric metric() const { return metric_; }
    [[nodiscard]] std::optional<uint64_t> entry_point() const { return entry_point_; }
    [[nodiscard]] uint64_t max_level() const { return max_level_; }
    [[nodiscard]] uint64_t size() const { return ids_.size(); }
    [[nodiscard]] bool empty() const { return ids_.empty(); }
    [[nodiscard]] bool contains(uint64_t id) const { return slot_of(id).has_value(); }
    [[nodiscard]] std::optional<HnswNode> node(uint64_t id) const;
    [[nodiscard]] const HnswIdSet& tombstones() const { return tombstones_; }
    // The owner adds or removes tombstones directly.
    [[nodiscard]] HnswIdSet& tombstones() { return tombstones_; }
    [[nodiscard]] uint64_t rng_state() const { return rng_state_; }
    // The effective values the algorithms use.
    [[nodiscard]] uint64_t effective_m() const { return m_; }
    [[nodiscard]] uint64_t effective_m0() const { return m0_; }
    [[nodiscard]] uint64_t effective_ef_construction() const { return ef_construction_; }
    [[nodiscard]] uint64_t effective_ef_search() const { return ef_search_; }

private:
    struct Cand {
        int32_t key;  // distance in IEEE 754 total order
        uint32_t slot;
        float dist;
    };

    // What an entry of a neighbour list is known by: its pair distance to the list's owner,
    // and how the selection walk that left the list treated it: kept (kKept), set aside
    // because the kept entry `cover` is closer to it than the owner is, or not walked. No
    // slot is kKept; one numbered kUnwalked only costs its list a whole walk.
    struct LinkFact {
        float dist;
        uint32_t cover;
    };
    static constexpr uint32_t kKept = UINT32_MAX;
    static constexpr uint32_t kUnwalked = UINT32_MAX - 1;

    // Distances from the vector being inserted to the nodes its searches measured (pair
    // distances, so a prune may take them as they are).
    struct Measured;

    // One node's lists by layer, 0 up to its top layer (always at least layer 0). Layer 0,
    // the one every search walks, is held in place, so a search reaches it from the slot
    // with one dependent load fewer.
    template <typename T>
    class LayerLists {
    public:
        LayerLists() = default;
        explicit LayerLists(size_t layers) { resize(layers); }
        [[nodiscard]] size_t size() const { return 1 + above_.size(); }
        void resize(size_t layers) { above_.resize(layers > 1 ? layers - 1 : 0); }
        [[nodiscard]] std::vector<T>& operator[](size_t layer) { return layer == 0 ? zero_ : above_[layer - 1]; }
        [[nodiscard]] const std::vector<T>& operator[](size_t layer) const {
            return layer == 0 ? zero_ : above_[layer - 1];
        }

    private:
        std::vector<T> zero_;
        std::vector<std::vector<T>> above_;
    };

    // A vector with its squared norm (as squared_norm sums it), so that a cosine distance
    // sums only the dot product and still gives cosine_distance's bits.
    struct NormedVector {
        std::span<const float> v;
        float sq_norm = 0;
    };

    HnswIndex() = default;
    // A restored index's configuration and effective values, before its nodes.
    [[nodiscard]] static DbResult<HnswIndex> restored_header(const HnswSnapshot& snapshot);
    // Why a restored node is refused (its first failing check).
    [[nodiscard]] static DbError node_refused(uint64_t id, uint64_t dimensions, size_t length, bool finite,
                                              uint64_t top_layer, size_t lists);
    // Tombstones and the entry point of a restored index, once its nodes are in.
    void finish_restore(const HnswSnapshot& snapshot);
    // from_columns but, without `with_vectors`, the vectors' checks and what is made of them.
    [[nodiscard]] static DbResult<HnswIndex> columns_index(const HnswSnapshot& head, HnswNodeColumns nodes,
                                                           bool with_vectors);
    // The squared norms, tombstones and entry point of an index made by columns_index.
    void finish_columns(const HnswSnapshot& head);
    // Every slot's lists, top_layer_ + 1 lists a slot in slot order, list j's ids given by
    // `list_ids(j)` as little-endian u64 bytes (a std::string_view); ids naming no node are
    // dropped. Defined beside its two callers.
    template <typename ListIds>
    void link_from_lists(ListIds&& list_ids);

    [[nodiscard]] std::optional<uint32_t> slot_of(uint64_t id) const;
    [[nodiscard]] std::span<const float> vec(uint32_t slot) const {
        return {vectors_.data() + static_cast<size_t>(slot) * dimension_, dimension_};
    }
    [[nodiscard]] NormedVector normed(uint32_t slot) const { return {vec(slot), sq_norms_[slot]}; }
    [[nodiscard]] static NormedVector normed(std::span<const float> v);
    [[nodiscard]] float query_distance(std::span<const float> query, uint32_t slot, DistanceMetric metric) const;
    [[nodiscard]] float query_distance(const NormedVector& query, uint32_t slot, DistanceMetric metric) const;
    // out[i] = query_distance(query, slots[i], metric), four dot products at a time.
    void query_distances(const NormedVector& query, std::span<const uint32_t> slots, DistanceMetric metric,
                         float* out) const;
    // Between two full vectors under the index's metric (the plain rules).
    [[nodiscard]] float pair_distance(const NormedVector& a, const NormedVector& b) const;
    uint64_t draw_level();
    uint32_t greedy_descent(std::span<const float> query, uint32_t start, uint64_t from_layer, uint64_t to_layer,
                            DistanceMetric metric) const;
    uint32_t greedy_descent(const NormedVector& query, uint32_t start, uint64_t from_layer, uint64_t to_layer,
                            DistanceMetric metric) const;
    // With `measured`, every distance taken is also noted there.
    void search_layer_slots(const NormedVector& query, std::span<const uint32_t> entries, uint64_t ef,
                            uint64_t layer, DistanceMetric metric, std::vector<Cand>& out,
                            Measured* measured = nullptr) const;
    // Candidates in ascending distance to a base; `vector_of` gives a candidate's
    // NormedVector. With `covers`, out[i]'s LinkFact::cover (kUnwalked throughout when
    // there was no walk).
    template <typename VectorOf>
    void select_slots(std::span<const Cand> candidates, uint64_t limit, VectorOf&& vector_of,
                      std::vector<Cand>& out, std::vector<uint32_t>* covers = nullptr) const;
    // The walk itself, without the short cut for few candidates.
    template <typename VectorOf>
    void select_walk(std::span<const Cand> candidates, uint64_t limit, VectorOf&& vector_of,
                     std::vector<Cand>& out, std::vector<uint32_t>* covers = nullptr) const;
    // One of the nodes `others` that is nearer to candidate c than the walk's base is, as
    // the walk decides it, or kKept when none is; `measured` holds distances from `added`.
    [[nodiscard]] uint32_t cover_among(const Cand& c, std::span<const uint32_t> others, uint32_t added,
                                       const Measured* measured) const;
    void prune_into(uint32_t s, uint64_t layer, uint32_t added, float added_dist, uint64_t limit,
                    const Measured* measured);
    void rewalk(uint32_t s, uint64_t layer, uint32_t added, uint64_t limit, const Measured* measured);
    uint32_t append_node(uint64_t id, std::span<const float> vector, uint64_t top_layer);
    void exact_scan(std::span<const float> query, uint64_t k, DistanceMetric metric, const HnswIdSet* only,
                    std::vector<Hit>& out) const;
    void choose_entry_point();

    HnswConfig config_;
    uint64_t dimension_ = 0;
    DistanceMetric metric_ = DistanceMetric::Cosine;
    std::optional<uint64_t> entry_point_;
    uint64_t max_level_ = 0;
    HnswIdSet tombstones_;
    uint64_t m_ = 16, m0_ = 32, ef_construction_ = 64, ef_search_ = 32;
    double level_factor_ = 0;
    uint64_t rng_state_ = 0;

    // Node store, one entry per slot.
    std::vector<uint64_t> ids_;
    // Tens of megabytes for a large table, sized at restore or grown by inserts: large
    // blocks, so the first touch of each costs few page faults.
    std::vector<float, platform::LargeBlockAllocator<float>> vectors_;
    std::vector<float> sq_norms_;  // squared_norm of each slot's vector
    std::vector<std::optional<QuantizedVector8>> quantized_;
    size_t quantized_count_ = 0;  // slots with an SQ8 form; 0 spares the per-distance look
    std::vector<uint64_t> top_layer_;
    std::vector<LayerLists<uint32_t>> links_;  // [slot][layer] -> neighbour slots
    // [slot][layer] -> each neighbour's LinkFact, in list order; an empty list where the
    // distances are not known (restored, or measured on SQ8 forms).
    std::vector<LayerLists<LinkFact>> link_facts_;
    std::unordered_map<uint64_t, uint32_t> slot_by_id_;
};

// Hard removal: unlinks the node everywhere and clears its tombstone. False when absent.
bool hnsw_remove_node(HnswIndex& index, uint64_t id);

}  // namespace pelmora
