// The compact stored form of a VectorSnapshotRecord, written beside the JSON form: an
// index of 20,000 vectors of 784 components parses from JSON in many seconds, and from
// this form in the time of a copy.
//
// Layout, little-endian, no padding:
//   magic "PVSNAP01"; table_name (u32 length, UTF-8 bytes); table_fingerprint (tag byte
//   0/1, then u32); dimensions u64; metric byte (0 Cosine, 1 Euclidean, 2 DotProduct);
//   config m, m0, ef_construction, ef_search (u64 each), quantize_sq8 (byte 0/1);
//   entry_point (tag byte, then u64); max_level u64; tombstones (u32 count, u64 each);
//   nodes (u32 count), each: id u64, top_layer u64, layers (u32 count, each a u32 count
//   of u64 ids), vector (u32 count of f32), quantized (tag byte, then u32 count of code
//   bytes, min_val, max_val, step as f32); then the CRC-32 of every byte before it.
//
// A second version, magic "PVSNAP02", is the same but for each node's vector: nothing is
// written where the u32 count and the f32 components stand, because the table's row holds
// that vector already; the reader takes each from its row (its node's `vector` is empty).
//
// The reader trusts nothing: the checksum, every tag, every count (against the bytes
// left, before anything is allocated) and the end of the payload are checked, and any
// failure is DbError::Corrupted, so the caller rebuilds the index from its rows.
#pragma once

#include <cstring>
#include <cstdint>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/catalog/vector_snapshot.h"

namespace pelmora {

inline constexpr std::string_view kVectorSnapshotBinaryMagic = "PVSNAP01";
inline constexpr std::string_view kVectorSnapshotRowVectorsMagic = "PVSNAP02";

// Non-finite values are refused (Constraint), as for the JSON form; counts above
// u32::MAX are Corrupted. With `vectors_in_rows`, the second version.
[[nodiscard]] DbResult<CompactRecordBytes> encode_vector_snapshot_binary(const VectorSnapshotRecord& record,
                                                                        bool vectors_in_rows = false);
// Every vector component and SQ8 bound is finite (what both stored forms require).
[[nodiscard]] bool snapshot_values_finite(const HnswSnapshot& snapshot);
// Either version of the compact form.
[[nodiscard]] bool is_binary_vector_snapshot(std::string_view payload);
// The second version: the vectors are the table rows'.
[[nodiscard]] bool is_row_vectors_snapshot(std::string_view payload);

// The compact form written node by node, for a writer that keeps its nodes its own way:
// start, then per node node_head, one layer per list and vector, then finish.
class CompactSnapshotWriter {
public:
    // Every field of `head` but its node list (not read); `node_count` nodes follow, and
    // `bytes` (head_bytes plus each node_bytes) sizes the buffer once. With
    // `vectors_in_rows`, the second version: vector() writes no components.
    [[nodiscard]] static DbResult<CompactSnapshotWriter> start(const VectorSnapshotRecord& head, size_t node_count,
                                                               size_t bytes, bool vectors_in_rows = false);
    [[nodiscard]] DbResult<void> node_head(uint64_t id, uint64_t top_layer, size_t layers);
    [[nodiscard]] DbResult<void> layer(std::span<const uint64_t> ids);
    // A non-finite component or SQ8 bound is refused (Constraint).
    [[nodiscard]] DbResult<void> vector(std::span<const float> v, const std::optional<QuantizedVector8>& q);
    // The bytes with their checksum.
    [[nodiscard]] CompactRecordBytes finish() &&;

    [[nodiscard]] static size_t head_bytes(const VectorSnapshotRecord& head);
    // `dimensions` 0 for the second version.
    [[nodiscard]] static size_t node_bytes(size_t layers, size_t neighbours, size_t dimensions,
                                           const std::optional<QuantizedVector8>& q);

private:
    CompactSnapshotWriter(std::string table_name, bool vectors_in_rows)
        : table_name_(std::move(table_name)), vectors_in_rows_(vectors_in_rows) {}
    template <typename T>
    void put(T v) {
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        out_.append(b, sizeof(T));
    }
    void put_raw(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
    // False when the count does not fit its u32.
    [[nodiscard]] bool put_count(size_t n) {
        if (n > UINT32_MAX) return false;
        put(static_cast<uint32_t>(n));
        return true;
    }

    std::string table_name_;  // named in the refusal of a non-finite value
    bool vectors_in_rows_ = false;
    CompactRecordBytes out_;
};
[[nodiscard]] DbResult<VectorSnapshotRecord> decode_vector_snapshot_binary(std::string_view payload);

// One node of the compact form as the reader meets it. Its neighbour ids and vector are
// views of the stored bytes (little-endian, unaligned): copy_compact_values reads them.
struct CompactSnapshotNode {
    uint64_t id = 0;
    uint64_t top_layer = 0;
    std::vector<std::string_view> layers;  // 8 bytes per neighbour id
    std::string_view vector;               // 4 bytes per component; empty in the second version
    std::optional<QuantizedVector8> quantized;
};

template <typename T>
void copy_compact_values(std::string_view bytes, std::vector<T>& out) {
    out.resize(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
}

// The compact form read without a node list, for a reader that keeps the nodes its own
// way: `record` gets every other field, then `node_count` is told how many nodes follow
// and `take` sees each in stored order. Checked as decode_vector_snapshot_binary checks
// (the checksum before anything else); an error of `take` ends the walk and is returned.
[[nodiscard]] DbResult<void> read_vector_snapshot_binary(
    std::string_view payload, VectorSnapshotRecord& record, const std::function<void(uint32_t)>& node_count,
    const std::function<DbResult<void>(const CompactSnapshotNode&)>& take);

}  // namespace pelmora
