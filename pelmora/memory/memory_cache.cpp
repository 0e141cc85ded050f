// The memory index cache: every vector space (its HNSW graph, node-to-entry map and node
// counter) as one "PMIDX001" record under key 1 of "__sys_memory_index", with a CRC-32
// trailer. It only spares the upkeep at open: the rows are the truth, a node is trusted
// only while its entry's fingerprint (id, revision, model, vector) is unchanged, and any
// damage or doubt makes the loader drop the cache and leave every vector to the upkeep.
//
// Sections: the record's shape; the writer (save); the reader; the restore (load).
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include "pelmora/btree/btree.h"
#include "pelmora/catalog/pager_catalog_storage.h"
#include "pelmora/crypto/crc32.h"
#include "pelmora/memory/memory_cache.h"
#include "pelmora/memory/memory_text_cache.h"
#include "pelmora/vector/distance.h"

namespace pelmora {

namespace {

constexpr size_t kMagicLen = 8;

// --- the record's shape ---

struct CachedDocument {
    uint64_t node_id = 0;
    uint64_t doc_id = 0;
    uint64_t doc_fp = 0;
};

struct CachedSpace {
    SpaceKey key;
    uint64_t next_node = 0;
    std::vector<CachedDocument> documents;
    HnswSnapshot snapshot;
    std::vector<bool> inline_vector;  // per snapshot node
};

struct CachedIndex {
    uint64_t hnsw_m = 0, ef_construction = 0, ef_search = 0;
    std::vector<CachedSpace> spaces;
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

DbResult<void> write_node(BinaryBuffer& out, const HnswNode& node, bool inline_vector) {
    binary_write_u64(out, node.id);
    CACHE_TRY(binary_write_len(out, node.top_layer, "top_layer"));
    CACHE_TRY(binary_write_len(out, node.layer_neighbors.size(), "layer_neighbors"));
    for (const auto& layer : node.layer_neighbors) {
        CACHE_TRY(binary_write_len(out, layer.size(), "neighbors"));
        for (uint64_t n : layer) binary_write_u64(out, n);
    }
    out.push_back(inline_vector ? 1 : 0);
    if (inline_vector) CACHE_TRY(binary_write_f32_vec(out, node.vector, "tombstone_vector"));
    out.push_back(node.quantized ? 1 : 0);
    if (node.quantized) {
        CACHE_TRY(binary_write_len(out, node.quantized->quantized.size(), "quantized"));
        out.insert(out.end(), node.quantized->quantized.begin(), node.quantized->quantized.end());
        binary_write_f32(out, node.quantized->min_val);
        binary_write_f32(out, node.quantized->max_val);
        binary_write_f32(out, node.quantized->step);
    }
    return {};
}

DbResult<void> write_space(BinaryBuffer& out, const MemoryIndex& ix, const SpaceKey& key, const VectorSpace& space) {
    CACHE_TRY(binary_write_opt_bytes(out, key.model, "space_model"));
    CACHE_TRY(binary_write_len(out, key.dims, "dims"));
    binary_write_u64(out, space.next_node);
    std::vector<CachedDocument> docs;
    docs.reserve(space.documents.size());
    for (const auto& [node, id] : space.documents) {
        auto e = ix.entries.find(id);
        if (e != ix.entries.end()) docs.push_back({node, id, memory_record_hash(e->second)});
    }
    std::sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
    CACHE_TRY(binary_write_len(out, docs.size(), "documents"));
    MemoryIdSet doc_nodes;
    for (const auto& d : docs) {
        binary_write_u64(out, d.node_id);
        binary_write_u64(out, d.doc_id);
        binary_write_u64(out, d.doc_fp);
        doc_nodes.insert(d.node_id);
    }
    HnswSnapshot snap = space.hnsw.snapshot();
    CACHE_TRY(binary_write_len(out, snap.dimensions, "snap_dimensions"));
    out.push_back(distance_metric_code(snap.metric));
    CACHE_TRY(binary_write_len(out, snap.config.m, "config.m"));
    CACHE_TRY(binary_write_len(out, snap.config.m0, "config.m0"));
    CACHE_TRY(binary_write_len(out, snap.config.ef_construction, "config.ef_construction"));
    CACHE_TRY(binary_write_len(out, snap.config.ef_search, "config.ef_search"));
    out.push_back(snap.config.quantize_sq8 ? 1 : 0);
    binary_write_opt_u64(out, snap.entry_point);
    CACHE_TRY(binary_write_len(out, snap.max_level, "max_level"));
    std::sort(snap.tombstones.begin(), snap.tombstones.end());
    CACHE_TRY(binary_write_len(out, snap.tombstones.size(), "tombstones"));
    for (uint64_t t : snap.tombstones) binary_write_u64(out, t);
    CACHE_TRY(binary_write_len(out, snap.nodes.size(), "nodes"));
    for (const HnswNode& node : snap.nodes) CACHE_TRY(write_node(out, node, !doc_nodes.contains(node.id)));
    return {};
}

// --- the reader ---

template <typename T>
DbResult<T> read_len(BinaryCursor& cur, std::string_view field) {
    auto v = binary_read_u32(cur, field);
    if (!v) return std::unexpected(v.error());
    return static_cast<T>(*v);
}

#define CACHE_READ(var, expr)                                  \
    auto var##_r = (expr);                                     \
    if (!var##_r) return std::unexpected(var##_r.error());     \
    auto var = *var##_r

DbResult<HnswNode> read_node(BinaryCursor& cur, bool& inline_vector) {
    HnswNode n;
    CACHE_READ(id, binary_read_u64(cur, "node.id"));
    n.id = id;
    CACHE_READ(top, binary_read_u32(cur, "node.top_layer"));
    n.top_layer = top;
    CACHE_READ(layers, binary_read_count(cur, 4, "node.layers"));
    n.layer_neighbors.resize(layers);
    for (auto& layer : n.layer_neighbors) {
        CACHE_READ(count, binary_read_count(cur, 8, "node.neighbors"));
        layer.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            CACHE_READ(nbr, binary_read_u64(cur, "nbr"));
            layer.push_back(nbr);
        }
    }
    CACHE_READ(has_inline, binary_read_bool(cur, "has_inline_vector"));
    inline_vector = has_inline;
    if (has_inline) {
        CACHE_READ(v, binary_read_f32_vec(cur, "tombstone_vector"));
        n.vector = std::move(v);
    }
    CACHE_READ(has_quantized, binary_read_bool(cur, "has_quantized"));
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
        n.quantized = std::move(q);
    }
    return n;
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
    HnswSnapshot& snap = s.snapshot;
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
    snap.nodes.reserve(nodes);
    s.inline_vector.reserve(nodes);
    for (uint32_t i = 0; i < nodes; ++i) {
        bool inline_vector = false;
        CACHE_READ(node, read_node(cur, inline_vector));
        snap.nodes.push_back(std::move(node));
        s.inline_vector.push_back(inline_vector);
    }
    return s;
}

DbResult<CachedIndex> parse_cache(std::span<const uint8_t> bytes) {
    if (bytes.size() < 12) return std::unexpected(DbError::corrupted("Truncated memory index cache"));
    const size_t body = bytes.size() - 4;
    uint32_t stored_crc = 0;
    for (size_t i = 0; i < 4; ++i) stored_crc |= static_cast<uint32_t>(bytes[body + i]) << (8 * i);
    if (crc32_dispatch(std::as_bytes(bytes.first(body))) != stored_crc)
        return std::unexpected(DbError::corrupted("Memory index cache checksum mismatch"));
    if (std::memcmp(bytes.data(), kMemoryCacheMagic, kMagicLen) != 0)
        return std::unexpected(DbError::corrupted("Invalid memory index cache magic"));
    BinaryCursor cur{bytes.first(body), kMagicLen};
    CachedIndex c;
    CACHE_READ(m, binary_read_u32(cur, "hnsw_m"));
    CACHE_READ(efc, binary_read_u32(cur, "ef_construction"));
    CACHE_READ(efs, binary_read_u32(cur, "ef_search"));
    c.hnsw_m = m;
    c.ef_construction = efc;
    c.ef_search = efs;
    CACHE_READ(spaces, binary_read_count(cur, 16, "spaces"));
    c.spaces.reserve(spaces);
    for (uint32_t i = 0; i < spaces; ++i) {
        CACHE_READ(space, read_space(cur));
        c.spaces.push_back(std::move(space));
    }
    CACHE_TRY(binary_read_finish(body, cur.pos, "memory index cache"));
    return c;
}

#undef CACHE_READ
#undef CACHE_TRY

// --- the restore ---

// What a damaged or dishonest writer could leave that the trust rules below do not
// catch: a space or a document named twice, a node counter not above its nodes.
bool consistent(const CachedIndex& c) {
    std::vector<const SpaceKey*> keys;
    MemoryIdSet docs;
    for (const CachedSpace& s : c.spaces) {
        for (const SpaceKey* k : keys)
            if (*k == s.key) return false;
        keys.push_back(&s.key);
        uint64_t top = 0;
        MemoryIdSet nodes;
        for (const HnswNode& n : s.snapshot.nodes) {
            if (!nodes.insert(n.id).second) return false;
            top = std::max(top, n.id);
        }
        if (s.next_node == 0 || (!nodes.empty() && s.next_node <= top)) return false;
        MemoryIdSet doc_nodes;
        for (const CachedDocument& d : s.documents)
            if (!doc_nodes.insert(d.node_id).second || !docs.insert(d.doc_id).second) return false;
    }
    return true;
}

}  // namespace

void MemoryIndex::restore_cache(std::span<const uint8_t> bytes) {
    auto parsed = parse_cache(bytes);
    if (!parsed || parsed->hnsw_m != limits.hnsw_m || parsed->ef_construction != limits.ef_construction ||
        parsed->ef_search != limits.ef_search)
        return;
    auto abandon = [&] {
        spaces.clear();
        placements.clear();
        for (const auto& [id, e] : entries)
            if (e.vector) pending.insert(id);
        cache_current = false;
    };
    spaces.clear();
    placements.clear();
    if (!consistent(*parsed)) return abandon();
    bool clean = true;
    for (CachedSpace& s : parsed->spaces) {
        HnswSnapshot& snap = s.snapshot;
        std::unordered_map<uint64_t, size_t> node_at;
        for (size_t i = 0; i < snap.nodes.size(); ++i) node_at.emplace(snap.nodes[i].id, i);
        if (snap.entry_point && !node_at.contains(*snap.entry_point)) return abandon();
        std::unordered_map<uint64_t, uint64_t> documents;
        MemoryIdSet tombstoned;
        for (uint64_t t : snap.tombstones)
            if (node_at.contains(t)) tombstoned.insert(t);
        snap.tombstones.clear();
        for (const CachedDocument& d : s.documents) {
            auto at = node_at.find(d.node_id);
            if (at == node_at.end()) {
                clean = false;
                continue;
            }
            auto e = entries.find(d.doc_id);
            const bool valid = e != entries.end() && e->second.embedding_model == s.key.model && e->second.vector &&
                               e->second.vector->size() == s.key.dims && memory_record_hash(e->second) == d.doc_fp &&
                               !tombstoned.contains(d.node_id);
            if (!valid) {
                tombstoned.insert(d.node_id);
                clean = false;
                continue;
            }
            snap.nodes[at->second].vector = normalize_for_space(*e->second.vector);
            s.inline_vector[at->second] = true;
            documents.emplace(d.node_id, d.doc_id);
        }
        // A node without a vector of its own whose document did not hold up has nothing to
        // be compared by: it stays a waypoint, never an answer.
        for (size_t i = 0; i < snap.nodes.size(); ++i) {
            if (s.inline_vector[i]) continue;
            snap.nodes[i].vector.assign(snap.dimensions, 0.0f);
            tombstoned.insert(snap.nodes[i].id);
        }
        snap.tombstones.assign(tombstoned.begin(), tombstoned.end());
        auto index = HnswIndex::from_snapshot(std::move(snap));
        if (!index) return abandon();
        if (documents.empty()) continue;
        for (const auto& [node, id] : documents) {
            placements.insert_or_assign(id, std::make_pair(s.key, node));
            pending.erase(id);
        }
        spaces.insert_or_assign(s.key, VectorSpace{std::move(*index), std::move(documents), s.next_node});
    }
    std::erase_if(pending, [&](uint64_t id) {
        auto e = entries.find(id);
        return e == entries.end() || !e->second.vector;
    });
    cache_current = clean && pending.empty();
}

DbResult<void> MemoryIndex::save(Catalog& catalog, Pager& pager) {
    if (entries.empty() && !catalog.has_table(kMemoryCacheTable)) return {};
    if (auto r = pending.empty() ? sync_key_indexes() : refresh_spaces(); !r) return r;
    if (cache_current) return {};
    std::vector<const SpaceKey*> keys;
    keys.reserve(spaces.size());
    for (const auto& [key, space] : spaces) keys.push_back(&key);
    std::sort(keys.begin(), keys.end(), [](const SpaceKey* a, const SpaceKey* b) { return space_order(*a, *b); });

    BinaryBuffer out;
    out.reserve(1024 * spaces.size() + 256);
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
    cache_current = pending.empty();
    return {};
}

void load_memory_cache(MemoryIndex& index, const Catalog& catalog, Pager& pager) {
    const TableDef* table = catalog.get_table(kMemoryCacheTable);
    if (!table) return;
    auto bytes = btree_get(pager, table->root_page, 1);
    if (!bytes || !*bytes) return;
    if (!index.sync_key_indexes()) return;
    index.restore_cache(**bytes);
}

}  // namespace pelmora
