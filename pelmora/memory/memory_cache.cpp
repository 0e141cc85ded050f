// The memory index cache: every vector space (its HNSW graph, node-to-entry map and node
// counter) as one "PMIDX002" record under key 1 of "__sys_memory_index", with a CRC-32
// trailer. It only spares the upkeep at open: the rows are the truth, a node is trusted
// only while its entry's fingerprint (id, revision, model, vector) is unchanged, and any
// damage or doubt makes the loader drop the cache and leave every vector to the upkeep.
//
// The writer reads the HNSW node store in place and the reader fills the store's columns
// straight from the record's bytes, the neighbour lists linked from where they lie in them:
// a record of 100,000 nodes is tens of megabytes, and a node list in between costs an
// allocation per node and a copy of every vector and neighbour id.
//
// Sections: the record's shape; the writer (save); the reader; the restore (load).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "pelmora/btree/btree.h"
#include "pelmora/catalog/pager_catalog_storage.h"
#include "pelmora/crypto/crc32.h"
#include "pelmora/memory/memory_cache.h"
#include "pelmora/memory/memory_text_cache.h"
#include "pelmora/vector/distance.h"

namespace pelmora {

namespace {

constexpr size_t kMagicLen = 8;
constexpr size_t kNoInline = SIZE_MAX;

// --- the record's shape ---

struct CachedDocument {
    uint64_t node_id = 0;
    uint64_t doc_id = 0;
    uint64_t doc_fp = 0;
};

// Each node's place in its space record by node id, ascending id.
class NodePlaces {
public:
    // False when an id is given twice.
    bool assign(std::span<const uint64_t> ids) {
        at_.clear();
        at_.reserve(ids.size());
        for (uint32_t n = 0; n < ids.size(); ++n) at_.emplace_back(ids[n], n);
        std::sort(at_.begin(), at_.end());
        return std::adjacent_find(at_.begin(), at_.end(), [](const auto& a, const auto& b) {
                   return a.first == b.first;
               }) == at_.end();
    }
    [[nodiscard]] std::optional<uint32_t> find(uint64_t id) const {
        auto it = std::lower_bound(at_.begin(), at_.end(), id, [](const auto& p, uint64_t v) { return p.first < v; });
        if (it == at_.end() || it->first != id) return std::nullopt;
        return it->second;
    }
    [[nodiscard]] bool contains(uint64_t id) const { return find(id).has_value(); }
    [[nodiscard]] bool empty() const { return at_.empty(); }
    [[nodiscard]] uint64_t top() const { return at_.empty() ? 0 : at_.back().first; }

private:
    std::vector<std::pair<uint64_t, uint32_t>> at_;
};

// One space record: the snapshot's fields but its nodes in `head`, the nodes as columns
// (vectors left empty), and where each node's inline vector lies in the record's bytes.
// With `linked`, the columns went into an index that waits only for its vectors.
struct CachedSpace {
    SpaceKey key;
    uint64_t next_node = 0;
    std::vector<CachedDocument> documents;
    HnswSnapshot head;
    HnswNodeColumns nodes;
    size_t node_count = 0;
    std::vector<size_t> inline_at;       // per node: offset of its f32 components, or kNoInline
    std::vector<uint32_t> inline_count;  // per node: components stored inline
    NodePlaces node_at;
    std::optional<HnswIndex> linked;
    bool link_refused = false;  // the columns were refused: the restore gives up
};

// The space without a model first, then by model bytes (a prefix first), then by dims.
bool space_order(const SpaceKey& a, const SpaceKey& b) {
    if (a.model.has_value() != b.model.has_value()) return !a.model.has_value();
    if (a.model && *a.model != *b.model) return *a.model < *b.model;
    return a.dims < b.dims;
}

// --- the writer ---

#define CACHE_TRY(expr)                                 \
    do {                                                \
        if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
    } while (0)

// Writes `space` as the record's space layout, its nodes in the index's slot order (the
// order of HnswIndex::snapshot) with tombstones ascending.
DbResult<void> write_space(BinaryBuffer& out, const MemoryIndex& ix, const SpaceKey& key, const VectorSpace& space) {
    CACHE_TRY(binary_write_opt_bytes(out, key.model, "space_model"));
    CACHE_TRY(binary_write_len(out, key.dims, "dims"));
    binary_write_u64(out, space.next_node);
    std::vector<CachedDocument> docs;
    std::vector<const MemoryEntry*> doc_entries;
    docs.reserve(space.documents.size());
    doc_entries.reserve(space.documents.size());
    for (const auto& [node, id] : space.documents) {
        auto e = ix.entries.find(id);
        if (e == ix.entries.end()) continue;
        docs.push_back({node, id, 0});
        doc_entries.push_back(&e->second);
    }
    std::vector<uint64_t> fingerprints(docs.size());
    memory_record_hashes(doc_entries, fingerprints, MemoryFingerprint::Wide);
    for (size_t i = 0; i < docs.size(); ++i) docs[i].doc_fp = fingerprints[i];
    std::sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
    CACHE_TRY(binary_write_len(out, docs.size(), "documents"));
    for (const auto& d : docs) {
        binary_write_u64(out, d.node_id);
        binary_write_u64(out, d.doc_id);
        binary_write_u64(out, d.doc_fp);
    }
    const auto is_document = [&](uint64_t node) {
        auto at = std::lower_bound(docs.begin(), docs.end(), node,
                                   [](const CachedDocument& d, uint64_t n) { return d.node_id < n; });
        return at != docs.end() && at->node_id == node;
    };
    const HnswIndex& h = space.hnsw;
    const HnswConfig& config = h.config();
    CACHE_TRY(binary_write_len(out, h.dimension(), "snap_dimensions"));
    out.push_back(distance_metric_code(h.metric()));
    CACHE_TRY(binary_write_len(out, config.m, "config.m"));
    CACHE_TRY(binary_write_len(out, config.m0, "config.m0"));
    CACHE_TRY(binary_write_len(out, config.ef_construction, "config.ef_construction"));
    CACHE_TRY(binary_write_len(out, config.ef_search, "config.ef_search"));
    out.push_back(config.quantize_sq8 ? 1 : 0);
    binary_write_opt_u64(out, h.entry_point());
    CACHE_TRY(binary_write_len(out, h.max_level(), "max_level"));
    std::vector<uint64_t> tombstones(h.tombstones().begin(), h.tombstones().end());
    std::sort(tombstones.begin(), tombstones.end());
    CACHE_TRY(binary_write_len(out, tombstones.size(), "tombstones"));
    for (uint64_t t : tombstones) binary_write_u64(out, t);
    CACHE_TRY(binary_write_len(out, h.size(), "nodes"));
    for (uint32_t slot = 0; slot < h.size(); ++slot) {
        const uint64_t id = h.slot_id(slot);
        binary_write_u64(out, id);
        CACHE_TRY(binary_write_len(out, h.slot_top_layer(slot), "top_layer"));
        CACHE_TRY(binary_write_len(out, h.slot_lists(slot), "layer_neighbors"));
        for (size_t l = 0; l < h.slot_lists(slot); ++l) {
            const std::span<const uint32_t> list = h.slot_list(slot, l);
            CACHE_TRY(binary_write_len(out, list.size(), "neighbors"));
            for (uint32_t n : list) binary_write_u64(out, h.slot_id(n));
        }
        const bool inline_vector = !is_document(id);
        out.push_back(inline_vector ? 1 : 0);
        if (inline_vector) CACHE_TRY(binary_write_f32_vec(out, h.slot_vector(slot), "tombstone_vector"));
        const auto& q = h.slot_quantized(slot);
        out.push_back(q ? 1 : 0);
        if (q) {
            CACHE_TRY(binary_write_len(out, q->quantized.size(), "quantized"));
            out.insert(out.end(), q->quantized.begin(), q->quantized.end());
            binary_write_f32(out, q->min_val);
            binary_write_f32(out, q->max_val);
            binary_write_f32(out, q->step);
        }
    }
    return {};
}

// What the record of `space` will take, near enough to size the buffer once.
size_t space_bytes(const VectorSpace& space) {
    const HnswIndex& h = space.hnsw;
    size_t bytes = 256 + 24 * space.documents.size() + 8 * h.tombstones().size();
    for (uint32_t slot = 0; slot < h.size(); ++slot) {
        bytes += 18 + 4 * h.slot_lists(slot);
        for (size_t l = 0; l < h.slot_lists(slot); ++l) bytes += 8 * h.slot_list(slot, l).size();
        if (h.tombstones().contains(h.slot_id(slot))) bytes += 4 + 4 * h.dimension();
        if (const auto& q = h.slot_quantized(slot)) bytes += 16 + q->quantized.size();
    }
    return bytes;
}

// --- the reader ---

#define CACHE_READ(var, expr)                                  \
    auto var##_r = (expr);                                     \
    if (!var##_r) return std::unexpected(var##_r.error());     \
    auto var = *var##_r

// Appends one node record to the space's columns.
DbResult<void> read_node(BinaryCursor& cur, CachedSpace& s) {
    HnswNodeColumns& n = s.nodes;
    CACHE_READ(id, binary_read_u64(cur, "node.id"));
    CACHE_READ(top, binary_read_u32(cur, "node.top_layer"));
    CACHE_READ(layers, binary_read_count(cur, 4, "node.layers"));
    n.ids.push_back(id);
    n.top_layers.push_back(top);
    n.list_counts.push_back(layers);
    for (uint32_t l = 0; l < layers; ++l) {
        CACHE_READ(count, binary_read_count(cur, 8, "node.neighbors"));
        // The count was checked against the bytes left: the list is there, little-endian,
        // and stays there while the record is kept.
        n.neighbour_lists.emplace_back(reinterpret_cast<const char*>(cur.payload.data()) + cur.pos, 8 * size_t{count});
        cur.pos += 8 * size_t{count};
    }
    CACHE_READ(has_inline, binary_read_bool(cur, "has_inline_vector"));
    size_t inline_at = kNoInline;
    uint32_t inline_count = 0;
    if (has_inline) {
        CACHE_READ(components, binary_read_count(cur, 4, "tombstone_vector"));
        inline_at = cur.pos;
        inline_count = components;
        cur.pos += 4 * static_cast<size_t>(components);
    }
    s.inline_at.push_back(inline_at);
    s.inline_count.push_back(inline_count);
    CACHE_READ(has_quantized, binary_read_bool(cur, "has_quantized"));
    std::optional<QuantizedVector8> quantized;
    if (has_quantized) {
        CACHE_READ(len, binary_read_count(cur, 1, "quantized"));
        CACHE_READ(bytes, binary_read_bytes(cur, len));
        QuantizedVector8 q;
        q.quantized.assign(bytes.begin(), bytes.end());
        CACHE_READ(lo, binary_read_u32(cur, "min_val"));
        CACHE_READ(hi, binary_read_u32(cur, "max_val"));
        CACHE_READ(step, binary_read_u32(cur, "step"));
        q.min_val = std::bit_cast<float>(lo);
        q.max_val = std::bit_cast<float>(hi);
        q.step = std::bit_cast<float>(step);
        quantized = std::move(q);
    }
    n.quantized.push_back(std::move(quantized));
    return {};
}

DbResult<CachedSpace> read_space(BinaryCursor& cur) {
    CachedSpace s;
    CACHE_READ(model, binary_read_opt_string(cur, "space_model"));
    s.key.model = std::move(model);
    CACHE_READ(dims, binary_read_u32(cur, "dims"));
    s.key.dims = dims;
    CACHE_READ(next_node, binary_read_u64(cur, "next_node"));
    s.next_node = next_node;
    CACHE_READ(docs, binary_read_count(cur, 24, "documents"));
    s.documents.reserve(docs);
    for (uint32_t i = 0; i < docs; ++i) {
        CACHE_READ(node, binary_read_u64(cur, "node_id"));
        CACHE_READ(doc, binary_read_u64(cur, "doc_id"));
        CACHE_READ(fp, binary_read_u64(cur, "doc_fp"));
        s.documents.push_back({node, doc, fp});
    }
    HnswSnapshot& snap = s.head;
    CACHE_READ(snap_dims, binary_read_u32(cur, "snap_dimensions"));
    snap.dimensions = snap_dims;
    CACHE_READ(metric_code, binary_read_u8(cur));
    CACHE_READ(metric, decode_distance_metric(metric_code));
    snap.metric = metric;
    CACHE_READ(m, binary_read_u32(cur, "config.m"));
    CACHE_READ(m0, binary_read_u32(cur, "config.m0"));
    CACHE_READ(efc, binary_read_u32(cur, "config.ef_construction"));
    CACHE_READ(efs, binary_read_u32(cur, "config.ef_search"));
    CACHE_READ(sq8, binary_read_bool(cur, "quantize_sq8"));
    snap.config = HnswConfig{m, m0, efc, efs, sq8};
    CACHE_READ(entry, binary_read_opt_u64(cur, "entry_point"));
    snap.entry_point = entry;
    CACHE_READ(max_level, binary_read_u32(cur, "max_level"));
    snap.max_level = max_level;
    CACHE_READ(tombs, binary_read_count(cur, 8, "tombstones"));
    snap.tombstones.reserve(tombs);
    for (uint32_t i = 0; i < tombs; ++i) {
        CACHE_READ(t, binary_read_u64(cur, "tombstone"));
        snap.tombstones.push_back(t);
    }
    CACHE_READ(nodes, binary_read_count(cur, 16, "nodes"));
    HnswNodeColumns& n = s.nodes;
    n.ids.reserve(nodes);
    n.top_layers.reserve(nodes);
    n.list_counts.reserve(nodes);
    n.quantized.reserve(nodes);
    // A node has one list a layer, and one in m of them a second layer.
    n.neighbour_lists.reserve(size_t{nodes} + nodes / 8);
    s.inline_at.reserve(nodes);
    s.inline_count.reserve(nodes);
    for (uint32_t i = 0; i < nodes; ++i) CACHE_TRY(read_node(cur, s));
    s.node_count = nodes;
    return s;
}

#undef CACHE_TRY

}  // namespace

struct MemoryCacheRecord::Parsed {
    MemoryFingerprint fingerprint = MemoryFingerprint::Wide;
    uint64_t hnsw_m = 0, ef_construction = 0, ef_search = 0;
    std::vector<CachedSpace> spaces;
    bool consistent = false;
};

namespace {

DbResult<MemoryCacheRecord::Parsed> parse_cache(std::span<const uint8_t> bytes) {
    if (bytes.size() < 12) return std::unexpected(DbError::corrupted("Truncated memory index cache"));
    const size_t body = bytes.size() - 4;
    uint32_t stored_crc = 0;
    for (size_t i = 0; i < 4; ++i) stored_crc |= static_cast<uint32_t>(bytes[body + i]) << (8 * i);
    if (crc32_dispatch(std::as_bytes(bytes.first(body))) != stored_crc)
        return std::unexpected(DbError::corrupted("Memory index cache checksum mismatch"));
    const std::optional<MemoryFingerprint> kind = memory_cache_fingerprint(bytes);
    if (!kind) return std::unexpected(DbError::corrupted("Invalid memory index cache magic"));
    BinaryCursor cur{bytes.first(body), kMagicLen};
    MemoryCacheRecord::Parsed c;
    c.fingerprint = *kind;
    CACHE_READ(m, binary_read_u32(cur, "hnsw_m"));
    CACHE_READ(efc, binary_read_u32(cur, "ef_construction"));
    CACHE_READ(efs, binary_read_u32(cur, "ef_search"));
    c.hnsw_m = m;
    c.ef_construction = efc;
    c.ef_search = efs;
    CACHE_READ(spaces, binary_read_count(cur, 16, "spaces"));
    c.spaces.reserve(spaces);
    for (uint32_t i = 0; i < spaces; ++i) {
        // Moved, not copied: a space's columns run to tens of megabytes.
        auto space = read_space(cur);
        if (!space) return std::unexpected(space.error());
        c.spaces.push_back(std::move(*space));
    }
    if (auto end = binary_read_finish(body, cur.pos, "memory index cache"); !end) return std::unexpected(end.error());
    return c;
}

#undef CACHE_READ

// --- the restore ---

// What a damaged or dishonest writer could leave that the trust rules below do not
// catch: a space or a document named twice, a node counter not above its nodes, a node
// named twice (each space's `node_at` gets its nodes' places).
bool consistent(MemoryCacheRecord::Parsed& c) {
    std::vector<const SpaceKey*> keys;
    std::vector<uint64_t> docs;
    for (CachedSpace& s : c.spaces) {
        for (const SpaceKey* k : keys)
            if (*k == s.key) return false;
        keys.push_back(&s.key);
        NodePlaces& at = s.node_at;
        if (!at.assign(s.nodes.ids)) return false;
        if (s.next_node == 0 || (!at.empty() && s.next_node <= at.top())) return false;
        std::vector<uint64_t> doc_nodes;
        doc_nodes.reserve(s.documents.size());
        for (const CachedDocument& d : s.documents) {
            doc_nodes.push_back(d.node_id);
            docs.push_back(d.doc_id);
        }
        std::sort(doc_nodes.begin(), doc_nodes.end());
        if (std::adjacent_find(doc_nodes.begin(), doc_nodes.end()) != doc_nodes.end()) return false;
    }
    std::sort(docs.begin(), docs.end());
    return std::adjacent_find(docs.begin(), docs.end()) == docs.end();
}

// The little-endian f32 components stored at `at`.
void copy_components(std::span<const uint8_t> bytes, size_t at, size_t count, float* out) {
    static_assert(std::endian::native == std::endian::little);
    std::memcpy(out, bytes.data() + at, 4 * count);
}

bool finite_components(std::span<const float> v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

std::optional<MemoryFingerprint> memory_cache_fingerprint(std::span<const uint8_t> record) {
    if (record.size() < kMagicLen) return std::nullopt;
    if (std::memcmp(record.data(), kMemoryCacheMagic, kMagicLen) == 0) return MemoryFingerprint::Wide;
    if (std::memcmp(record.data(), kMemoryCacheFirstMagic, kMagicLen) == 0) return MemoryFingerprint::Fnv1a;
    return std::nullopt;
}

MemoryCacheLengths MemoryCacheLengths::read(const Catalog& catalog, Pager& pager) {
    const TableDef* table = catalog.get_table(kMemoryCacheTable);
    if (!table) return {};
    auto bytes = btree_get(pager, table->root_page, kMemoryCacheLengthsKey);
    if (!bytes || !*bytes) return {};
    const std::span<const uint8_t> b(**bytes);
    if (b.size() != kMagicLen + 20 || std::memcmp(b.data(), kMemoryCacheLengthsMagic, kMagicLen) != 0) return {};
    BinaryCursor cur{b, kMagicLen};
    auto index = binary_read_u64(cur, "index_cache_length");
    auto text = binary_read_u64(cur, "text_cache_length");
    auto crc = binary_read_u32(cur, "crc");
    if (!index || !text || !crc || *crc != crc32_dispatch(std::as_bytes(b.first(kMagicLen + 16)))) return {};
    // A record is no longer than the file it is in.
    const uint64_t file = uint64_t{pager.page_count()} * pager.page_size();
    return {std::min(*index, file), std::min(*text, file)};
}

std::optional<LargeBytes> MemoryCacheRecord::read(const Catalog& catalog, Pager& pager, size_t expected) {
    const TableDef* table = catalog.get_table(kMemoryCacheTable);
    if (!table) return std::nullopt;
    auto bytes = btree_get_large(pager, table->root_page, 1, expected);
    if (!bytes || !*bytes) return std::nullopt;
    return std::move(**bytes);
}

MemoryCacheRecord::MemoryCacheRecord(LargeBytes bytes, const MemoryLimits& limits)
    : bytes_(std::move(bytes)) {
    auto parsed = parse_cache(bytes_);
    if (!parsed) return;
    parsed_ = std::make_unique<Parsed>(std::move(*parsed));
    if (parsed_->hnsw_m != limits.hnsw_m || parsed_->ef_construction != limits.ef_construction ||
        parsed_->ef_search != limits.ef_search)
        return;
    // What needs only the record is done here, while the rows are still being walked: its
    // checks, and for a space with documents the index but for its vectors, with the store
    // they go in zeroed. Only at a length an entry may have: the restore makes anything else
    // itself, after its checks.
    parsed_->consistent = consistent(*parsed_);
    if (!parsed_->consistent) return;
    for (CachedSpace& s : parsed_->spaces) {
        const uint64_t d = s.head.dimensions;
        if (s.documents.empty() || d != s.key.dims || d == 0 || d > limits.max_dimensions) continue;
        s.nodes.vectors.resize(s.nodes.ids.size() * d);
        auto linked = HnswIndex::from_columns_awaiting_vectors(s.head, std::move(s.nodes));
        if (linked) s.linked.emplace(std::move(*linked));
        else s.link_refused = true;
    }
}

MemoryCacheRecord::MemoryCacheRecord(MemoryCacheRecord&&) noexcept = default;
MemoryCacheRecord& MemoryCacheRecord::operator=(MemoryCacheRecord&&) noexcept = default;
MemoryCacheRecord::~MemoryCacheRecord() = default;

void MemoryCacheRecord::restore_into(MemoryIndex& ix, std::span<const std::pair<uint64_t, uint64_t>> fingerprints,
                                     MemoryArenaPtr arena) && {
    const auto fingerprint = [&](const MemoryEntry& e) {
        auto at = std::lower_bound(fingerprints.begin(), fingerprints.end(), e.id,
                                   [](const auto& known, uint64_t id) { return known.first < id; });
        return at != fingerprints.end() && at->first == e.id ? at->second
                                                              : memory_record_hash(e, parsed_->fingerprint);
    };
    if (!parsed_ || parsed_->hnsw_m != ix.limits.hnsw_m || parsed_->ef_construction != ix.limits.ef_construction ||
        parsed_->ef_search != ix.limits.ef_search)
        return;
    auto abandon = [&] {
        ix.spaces.clear();
        ix.placements.clear();
        for (const auto& [id, e] : ix.entries)
            if (e.vector) ix.pending.insert(id);
        ix.cache_current = false;
    };
    ix.spaces.clear();
    use_arena(ix.placements, arena);
    if (!parsed_->consistent) return abandon();
    bool clean = true;
    for (CachedSpace& s : parsed_->spaces) {
        // Every refusal of the columns is one the checks below would reach.
        if (s.link_refused) return abandon();
        const NodePlaces& node_at = s.node_at;
        HnswSnapshot& head = s.head;
        const size_t count = s.node_count;
        const uint64_t d = head.dimensions;
        const auto node_id = [&](uint32_t n) { return s.linked ? s.linked->slot_id(n) : s.nodes.ids[n]; };
        if (head.entry_point && !node_at.contains(*head.entry_point)) return abandon();
        MemoryIdSet tombstoned;
        for (uint64_t t : head.tombstones)
            if (node_at.contains(t)) tombstoned.insert(t);
        // Per node: the entry whose vector it takes, when its document holds up.
        std::vector<const MemoryEntry*> vector_of(count, nullptr);
        MemoryMap<uint64_t, uint64_t> documents;
        use_arena(documents, arena);
        documents.reserve(s.documents.size());
        for (const CachedDocument& doc : s.documents) {
            const std::optional<uint32_t> at = node_at.find(doc.node_id);
            if (!at) {
                clean = false;
                continue;
            }
            auto e = ix.entries.find(doc.doc_id);
            const bool valid = e != ix.entries.end() && e->second.embedding_model == s.key.model && e->second.vector &&
                               e->second.vector->size() == s.key.dims &&
                               fingerprint(e->second) == doc.doc_fp && !tombstoned.contains(doc.node_id);
            if (!valid) {
                tombstoned.insert(doc.node_id);
                clean = false;
                continue;
            }
            vector_of[*at] = &e->second;
            documents.emplace(doc.node_id, doc.doc_id);
        }
        // The index takes a node only with a vector of the space's length: a document's own
        // (normalised), else the one stored inline; a node with neither has nothing to be
        // compared by, so it stays a waypoint, never an answer, with zeros.
        if (head.max_level > kHnswLevelCap || count >= UINT32_MAX) return abandon();
        for (uint32_t n = 0; n < count; ++n) {
            // An index made of the columns already holds these.
            if (!s.linked &&
                (s.nodes.top_layers[n] > kHnswLevelCap || s.nodes.list_counts[n] != s.nodes.top_layers[n] + 1))
                return abandon();
            if (vector_of[n]) {
                if (s.key.dims != d) return abandon();
            } else if (s.inline_at[n] != kNoInline) {
                if (s.inline_count[n] != d) return abandon();
            } else {
                tombstoned.insert(node_id(n));
            }
        }
        if (documents.empty()) {
            // Nothing of this space is kept, but a stored vector that could not be taken
            // still ends the whole restore.
            for (uint32_t n = 0; n < count; ++n) {
                if (vector_of[n] || s.inline_at[n] == kNoInline) continue;
                std::vector<float> v(d);
                copy_components(bytes_, s.inline_at[n], d, v.data());
                if (!finite_components(v)) return abandon();
            }
            continue;
        }
        const auto fill = [&](uint32_t n, float* out) {
            if (vector_of[n]) normalize_into(*vector_of[n]->vector, out);
            else if (s.inline_at[n] != kNoInline) copy_components(bytes_, s.inline_at[n], d, out);
        };
        head.tombstones.assign(tombstoned.begin(), tombstoned.end());
        std::optional<HnswIndex> index;
        if (s.linked) {
            if (!s.linked->fill_columns(head, fill)) return abandon();
            index = std::move(s.linked);
        } else {
            if (s.nodes.vectors.size() != count * d) s.nodes.vectors.assign(count * d, 0.0f);
            for (uint32_t n = 0; n < count; ++n) fill(n, s.nodes.vectors.data() + n * d);
            auto made = HnswIndex::from_columns(head, std::move(s.nodes));
            if (!made) return abandon();
            index = std::move(*made);
        }
        ix.placements.reserve(ix.placements.size() + documents.size());
        for (const auto& [node, id] : documents) {
            ix.placements.insert_or_assign(id, std::make_pair(SpaceKey(s.key.model, s.key.dims, arena), node));
            ix.pending.erase(id);
        }
        ix.spaces.insert_or_assign(s.key, VectorSpace{std::move(*index), std::move(documents), s.next_node});
    }
    std::erase_if(ix.pending, [&](uint64_t id) {
        auto e = ix.entries.find(id);
        return e == ix.entries.end() || !e->second.vector;
    });
    // A first-version record serves this open; the next save writes it in the current one.
    ix.cache_current = clean && ix.pending.empty() && parsed_->fingerprint == MemoryFingerprint::Wide;
}

void MemoryIndex::restore_cache(std::span<const uint8_t> bytes) {
    MemoryCacheRecord(LargeBytes(bytes.begin(), bytes.end()), limits).restore_into(*this);
}

DbResult<void> MemoryIndex::save(Catalog& catalog, Pager& pager) {
    if (entries.empty() && !catalog.has_table(kMemoryCacheTable)) return {};
    if (auto r = pending.empty() ? sync_key_indexes() : refresh_spaces(); !r) return r;
    if (cache_current) return {};
    std::vector<const SpaceKey*> keys;
    keys.reserve(spaces.size());
    for (const auto& [key, space] : spaces) keys.push_back(&key);
    std::sort(keys.begin(), keys.end(), [](const SpaceKey* a, const SpaceKey* b) { return space_order(*a, *b); });

    size_t bytes = 1024 * spaces.size() + 256;
    for (const auto& [key, space] : spaces) bytes += space_bytes(space);
    BinaryBuffer out;
    out.reserve(bytes);
    out.resize(kMagicLen);
    std::memcpy(out.data(), kMemoryCacheMagic, kMagicLen);
    for (auto [value, name] : {std::pair{limits.hnsw_m, "hnsw_m"}, std::pair{limits.ef_construction, "ef_construction"},
                               std::pair{limits.ef_search, "ef_search"}, std::pair{uint64_t(keys.size()), "spaces"}}) {
        if (auto r = binary_write_len(out, value, name); !r) return r;
    }
    for (const SpaceKey* key : keys) {
        if (auto r = write_space(out, *this, *key, spaces.at(*key)); !r) return r;
    }
    binary_write_u32(out, crc32_dispatch(std::as_bytes(std::span(out))));

    PagerCatalogStorage store(pager);
    auto root = catalog.ensure_system_table(store, kMemoryCacheTable, memory_table_columns());
    if (!root) return std::unexpected(root.error());
    if (auto r = btree_insert(pager, *root, 1, out); !r) return r;
    // The tokenisation beside it, so the next open need not tokenise every content.
    auto text = encode_memory_text_cache(*this);
    if (!text) return std::unexpected(text.error());
    if (auto r = btree_insert(pager, *root, kMemoryTextCacheKey, *text); !r) return r;
    BinaryBuffer lengths(kMemoryCacheLengthsMagic, kMemoryCacheLengthsMagic + kMagicLen);
    binary_write_u64(lengths, out.size());
    binary_write_u64(lengths, text->size());
    binary_write_u32(lengths, crc32_dispatch(std::as_bytes(std::span(lengths))));
    if (auto r = btree_insert(pager, *root, kMemoryCacheLengthsKey, lengths); !r) return r;
    cache_current = pending.empty();
    return {};
}

}  // namespace pelmora
