// MemoryEntry: one memory of a database's long-term memory store, and its stored form.
//
// Every entry is one row of "__sys_memory": the key is the entry id and the payload is the
// memory entry record, the magic "PMMEM001" followed by the eighteen fields in declaration
// order (binary_codec.h encodings, no checksum; the record ends where the payload ends).
// The smallest record, with empty texts and nothing optional, is 79 bytes. A JSON form of
// an entry (object or array) is read for rows written that way, never written.
//
// The memory index owns the entries; searches and listings hand out copies. Limits on the
// fields are the memory index's business, not the record's.
//
// The texts and vectors are std::pmr types so that a load can put them in its arena
// (memory_arena.h); an entry made any other way, and every copy, holds them on the heap.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/catalog/catalog.h"
#include "pelmora/error/db_error.h"
#include "pelmora/memory/binary_codec.h"
#include "pelmora/pager/pager.h"

namespace pelmora {

inline constexpr const char* kMemoryTable = "__sys_memory";
inline constexpr char kMemoryRecordMagic[] = "PMMEM001";
inline constexpr size_t kMinMemoryRecordBytes = 79;

using MemoryText = std::pmr::string;
using MemoryVector = std::pmr::vector<float>;

struct MemoryEntry {
    MemoryEntry() = default;
    // The texts, tags and vector made from `arena` (what is set later through emplace or
    // assignment goes there too).
    explicit MemoryEntry(std::pmr::memory_resource* arena) : content(arena), tags(arena), content_hash(arena) {}

    uint64_t id = 0;
    MemoryText content;
    std::optional<MemoryVector> vector;
    uint64_t timestamp = 0;      // Unix seconds of the first store
    uint64_t last_accessed = 0;  // Unix seconds
    float importance = 0;
    uint32_t access_count = 0;
    std::pmr::vector<MemoryText> tags;
    std::vector<uint64_t> associations;
    std::optional<MemoryText> namespace_name;
    std::optional<MemoryText> session_id;
    std::optional<MemoryText> external_id;
    std::optional<MemoryText> source_version;
    std::optional<MemoryText> embedding_model;
    std::optional<uint64_t> expires_at;  // Unix seconds
    uint64_t revision = 0;
    uint64_t updated_at = 0;
    MemoryText content_hash;  // SHA-256 of content, 64 lower-case hex digits

    // A copy on the heap.
    [[nodiscard]] MemoryEntry clone() const { return *this; }
};

// Whether two optional texts of any string types are both none or hold the same bytes.
template <typename A, typename B>
[[nodiscard]] bool same_text(const std::optional<A>& a, const std::optional<B>& b) {
    return a.has_value() == b.has_value() && (!a || std::string_view(*a) == std::string_view(*b));
}

// Copies between the entry's field types and the plain ones.
[[nodiscard]] inline std::string plain_text(std::string_view text) { return std::string(text); }
[[nodiscard]] inline std::optional<std::string> plain_text(const std::optional<MemoryText>& text) {
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}
[[nodiscard]] std::vector<std::string> plain_texts(std::span<const MemoryText> texts);
[[nodiscard]] std::optional<MemoryText> memory_text(const std::optional<std::string>& text);
[[nodiscard]] std::pmr::vector<MemoryText> memory_texts(std::span<const std::string> texts);
[[nodiscard]] std::optional<MemoryVector> memory_vector(const std::optional<std::vector<float>>& v);

// The columns of "__sys_memory" and "__sys_memory_index": `id` (integer, primary key) and
// `payload` (blob). The payload is the record itself, not the row format of ordinary tables.
[[nodiscard]] inline std::vector<ColumnDef> memory_table_columns() { return key_payload_columns(DataType::Kind::Blob); }

// The record of an entry. Fails only on a length above u32::MAX, naming the field.
[[nodiscard]] DbResult<BinaryBuffer> encode_memory_entry(const MemoryEntry& entry);

// Writes the entry's row into "__sys_memory" (created on first use), replacing the row of
// the same id. The caller holds the pager and engine state for writing and has a
// transaction or savepoint open; the memory index is left alone.
[[nodiscard]] DbResult<void> store_memory_entry(Catalog& catalog, Pager& pager, const MemoryEntry& entry);

// One stored payload: the record when it begins with the magic, else the JSON form. `key`
// only appears in the JSON form's failure text; comparing it with the id is the caller's.
// The entry's texts and vector come from `arena`.
[[nodiscard]] DbResult<MemoryEntry> decode_memory_entry(
    uint64_t key, std::span<const uint8_t> payload, std::pmr::memory_resource* arena = std::pmr::get_default_resource());

}  // namespace pelmora
