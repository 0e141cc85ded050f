// The node store's whole-index operations: hard removal, rebuild, snapshots and restore.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "pelmora/catalog/vector_snapshot_binary.h"

#include "pelmora/vector/distance.h"
#include "pelmora/vector/hnsw_index.h"

namespace pelmora {

namespace {
// Replaces a generator state of zero in rebuild(), and is the starting state of each index made by
// restored_header(). A snapshot carries no generator state, so restoring the same one twice starts
// both indexes from the same state.
constexpr uint64_t kZeroSeed = 0xDEADBEEFCAFEBABEull;

// NaN and both infinities fail. An empty vector passes, so a length check has to come from the
// caller.
bool all_finite(std::span<const float> v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}
}  // namespace

// Copies one node out in a form that outlives changes to the store. Neighbours are given as ids
// because slots are internal and can be renumbered by hnsw_remove_node. An unknown id gives
// nullopt.
std::optional<HnswNode> HnswIndex::node(uint64_t id) const {
    const auto s = slot_of(id);
    if (!s) return std::nullopt;
    HnswNode n;
    n.id = id;
    const auto v = vec(*s);
    n.vector.assign(v.begin(), v.end());
    n.top_layer = top_layer_[*s];
    n.quantized = quantized_[*s];
    // Layer l of the result is layer l of the store, with empty layers kept, so the count stays at
    // top_layer + 1 as the restore paths require.
    for (size_t l = 0; l < links_[*s].size(); ++l) {
        const auto& list = links_[*s][l];
        auto& out = n.layer_neighbors.emplace_back();
        out.reserve(list.size());
        for (uint32_t x : list) out.push_back(ids_[x]);
    }
    return n;
}

// The highest-level node, preferring live ones; slot order breaks ties.
void HnswIndex::choose_entry_point() {
    std::optional<uint32_t> best;
    bool best_live = false;
    for (uint32_t s = 0; s < ids_.size(); ++s) {
        const bool live = !tombstones_.contains(ids_[s]);
        // A tombstoned node can never replace a live one, whatever its level. With levels 2
        // (tombstoned), 0 and 1 (both live), slot 0 is taken first, slot 1 replaces it for being
        // live, and slot 2 then wins on level. If every node is tombstoned, the highest of them is
        // still chosen, so a non-empty index gets an entry point.
        if (!best || (live && !best_live) || (live == best_live && top_layer_[s] > top_layer_[*best])) {
            best = s;
            best_live = live;
        }
    }
    if (!best) {
        entry_point_.reset();
        return;
    }
    entry_point_ = ids_[*best];
    // The level is set together with the entry point, so that it matches the node named there.
    max_level_ = top_layer_[*best];
}

// Removes a node by moving the last slot into its place, which keeps the slots dense without
// shifting the whole store. With slots 0 to 4 and slot 1 removed, slot 4 becomes slot 1 and each
// link to 4 is rewritten to 1. Every neighbour list is visited, so the cost grows with the total
// number of links. Returns false, with nothing changed, for an unknown id.
bool hnsw_remove_node(HnswIndex& ix, uint64_t id) {
    const auto found = ix.slot_of(id);
    if (!found) return false;
    const uint32_t gone = *found;
    const auto last = static_cast<uint32_t>(ix.ids_.size() - 1);
    // The id may be inserted again later, and a mark left behind would make the new node count as
    // deleted.
    ix.tombstones_.erase(id);
    // Must come before the last slot's entry overwrites this one, while it still belongs to the
    // removed node.
    if (ix.quantized_[gone]) --ix.quantized_count_;
    // Unlink `gone` everywhere (keeping the others' order) and renumber the last slot,
    // which moves into the freed one.
    for (uint32_t s = 0; s <= last; ++s) {
        // The removed node's own lists are about to be overwritten or popped. The last slot's
        // lists are not skipped: they are renumbered here, before they move.
        if (s == gone) continue;
        for (size_t l = 0; l < ix.links_[s].size(); ++l) {
            auto& list = ix.links_[s][l];
            auto& facts = ix.link_facts_[s][l];
            // Facts are parallel to the list only when the sizes agree. Otherwise they are not
            // carried along, and are emptied below rather than left describing the wrong entries.
            const bool paired = facts.size() == list.size();
            size_t kept = 0;
            for (size_t r = 0; r < list.size(); ++r) {
                // This test comes before the renumbering, so when the removed node is itself the
                // last slot its links are dropped and nothing is renamed.
                if (list[r] == gone) continue;
                // Compacts in place: kept never runs ahead of r, so no unread entry is
                // overwritten. Removing slot 1 when the last is 4 turns the list 3, 1, 4 into 3,
                // 1, where the final 1 is the moved node.
                list[kept] = list[r] == last ? gone : list[r];
                if (paired) {
                    facts[kept] = facts[r];
                    // A cover is a slot number as well, so it has to follow the moved node just
                    // like the link.
                    if (facts[kept].cover == last) facts[kept].cover = gone;
                }
                ++kept;
            }
            // A list that lost an entry is no longer what a walk left.
            if (paired && kept != list.size())
                for (auto& f : facts) f.cover = HnswIndex::kUnwalked;
            list.resize(kept);
            facts.resize(paired ? kept : 0);
        }
    }
    const size_t d = ix.dimension_;
    // Each per-slot array must be moved here and shortened below. One left out would pair the
    // moved node with another node's data.
    if (last != gone) {
        ix.ids_[gone] = ix.ids_[last];
        std::copy_n(ix.vectors_.begin() + static_cast<std::ptrdiff_t>(last * d), d,
                    ix.vectors_.begin() + static_cast<std::ptrdiff_t>(gone * d));
        ix.sq_norms_[gone] = ix.sq_norms_[last];
        ix.quantized_[gone] = std::move(ix.quantized_[last]);
        ix.top_layer_[gone] = ix.top_layer_[last];
        ix.links_[gone] = std::move(ix.links_[last]);
        ix.link_facts_[gone] = std::move(ix.link_facts_[last]);
        // Relies on ids_ having been overwritten above: the id looked up is now the moved node's,
        // not the removed one's.
        ix.slot_by_id_[ix.ids_[gone]] = gone;
    }
    ix.ids_.pop_back();
    ix.vectors_.resize(ix.ids_.size() * d);
    ix.sq_norms_.pop_back();
    ix.quantized_.pop_back();
    ix.top_layer_.pop_back();
    ix.links_.pop_back();
    ix.link_facts_.pop_back();
    ix.slot_by_id_.erase(id);

    if (ix.ids_.empty()) {
        // The entry point is held as an id, so moving its node to another slot does not disturb
        // it. It needs attention only when that very node is removed.
        if (ix.entry_point_ == id) {
            ix.entry_point_.reset();
            ix.max_level_ = 0;
        }
        return true;
    }
    if (ix.entry_point_ == id) {
        std::optional<uint32_t> best;
        for (uint32_t s = 0; s < ix.ids_.size(); ++s) {
            // The strict comparison keeps the lowest slot among equal levels. If the entry at
            // level 3 is removed and levels 1, 2 and 2 remain, the first node at level 2 takes
            // over and max_level_ becomes 2.
            if (!best || ix.top_layer_[s] > ix.top_layer_[*best]) best = s;
        }
        ix.entry_point_ = ix.ids_[*best];
        ix.max_level_ = ix.top_layer_[*best];
    }
    return true;
}

// Builds a second index from the live nodes and swaps it in only when every insert has succeeded,
// so a failure leaves this index as it was. Returns how many tombstones were dropped.
DbResult<uint64_t> HnswIndex::rebuild() {
    HnswConfig cfg{m_, m0_, ef_construction_, ef_search_, config_.quantize_sq8};
    // The current generator state is passed on, so the new index continues from it instead of
    // starting over.
    HnswIndex fresh = with_config(dimension_, metric_, cfg, rng_state_ == 0 ? kZeroSeed : rng_state_);
    std::vector<std::pair<uint64_t, uint32_t>> live;
    live.reserve(ids_.size());
    for (uint32_t s = 0; s < ids_.size(); ++s) {
        if (!tombstones_.contains(ids_[s])) live.emplace_back(ids_[s], s);
    }
    // Inserting by ascending id makes the order independent of the slots that earlier removals
    // happened to leave the nodes in.
    std::sort(live.begin(), live.end());
    for (const auto& [id, s] : live) {
        if (auto r = fresh.insert(id, vec(s)); !r) return std::unexpected(r.error());
    }
    // Read before the assignment replaces the tombstone set.
    const uint64_t dropped = tombstones_.size();
    *this = std::move(fresh);
    return dropped;
}

// Nodes are written in slot order, so from_snapshot gives them the same slots again. Tombstoned
// nodes are included along with their marks, since other nodes may still link through them.
HnswSnapshot HnswIndex::snapshot() const {
    HnswSnapshot s;
    s.dimensions = dimension_;
    s.metric = metric_;
    s.config = config_;
    s.entry_point = entry_point_;
    s.max_level = max_level_;
    s.nodes.reserve(ids_.size());
    // The optional can be dereferenced unchecked because each id in ids_ has a slot.
    for (uint64_t id : ids_) s.nodes.push_back(*node(id));
    s.tombstones.assign(tombstones_.begin(), tombstones_.end());
    return s;
}

// Writes the same head fields as snapshot(), but streams the nodes from the store, so no second
// copy of the whole graph is held. Two passes are made: one adds up the size for the writer, the
// other writes. The first failure from the writer ends the work.
DbResult<CompactRecordBytes> HnswIndex::compact(const std::string& table_name, uint32_t fingerprint) const {
    VectorSnapshotRecord head;
    head.table_name = table_name;
    head.table_fingerprint = fingerprint;
    HnswSnapshot& s = head.snapshot;
    s.dimensions = dimension_;
    s.metric = metric_;
    s.config = config_;
    s.entry_point = entry_point_;
    s.max_level = max_level_;
    s.tombstones.assign(tombstones_.begin(), tombstones_.end());
    size_t bytes = CompactSnapshotWriter::head_bytes(head);
    for (uint32_t slot = 0; slot < ids_.size(); ++slot) {
        size_t neighbours = 0;
        for (size_t l = 0; l < links_[slot].size(); ++l) neighbours += links_[slot][l].size();
        // The vector length is given as 0 because this form leaves the vectors out. The quantized
        // part is still counted.
        bytes += CompactSnapshotWriter::node_bytes(links_[slot].size(), neighbours, 0, quantized_[slot]);
    }
    // The vectors are the rows': a second copy in the file would only be read back at open.
    auto w = CompactSnapshotWriter::start(head, ids_.size(), bytes, true);
    if (!w) return std::unexpected(w.error());
    // One buffer serves all layers, so its memory is reused from list to list.
    std::vector<uint64_t> ids;
    for (uint32_t slot = 0; slot < ids_.size(); ++slot) {
        if (auto r = w->node_head(ids_[slot], top_layer_[slot], links_[slot].size()); !r)
            return std::unexpected(r.error());
        for (size_t l = 0; l < links_[slot].size(); ++l) {
            ids.clear();
            // Slots mean nothing outside this index, so links are stored as ids and turned back
            // into slots by link_from_lists.
            for (uint32_t x : links_[slot][l]) ids.push_back(ids_[x]);
            if (auto r = w->layer(ids); !r) return std::unexpected(r.error());
        }
        if (auto r = w->vector(vec(slot), quantized_[slot]); !r) return std::unexpected(r.error());
    }
    return std::move(*w).finish();
}

// Makes an empty index with the settings of a snapshot, shared by all the restore paths. Entry
// point and tombstones are left to finish_restore, which can check them only once the nodes are in
// place.
DbResult<HnswIndex> HnswIndex::restored_header(const HnswSnapshot& snap) {
    if (snap.max_level > kHnswLevelCap) {
        return std::unexpected(DbError::corrupted("HNSW snapshot max_level " + std::to_string(snap.max_level) +
                                                  " exceeds the level cap " + std::to_string(kHnswLevelCap)));
    }
    HnswIndex ix;
    // Keeps the configuration as given, while the working values below are raised to at least 2. A
    // later snapshot therefore writes back what was read.
    ix.config_ = snap.config;
    ix.dimension_ = snap.dimensions;
    ix.metric_ = snap.metric;
    ix.max_level_ = snap.max_level;
    // With m at 1 the level factor would divide by log(1), which is zero. Values of 0 and 1 become
    // 2, giving a factor of about 1.443, while 16 stays and gives about 0.361.
    ix.m_ = snap.config.m < 3 ? 2 : snap.config.m;
    ix.m0_ = snap.config.m0 < 3 ? 2 : snap.config.m0;
    ix.ef_construction_ = snap.config.ef_construction;
    ix.ef_search_ = snap.config.ef_search;
    ix.level_factor_ = 1.0 / std::log(static_cast<double>(ix.m_));
    ix.rng_state_ = kZeroSeed;
    return ix;
}

// Builds the error for a node that a caller has already found unacceptable. The order decides
// which fault is reported when there are several: length, then finiteness, then level. The last
// return assumes the list count is what was wrong, so it must not be called for a good node.
DbError HnswIndex::node_refused(uint64_t id, uint64_t dimensions, size_t length, bool finite, uint64_t top_layer,
                                size_t lists) {
    if (length != dimensions) return DbError::vector_dimension_mismatch(dimensions, length);
    if (!finite) return DbError::constraint("Vector components must be finite");
    if (top_layer > kHnswLevelCap)
        return DbError::corrupted("HNSW snapshot node " + std::to_string(id) + " top_layer " +
                                  std::to_string(top_layer) + " exceeds the level cap " +
                                  std::to_string(kHnswLevelCap));
    return DbError::corrupted("HNSW snapshot node " + std::to_string(id) + " has " + std::to_string(lists) +
                              " neighbour lists for top_layer " + std::to_string(top_layer));
}

// The last step of each restore, run once ids, links and vectors are in place. Tombstones go in
// before the entry point is settled, because choose_entry_point looks at them to prefer live
// nodes.
void HnswIndex::finish_restore(const HnswSnapshot& snap) {
    // Facts are not part of a snapshot. Each layer gets an empty set, which hnsw_remove_node
    // treats as not paired with its list.
    link_facts_.resize(links_.size());
    for (size_t s = 0; s < links_.size(); ++s) link_facts_[s].resize(links_[s].size());
    tombstones_.insert(snap.tombstones.begin(), snap.tombstones.end());
    entry_point_ = snap.entry_point;
    if (ids_.empty()) {
        entry_point_.reset();
    } else if (!entry_point_ || !contains(*entry_point_)) {
        // Reached when the snapshot names no entry point or one that is not among the nodes. This
        // also replaces the max_level_ taken from the header.
        choose_entry_point();
    }
}

// Works in three passes: check all nodes, give each a slot, then resolve links. Links wait for the
// last pass because a node may name a neighbour that comes after it.
DbResult<HnswIndex> HnswIndex::from_snapshot(HnswSnapshot snap) {
    auto header = restored_header(snap);
    if (!header) return std::unexpected(header.error());
    HnswIndex& ix = *header;

    // A later node with the same id replaces an earlier one.
    std::unordered_map<uint64_t, size_t> last_of;
    for (size_t i = 0; i < snap.nodes.size(); ++i) {
        const HnswNode& n = snap.nodes[i];
        const bool finite = std::all_of(n.vector.begin(), n.vector.end(), [](float x) { return std::isfinite(x); });
        // Nodes that a later duplicate will replace are checked too, so one bad copy refuses the
        // whole snapshot.
        if (n.vector.size() != snap.dimensions || !finite || n.top_layer > kHnswLevelCap ||
            n.layer_neighbors.size() != n.top_layer + 1)
            return std::unexpected(
                node_refused(n.id, snap.dimensions, n.vector.size(), finite, n.top_layer, n.layer_neighbors.size()));
        last_of[n.id] = i;
    }
    // Slots are 32-bit and UINT32_MAX serves as the "no slot" mark in link_from_lists, so no node
    // may get that number.
    if (snap.nodes.size() >= UINT32_MAX) return std::unexpected(DbError::corrupted("HNSW snapshot too large"));
    // Sized once: growing a store of tens of megabytes step by step copies it many times.
    const size_t count = last_of.size();
    ix.ids_.reserve(count);
    ix.vectors_.reserve(count * snap.dimensions);
    ix.sq_norms_.reserve(count);
    ix.quantized_.reserve(count);
    ix.top_layer_.reserve(count);
    ix.links_.reserve(count);
    ix.slot_by_id_.reserve(count);
    for (size_t i = 0; i < snap.nodes.size(); ++i) {
        HnswNode& n = snap.nodes[i];
        // For ids 7, 9, 7 the map holds 2 for id 7, so position 0 is skipped, 9 gets slot 0 and
        // the second 7 gets slot 1.
        if (last_of[n.id] != i) continue;
        const auto slot = static_cast<uint32_t>(ix.ids_.size());
        ix.ids_.push_back(n.id);
        ix.vectors_.insert(ix.vectors_.end(), n.vector.begin(), n.vector.end());
        ix.sq_norms_.push_back(squared_norm(n.vector));
        ix.quantized_count_ += n.quantized ? 1 : 0;
        ix.quantized_.push_back(std::move(n.quantized));
        ix.top_layer_.push_back(n.top_layer);
        ix.links_.emplace_back();
        ix.slot_by_id_[n.id] = slot;
    }
    for (size_t i = 0; i < snap.nodes.size(); ++i) {
        const HnswNode& n = snap.nodes[i];
        if (last_of[n.id] != i) continue;
        auto& layers = ix.links_[ix.slot_by_id_[n.id]];
        layers.resize(n.layer_neighbors.size());
        for (size_t l = 0; l < n.layer_neighbors.size(); ++l) {
            for (uint64_t nb : n.layer_neighbors[l]) {
                if (auto s = ix.slot_of(nb)) layers[l].push_back(*s);  // ids naming no node are dropped
            }
        }
    }
    ix.finish_restore(snap);
    return std::move(ix);
}

// Turns lists of 8-byte ids into slot links. list_ids(j) must return the j-th list counted across
// all nodes in slot order, lowest layer first. ids_, top_layer_ and slot_by_id_ must be filled
// beforehand.
template <typename ListIds>
void HnswIndex::link_from_lists(ListIds&& list_ids) {
    const size_t count = ids_.size();
    // Node ids are mostly handed out by a counter, so a table by id beats the map when the
    // ids are dense enough.
    uint64_t top = 0;
    for (uint64_t id : ids_) top = std::max(top, id);
    std::vector<uint32_t> dense;
    // With 1000 nodes the limit is 5024, so a largest id of 5023 gets a table of 5024 entries,
    // while a largest id of a million goes through the map. This bounds the table's memory by the
    // node count, not by the ids.
    if (top < 4 * static_cast<uint64_t>(count) + 1024) {
        dense.assign(static_cast<size_t>(top) + 1, UINT32_MAX);
        for (uint32_t s = 0; s < count; ++s) dense[ids_[s]] = s;
    }
    links_.resize(count);
    size_t list = 0;
    for (uint32_t s = 0; s < count; ++s) {
        auto& layers = links_[s];
        // A node takes top_layer + 1 lists, so levels of 0 and 2 use list 0 and lists 1 to 3.
        // Callers check the list counts first, or every later node would read the wrong lists.
        layers.resize(top_layer_[s] + 1);
        for (size_t layer = 0; layer < layers.size(); ++layer) {
            auto& l = layers[layer];
            const std::string_view ids = list_ids(list++);
            l.reserve(ids.size() / 8);
            for (size_t at = 0; at + 8 <= ids.size(); at += 8) {
                uint64_t id = 0;
                // Copied bytewise because a view into a payload need not be aligned for a 64-bit
                // read.
                std::memcpy(&id, ids.data() + at, 8);
                // Ids naming no node are dropped.
                if (!dense.empty()) {
                    // A neighbour id can be larger than any node's id, so the bound is tested
                    // before the table is read.
                    if (id < dense.size() && dense[id] != UINT32_MAX) l.push_back(dense[id]);
                } else if (auto t = slot_of(id)) {
                    l.push_back(*t);
                }
            }
        }
    }
}

// Fills the store's arrays while the payload is being read, then moves them into an index with the
// proper settings. The payload must stay alive until the links are resolved, as the lists are
// views into it. For a payload without vectors, the result has no norms, tombstones or entry point
// until fill_columns has run.
DbResult<HnswIndex> HnswIndex::from_compact(std::string_view payload, VectorSnapshotRecord& record) {
    HnswIndex ix;
    const HnswSnapshot& head = record.snapshot;  // every field but the nodes
    size_t d = 0;
    // Every node's lists, one after another, as views of the payload's ids (read once, when
    // they become slots, so they are never copied whole).
    std::vector<std::string_view> lists;
    bool duplicate = false, too_many = false;
    const bool row_vectors = is_row_vectors_snapshot(payload);
    auto read = read_vector_snapshot_binary(
        payload, record,
        [&](uint32_t count) {
            too_many = count >= UINT32_MAX;
            d = head.dimensions;
            // Sized once, in large blocks; a count the payload could not hold was refused.
            if (too_many || d == 0 || count > SIZE_MAX / d) return;
            ix.ids_.reserve(count);
            ix.vectors_.reserve(count * d);
            ix.top_layer_.reserve(count);
            ix.quantized_.reserve(count);
            ix.slot_by_id_.reserve(count);
        },
        [&](const CompactSnapshotNode& n) -> DbResult<void> {
            // Once the outcome is settled, the remaining nodes are passed over and the decision is
            // made after the read.
            if (too_many || duplicate) return {};
            // The second version's vectors come later, from the rows: zeros until then.
            const size_t length = row_vectors ? d : n.vector.size() / sizeof(float);
            const size_t at = ix.vectors_.size();
            if (length == d) {
                ix.vectors_.resize(at + d);
                if (!row_vectors) std::memcpy(ix.vectors_.data() + at, n.vector.data(), n.vector.size());
            }
            const bool finite = length == d && std::all_of(ix.vectors_.begin() + static_cast<std::ptrdiff_t>(at),
                                                           ix.vectors_.end(), [](float x) { return std::isfinite(x); });
            if (length != d || !finite || n.top_layer > kHnswLevelCap || n.layers.size() != n.top_layer + 1)
                return std::unexpected(node_refused(n.id, d, length, finite, n.top_layer, n.layers.size()));
            // A later node with the same id replaces an earlier one: the rare case goes
            // through the snapshot form.
            if (!ix.slot_by_id_.emplace(n.id, static_cast<uint32_t>(ix.ids_.size())).second) {
                duplicate = true;
                return {};
            }
            ix.ids_.push_back(n.id);
            ix.top_layer_.push_back(n.top_layer);
            ix.quantized_count_ += n.quantized ? 1 : 0;
            ix.quantized_.push_back(n.quantized);
            lists.insert(lists.end(), n.layers.begin(), n.layers.end());
            return {};
        });
    if (!read) return std::unexpected(read.error());
    if (too_many) return std::unexpected(DbError::corrupted("HNSW snapshot too large"));
    // A payload without vectors is refused here, since the snapshot form used for other duplicates
    // needs each node's vector.
    if (duplicate && row_vectors) return std::unexpected(DbError::corrupted("HNSW snapshot names a node twice"));
    if (duplicate) {
        auto whole = decode_vector_snapshot_binary(payload);
        if (!whole) return std::unexpected(whole.error());
        record.table_name = whole->table_name;
        record.table_fingerprint = whole->table_fingerprint;
        return from_snapshot(std::move(whole->snapshot));
    }
    auto header = restored_header(head);
    if (!header) return std::unexpected(header.error());
    header->ids_ = std::move(ix.ids_);
    header->vectors_ = std::move(ix.vectors_);
    header->top_layer_ = std::move(ix.top_layer_);
    header->quantized_ = std::move(ix.quantized_);
    header->quantized_count_ = ix.quantized_count_;
    header->slot_by_id_ = std::move(ix.slot_by_id_);
    HnswIndex& out = *header;
    out.link_from_lists([&](size_t j) { return lists[j]; });
    if (row_vectors) return std::move(out);  // fill_columns measures and finishes
    const size_t count = out.ids_.size();
    out.sq_norms_.resize(count);
    for (uint32_t s = 0; s < count; ++s) out.sq_norms_[s] = squared_norm(out.vec(s));
    out.finish_restore(head);
    return std::move(out);
}

// Writes one vector into a restored index and returns its slot. An unknown id or a wrong length
// gives nullopt and writes nothing. Neither finiteness nor the norm is handled here; fill_columns
// does both.
std::optional<uint32_t> HnswIndex::fill_vector(uint64_t id, std::span<const float> v) {
    const auto slot = slot_of(id);
    if (!slot || v.size() != dimension_) return std::nullopt;
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!v.empty()) std::memcpy(vectors_.data() + static_cast<size_t>(*slot) * dimension_, v.data(), v.size_bytes());
    return slot;
}


DbResult<HnswIndex> HnswIndex::from_columns(const HnswSnapshot& head, HnswNodeColumns nodes) {
    auto ix = columns_index(head, std::move(nodes), true);
    if (!ix) return ix;
    ix->finish_columns(head);
    return ix;
}

// The vectors column must still have its full size of count * dimensions, but its contents are not
// checked. The index is incomplete until fill_columns has run.
DbResult<HnswIndex> HnswIndex::from_columns_awaiting_vectors(const HnswSnapshot& head, HnswNodeColumns nodes) {
    return columns_index(head, std::move(nodes), false);
}

// Completes an index that was restored without its vectors. The head should be the one the index
// was made from, as its tombstones and entry point are applied here. After an error the index is
// only partly filled and must not be used.
DbResult<void> HnswIndex::fill_columns(const HnswSnapshot& head,
                                       const std::function<void(uint32_t slot, float* out)>& fill) {
    const size_t count = ids_.size();
    sq_norms_.resize(count);
    // Each vector checked and measured right after it is written, while it is in the cache.
    for (uint32_t s = 0; s < count; ++s) {
        fill(s, vectors_.data() + static_cast<size_t>(s) * dimension_);
        if (!all_finite(vec(s)))
            return std::unexpected(node_refused(ids_[s], dimension_, dimension_, false, top_layer_[s], links_[s].size()));
        sq_norms_[s] = squared_norm(vec(s));
    }
    finish_restore(head);
    return {};
}

// Checks the columns, then takes them over without copying. A repeated id is refused, not replaced
// as in from_snapshot, because the columns become the store as they are and slot s must be row s.
DbResult<HnswIndex> HnswIndex::columns_index(const HnswSnapshot& head, HnswNodeColumns nodes, bool with_vectors) {
    auto header = restored_header(head);
    if (!header) return std::unexpected(header.error());
    HnswIndex& ix = *header;
    const size_t count = nodes.ids.size();
    const uint64_t d = head.dimensions;
    if (count >= UINT32_MAX) return std::unexpected(DbError::corrupted("HNSW snapshot too large"));
    size_t lists = 0;
    for (uint32_t c : nodes.list_counts) lists += c;
    // Has to pass before the loop, which indexes each column by s. Top layers of 0 and 2 need list
    // counts of 1 and 3, and so 4 neighbour lists in all.
    if (nodes.top_layers.size() != count || nodes.quantized.size() != count || nodes.list_counts.size() != count ||
        nodes.vectors.size() != count * d || nodes.neighbour_lists.size() != lists ||
        std::any_of(nodes.neighbour_lists.begin(), nodes.neighbour_lists.end(),
                    [](std::string_view l) { return l.size() % 8 != 0; }))
        return std::unexpected(DbError::corrupted("HNSW node columns do not fit together"));
    ix.slot_by_id_.reserve(count);
    for (uint32_t s = 0; s < count; ++s) {
        const uint64_t id = nodes.ids[s];
        const std::span<const float> v(nodes.vectors.data() + s * d, d);
        // Vectors still to come are not tested here; fill_columns tests them as they arrive.
        const bool finite = !with_vectors || all_finite(v);
        const uint64_t top = nodes.top_layers[s];
        if (!finite || top > kHnswLevelCap || nodes.list_counts[s] != top + 1)
            return std::unexpected(node_refused(id, d, d, finite, top, nodes.list_counts[s]));
        if (!ix.slot_by_id_.emplace(id, s).second)
            return std::unexpected(DbError::corrupted("HNSW snapshot node " + std::to_string(id) + " is given twice"));
    }
    ix.ids_ = std::move(nodes.ids);
    ix.vectors_ = std::move(nodes.vectors);
    ix.top_layer_ = std::move(nodes.top_layers);
    ix.quantized_ = std::move(nodes.quantized);
    for (const auto& q : ix.quantized_) ix.quantized_count_ += q ? 1 : 0;
    // Only the lists are still read from nodes at this point; ids and top layers must already be
    // in the index for the links to resolve.
    ix.link_from_lists([&](size_t j) { return nodes.neighbour_lists[j]; });
    return std::move(ix);
}

// Needs the vectors in place, since the norms are computed from them.
void HnswIndex::finish_columns(const HnswSnapshot& head) {
    const size_t count = ids_.size();
    sq_norms_.resize(count);
    for (uint32_t s = 0; s < count; ++s) sq_norms_[s] = squared_norm(vec(s));
    finish_restore(head);
}

}  // namespace pelmora
