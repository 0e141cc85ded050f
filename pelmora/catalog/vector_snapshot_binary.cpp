/*
 * Turns a VectorSnapshotRecord into one flat byte string closed by a checksum, and reads such a
 * string back. The writer is append-only: encode_vector_snapshot_binary adds up the expected size,
 * then drives start, node_head, layer, vector and finish in the order the fields are stored. The
 * reader checks the checksum, then walks the same order with a bounds-checked cursor and hands
 * each node to a callback as views into the payload. decode_vector_snapshot_binary is that walk
 * with a callback that copies nodes into a list. Writer and reader share no field table, so a
 * change to one side's order or widths must be made on the other too.
 */
#include "pelmora/catalog/vector_snapshot_binary.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "pelmora/crypto/crc32.h"
#include "platform/unicode.h"

namespace pelmora {

// Values are copied as their in-memory bytes.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr size_t kCrcBytes = 4;
// The fewest bytes one element can take: a node is id, top_layer, two counts and a tag.
constexpr size_t kMinNodeBytes = 8 + 8 + 4 + 4 + 1;

// A cursor over bytes it does not own. Each read checks the bytes left before it moves, so pos_
// never passes the end of body_ and left() cannot wrap below zero.
class Reader {
public:
    explicit Reader(std::string_view body) : body_(body) {}
    [[nodiscard]] size_t left() const { return body_.size() - pos_; }
    [[nodiscard]] size_t pos() const { return pos_; }

    template <typename T>
    [[nodiscard]] DbResult<T> get(const char* field) {
        // A short read returns before pos_ moves.
        if (left() < sizeof(T)) return std::unexpected(truncated(field));
        T v;
        // Copied rather than cast, because fields sit at whatever offset the ones before leave: a
        // 5-byte table name puts the later integers off their natural alignment.
        std::memcpy(&v, body_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }
    [[nodiscard]] DbResult<bool> flag(const char* field) {
        auto b = get<uint8_t>(field);
        if (!b) return std::unexpected(b.error());
        // Only 0 and 1 are accepted; another byte is an error rather than being read as true.
        if (*b > 1) return std::unexpected(DbError::corrupted(fmt::format("Invalid flag {} for {}", *b, field)));
        return *b == 1;
    }
    // A count that the bytes left could hold at `min_bytes` each.
    [[nodiscard]] DbResult<uint32_t> count(size_t min_bytes, const char* field) {
        auto n = get<uint32_t>(field);
        if (!n) return std::unexpected(n.error());
        // Dividing the bytes left, instead of multiplying the count, cannot overflow. With 20
        // bytes left and 8 per value, 20 / 8 = 2, so a count of 3 is refused. Callers may then
        // size a buffer by the count and compute count times size without a further check.
        if (left() / min_bytes < *n)
            return std::unexpected(DbError::corrupted(fmt::format("Invalid count {} for {}", *n, field)));
        return *n;
    }
    // Copies a checked count of fixed-size values.
    template <typename T>
    [[nodiscard]] DbResult<void> array(std::vector<T>& out, const char* field) {
        auto n = count(sizeof(T), field);
        if (!n) return std::unexpected(n.error());
        out.resize(*n);
        // An empty vector may have a null data(), which memcpy must not be given even for zero
        // bytes.
        if (*n != 0) std::memcpy(out.data(), body_.data() + pos_, *n * sizeof(T));
        pos_ += *n * sizeof(T);
        return {};
    }
    [[nodiscard]] DbResult<std::string_view> bytes(const char* field) { return values(1, field); }
    // A checked count of values of `size` bytes each, as a view of their bytes.
    [[nodiscard]] DbResult<std::string_view> values(size_t size, const char* field) {
        auto n = count(size, field);
        if (!n) return std::unexpected(n.error());
        // Nothing is copied: the view points into the payload and lasts only as long as it does.
        const std::string_view v = body_.substr(pos_, *n * size);
        pos_ += v.size();
        return v;
    }

private:
    static DbError truncated(const char* field) {
        return DbError::corrupted(fmt::format("Truncated vector snapshot reading {}", field));
    }
    std::string_view body_;
    size_t pos_ = 0;
};

// A macro because it has to return from the calling function. The do/while makes it one statement,
// which the unbraced for and else in read_node rely on; the expression is evaluated once.
#define PELMORA_SNAP_READ(lhs, expr)                           \
    do {                                                       \
        auto snap_read_ = (expr);                              \
        if (!snap_read_) return std::unexpected(snap_read_.error()); \
        lhs = *snap_read_;                                     \
    } while (0)

#define PELMORA_SNAP_TRY(expr)                                 \
    do {                                                       \
        auto snap_try_ = (expr);                               \
        if (!snap_try_) return std::unexpected(snap_try_.error()); \
    } while (0)

DbError too_long(const char* field) {
    return DbError::corrupted(fmt::format("Vector snapshot {} count exceeds u32::MAX", field));
}

// Fills a node that the caller reuses from one call to the next, so each field has to be set or
// cleared here, or it would keep the previous node's value.
DbResult<void> read_node(Reader& r, CompactSnapshotNode& n, bool vectors_in_rows) {
    PELMORA_SNAP_READ(n.id, r.get<uint64_t>("node.id"));
    PELMORA_SNAP_READ(n.top_layer, r.get<uint64_t>("node.top_layer"));
    uint32_t layers = 0;
    // An empty layer still stores its own u32 count, hence at least 4 bytes per layer.
    PELMORA_SNAP_READ(layers, r.count(4, "node.layers"));
    n.layers.resize(layers);
    for (auto& layer : n.layers) PELMORA_SNAP_READ(layer, r.values(8, "node.neighbors"));
    // The second version stores nothing at this place, so no count is read; the next byte is
    // already the quantized tag.
    if (vectors_in_rows) n.vector = {};
    else PELMORA_SNAP_READ(n.vector, r.values(4, "node.vector"));
    bool has_quantized = false;
    PELMORA_SNAP_READ(has_quantized, r.flag("node.quantized"));
    n.quantized.reset();
    if (has_quantized) {
        QuantizedVector8 q;
        PELMORA_SNAP_TRY(r.array(q.quantized, "quantized"));
        PELMORA_SNAP_READ(q.min_val, r.get<float>("min_val"));
        PELMORA_SNAP_READ(q.max_val, r.get<float>("max_val"));
        PELMORA_SNAP_READ(q.step, r.get<float>("step"));
        n.quantized = std::move(q);
    }
    return {};
}

}  // namespace

// The SQ8 codes are bytes and cannot be non-finite, so only the three floats beside them are
// tested.
bool snapshot_values_finite(const HnswSnapshot& s) {
    for (const auto& n : s.nodes) {
        if (!std::all_of(n.vector.begin(), n.vector.end(), [](float f) { return std::isfinite(f); })) return false;
        if (n.quantized && !(std::isfinite(n.quantized->min_val) && std::isfinite(n.quantized->max_val) &&
                             std::isfinite(n.quantized->step))) {
            return false;
        }
    }
    return true;
}

// Writes everything up to and including the node count. That count is stored as given and not
// compared with the nodes written later; a caller that adds more or fewer produces bytes the
// reader refuses.
DbResult<CompactSnapshotWriter> CompactSnapshotWriter::start(const VectorSnapshotRecord& head, size_t node_count,
                                                             size_t bytes, bool vectors_in_rows) {
    const HnswSnapshot& s = head.snapshot;
    CompactSnapshotWriter w(head.table_name, vectors_in_rows);
    w.out_.reserve(bytes);
    const std::string_view magic = vectors_in_rows ? kVectorSnapshotRowVectorsMagic : kVectorSnapshotBinaryMagic;
    w.put_raw(magic.data(), magic.size());
    if (!w.put_count(head.table_name.size())) return std::unexpected(too_long("table_name"));
    w.put_raw(head.table_name.data(), head.table_name.size());
    w.put<uint8_t>(head.table_fingerprint ? 1 : 0);
    if (head.table_fingerprint) w.put<uint32_t>(*head.table_fingerprint);
    w.put<uint64_t>(s.dimensions);
    // The enumerator's number is what is stored, so reordering DistanceMetric would change the
    // meaning of existing snapshots.
    w.put<uint8_t>(static_cast<uint8_t>(s.metric));
    w.put<uint64_t>(s.config.m);
    w.put<uint64_t>(s.config.m0);
    w.put<uint64_t>(s.config.ef_construction);
    w.put<uint64_t>(s.config.ef_search);
    w.put<uint8_t>(s.config.quantize_sq8 ? 1 : 0);
    w.put<uint8_t>(s.entry_point ? 1 : 0);
    if (s.entry_point) w.put<uint64_t>(*s.entry_point);
    w.put<uint64_t>(s.max_level);
    if (!w.put_count(s.tombstones.size())) return std::unexpected(too_long("tombstones"));
    w.put_raw(s.tombstones.data(), 8 * s.tombstones.size());
    if (!w.put_count(node_count)) return std::unexpected(too_long("nodes"));
    return w;
}

// Must be followed by exactly `layers` calls of layer() and then one of vector(); the writer does
// not count them.
DbResult<void> CompactSnapshotWriter::node_head(uint64_t id, uint64_t top_layer, size_t layers) {
    put<uint64_t>(id);
    put<uint64_t>(top_layer);
    if (!put_count(layers)) return std::unexpected(too_long("layers"));
    return {};
}

DbResult<void> CompactSnapshotWriter::layer(std::span<const uint64_t> ids) {
    if (!put_count(ids.size())) return std::unexpected(too_long("neighbors"));
    put_raw(ids.data(), 8 * ids.size());
    return {};
}

DbResult<void> CompactSnapshotWriter::vector(std::span<const float> v, const std::optional<QuantizedVector8>& q) {
    // Tested before this call appends anything, and in the second version too, although the
    // components are not written there. The node's head and layers are already in the buffer by
    // then, so a writer that has returned an error cannot be finished.
    const bool finite = std::all_of(v.begin(), v.end(), [](float f) { return std::isfinite(f); }) &&
                        (!q || (std::isfinite(q->min_val) && std::isfinite(q->max_val) && std::isfinite(q->step)));
    if (!finite) {
        return std::unexpected(
            DbError::constraint(fmt::format("Vector snapshot of table '{}' holds a non-finite value", table_name_)));
    }
    if (!vectors_in_rows_) {
        if (!put_count(v.size())) return std::unexpected(too_long("vector"));
        put_raw(v.data(), 4 * v.size());
    }
    put<uint8_t>(q ? 1 : 0);
    if (q) {
        if (!put_count(q->quantized.size())) return std::unexpected(too_long("quantized"));
        put_raw(q->quantized.data(), q->quantized.size());
        put<float>(q->min_val);
        put<float>(q->max_val);
        put<float>(q->step);
    }
    return {};
}

CompactRecordBytes CompactSnapshotWriter::finish() && {
    // The checksum is computed as the argument, before put appends it, so it covers the magic and
    // all fields but not itself.
    put<uint32_t>(crc32_dispatch({reinterpret_cast<const std::byte*>(out_.data()), out_.size()}));
    // Hands the buffer over without a copy, which leaves the writer spent; hence the && on the
    // method.
    return std::move(out_);
}

size_t CompactSnapshotWriter::node_bytes(size_t layers, size_t neighbours, size_t dimensions,
                                         const std::optional<QuantizedVector8>& q) {
    // The vector's count counts among the fewest bytes of a node, so the second version
    // asks four fewer.
    return kMinNodeBytes - (dimensions == 0 ? 4 : 0) + 4 * layers + 8 * neighbours + 4 * dimensions +
           (q ? 4 + q->quantized.size() + 12 : 0);
}

size_t CompactSnapshotWriter::head_bytes(const VectorSnapshotRecord& head) {
    // The 5 and the 9 are a tag plus its value for the fingerprint and the entry point, counted as
    // if present, so this is an upper bound. A 4-byte name without tombstones gives 92.
    return kVectorSnapshotBinaryMagic.size() + 4 + head.table_name.size() + 5 + 8 + 1 + 4 * 8 + 1 + 9 + 8 + 4 +
           8 * head.snapshot.tombstones.size() + 4 + kCrcBytes;
}

DbResult<CompactRecordBytes> encode_vector_snapshot_binary(const VectorSnapshotRecord& rec, bool vectors_in_rows) {
    // The writer refuses a non-finite value as it meets it.
    const HnswSnapshot& s = rec.snapshot;
    // This first pass only adds up lengths, so that the buffer is reserved once and not regrown
    // while the nodes are appended.
    size_t bytes = CompactSnapshotWriter::head_bytes(rec);
    for (const HnswNode& node : s.nodes) {
        size_t neighbours = 0;
        for (const auto& layer : node.layer_neighbors) neighbours += layer.size();
        bytes += CompactSnapshotWriter::node_bytes(node.layer_neighbors.size(), neighbours,
                                                   vectors_in_rows ? 0 : node.vector.size(), node.quantized);
    }
    auto w = CompactSnapshotWriter::start(rec, s.nodes.size(), bytes, vectors_in_rows);
    if (!w) return std::unexpected(w.error());
    for (const HnswNode& n : s.nodes) {
        PELMORA_SNAP_TRY(w->node_head(n.id, n.top_layer, n.layer_neighbors.size()));
        for (const auto& layer : n.layer_neighbors) PELMORA_SNAP_TRY(w->layer(layer));
        PELMORA_SNAP_TRY(w->vector(n.vector, n.quantized));
    }
    return std::move(*w).finish();
}

bool is_binary_vector_snapshot(std::string_view payload) {
    return payload.starts_with(kVectorSnapshotBinaryMagic) || payload.starts_with(kVectorSnapshotRowVectorsMagic);
}

bool is_row_vectors_snapshot(std::string_view payload) {
    return payload.starts_with(kVectorSnapshotRowVectorsMagic);
}

DbResult<void> read_vector_snapshot_binary(std::string_view payload, VectorSnapshotRecord& rec,
                                           const std::function<void(uint32_t)>& node_count,
                                           const std::function<DbResult<void>(const CompactSnapshotNode&)>& take) {
    // Both magics are 8 bytes long, so one length serves either version. The minimum of 12 bytes
    // keeps the subtraction below from wrapping.
    if (!is_binary_vector_snapshot(payload) || payload.size() < kVectorSnapshotBinaryMagic.size() + kCrcBytes)
        return std::unexpected(DbError::corrupted("Not a vector snapshot"));
    const std::string_view body = payload.substr(0, payload.size() - kCrcBytes);
    uint32_t stored_crc = 0;
    std::memcpy(&stored_crc, payload.data() + body.size(), kCrcBytes);
    if (crc32_dispatch({reinterpret_cast<const std::byte*>(body.data()), body.size()}) != stored_crc)
        return std::unexpected(DbError::corrupted("Vector snapshot checksum mismatch"));

    Reader r(body.substr(kVectorSnapshotBinaryMagic.size()));
    HnswSnapshot& s = rec.snapshot;
    std::string_view name;
    PELMORA_SNAP_READ(name, r.bytes("table_name"));
    if (!platform::is_valid_utf8(name)) return std::unexpected(DbError::corrupted("Invalid UTF-8 in table_name"));
    rec.table_name = std::string(name);
    bool flag = false;
    PELMORA_SNAP_READ(flag, r.flag("table_fingerprint"));
    // Without the tag the field is left as the caller passed it, as with entry_point below, so
    // `rec` should come in freshly constructed.
    if (flag) PELMORA_SNAP_READ(rec.table_fingerprint, r.get<uint32_t>("table_fingerprint"));
    PELMORA_SNAP_READ(s.dimensions, r.get<uint64_t>("dimensions"));
    uint8_t metric = 0;
    PELMORA_SNAP_READ(metric, r.get<uint8_t>("metric"));
    // The bound is the last enumerator: a metric added after DotProduct has to move it, or its
    // snapshots are refused.
    if (metric > static_cast<uint8_t>(DistanceMetric::DotProduct))
        return std::unexpected(DbError::corrupted(fmt::format("Unknown HNSW distance metric {}", metric)));
    s.metric = static_cast<DistanceMetric>(metric);
    PELMORA_SNAP_READ(s.config.m, r.get<uint64_t>("config.m"));
    PELMORA_SNAP_READ(s.config.m0, r.get<uint64_t>("config.m0"));
    PELMORA_SNAP_READ(s.config.ef_construction, r.get<uint64_t>("config.ef_construction"));
    PELMORA_SNAP_READ(s.config.ef_search, r.get<uint64_t>("config.ef_search"));
    PELMORA_SNAP_READ(s.config.quantize_sq8, r.flag("quantize_sq8"));
    PELMORA_SNAP_READ(flag, r.flag("entry_point"));
    if (flag) PELMORA_SNAP_READ(s.entry_point, r.get<uint64_t>("entry_point"));
    PELMORA_SNAP_READ(s.max_level, r.get<uint64_t>("max_level"));
    PELMORA_SNAP_TRY(r.array(s.tombstones, "tombstones"));
    uint32_t nodes = 0;
    const bool vectors_in_rows = is_row_vectors_snapshot(payload);
    // The minimum follows the version, 25 bytes or 21. With 84 bytes left the first allows 3 nodes
    // and the second 4; using 25 for both could refuse a valid second-version payload of small
    // nodes.
    PELMORA_SNAP_READ(nodes, r.count(kMinNodeBytes - (vectors_in_rows ? 4 : 0), "nodes"));
    node_count(nodes);
    // One node serves the whole loop, keeping the capacity of its layer list. `take` must copy
    // what it wants to keep, since the next round overwrites it.
    CompactSnapshotNode node;
    for (uint32_t i = 0; i < nodes; ++i) {
        PELMORA_SNAP_TRY(read_node(r, node, vectors_in_rows));
        PELMORA_SNAP_TRY(take(node));
    }
    // Reached only after `take` has seen the nodes, so a caller must drop what it built when this,
    // or an error midway, is returned.
    if (r.left() != 0)
        return std::unexpected(DbError::corrupted(fmt::format("Trailing {} bytes in vector snapshot", r.left())));
    return {};
}

DbResult<VectorSnapshotRecord> decode_vector_snapshot_binary(std::string_view payload) {
    VectorSnapshotRecord rec;
    std::vector<HnswNode>& nodes = rec.snapshot.nodes;
    // The count has passed its bounds check before the first callback runs, so the reserve is
    // limited by the payload's size.
    auto read = read_vector_snapshot_binary(
        payload, rec, [&](uint32_t count) { nodes.reserve(count); },
        [&](const CompactSnapshotNode& v) -> DbResult<void> {
            HnswNode& n = nodes.emplace_back();
            n.id = v.id;
            n.top_layer = v.top_layer;
            n.layer_neighbors.resize(v.layers.size());
            for (size_t l = 0; l < v.layers.size(); ++l) copy_compact_values(v.layers[l], n.layer_neighbors[l]);
            // In the second version the view is empty and so is the node's vector; the caller has
            // to supply the components from the table's rows.
            copy_compact_values(v.vector, n.vector);
            n.quantized = v.quantized;
            return {};
        });
    if (!read) return std::unexpected(read.error());
    return rec;
}

}  // namespace pelmora
