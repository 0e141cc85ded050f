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
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pelmora/catalog/catalog.h"
#include "pelmora/error/db_error.h"
#include "pelmora/memory/binary_codec.h"
#include "pelmora/pager/pager.h"

namespace pelmora {

inline constexpr const char* kMemoryTable = "__sys_memory";
inline constexpr char kMemoryRecordMagic[] = "PMMEM001";
inline constexpr size_t kMinMemoryRecordBytes = 79;

struct MemoryEntry {
    uint64_t id = 0;
    std::string content;
    std::optional<std::vector<float>> vector;
    uint64_t timestamp = 0;      // Unix seconds of the first store
    uint64_t last_accessed = 0;  // Unix seconds
    float importance = 0;
    uint32_t access_count = 0;
    std::vector<std::string> tags;
    std::vector<uint64_t> associations;
    std::optional<std::string> namespace_name;
    std::optional<std::string> session_id;
    std::optional<std::string> external_id;
    std::optional<std::string> source_version;
    std::optional<std::string> embedding_model;
    std::optional<uint64_t> expires_at;  // Unix seconds
    uint64_t revision = 0;
    uint64_t updated_at = 0;
    std::string content_hash;  // SHA-256 of content, 64 lower-case hex digits

    [[nodiscard]] MemoryEntry clone() const { return *this; }
};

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
[[nodiscard]] DbResult<MemoryEntry> decode_memory_entry(uint64_t key, std::span<const uint8_t> payload);

}  // namespace pelmora
