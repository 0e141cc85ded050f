// CatalogStorage: what the catalog needs of the database file, as one narrow interface.
//
// The catalog keeps its rows in the tree rooted at page 1 and stamps the file header after
// every schema change. The pager-and-B-tree implementation lives beside the B-tree; tests
// use an in-memory double. Every call runs inside the caller's transaction, so a failed
// statement's partial writes vanish with its rollback.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/sql/value.h"

namespace pelmora {

class CatalogStorage {
public:
    virtual ~CatalogStorage() = default;

    [[nodiscard]] virtual bool read_only() const = 0;
    // Page 1's tree: true when it exists; false for a fresh file (nothing stored yet).
    // A page 1 whose tree header is damaged is Corrupted.
    [[nodiscard]] virtual DbResult<bool> catalog_tree_exists() = 0;
    // Writes the empty leaf header at byte 100 of page 1.
    [[nodiscard]] virtual DbResult<void> init_catalog_tree() = 0;

    // Tree rows, by root page; keys ascending.
    [[nodiscard]] virtual DbResult<std::vector<std::pair<uint64_t, std::string>>> collect_all(uint32_t root) = 0;
    // The same rows one at a time, keys ascending, without keeping them: `visit` sees each
    // payload only during its call. An error of `visit` ends the walk and is returned.
    using RowVisitor = std::function<DbResult<void>(uint64_t key, std::string_view payload)>;
    [[nodiscard]] virtual DbResult<void> scan_all(uint32_t root, const RowVisitor& visit) {
        auto rows = collect_all(root);
        if (!rows) return std::unexpected(rows.error());
        for (const auto& [key, payload] : *rows) {
            if (auto r = visit(key, payload); !r) return r;
        }
        return {};
    }
    [[nodiscard]] virtual DbResult<void> insert(uint32_t root, uint64_t key, std::string_view payload) = 0;
    [[nodiscard]] virtual DbResult<void> remove(uint32_t root, uint64_t key) = 0;
    [[nodiscard]] virtual DbResult<std::optional<std::string>> get(uint32_t root, uint64_t key) = 0;
    // Largest key below 2^63 (negative row ids sit above it), none when there is none.
    [[nodiscard]] virtual DbResult<std::optional<uint64_t>> last_key(uint32_t root) = 0;
    // Allocates a page and writes an empty leaf into it; returns its number.
    [[nodiscard]] virtual DbResult<uint32_t> create_tree() = 0;

    // Row records: decode against column names (missing trailing values are NULL), encode.
    [[nodiscard]] virtual DbResult<std::vector<Value>> decode_record(std::string_view payload,
                                                                     const std::vector<std::string>& names) = 0;
    [[nodiscard]] virtual DbResult<std::string> encode_record(const std::vector<Value>& values) = 0;

    // Adds 1 to the header's schema counter (wrapping) and rewrites page 1's header with a
    // fresh checksum.
    [[nodiscard]] virtual DbResult<void> stamp_schema_change() = 0;

    // The header word naming the root of "__sys_vector_snapshots" (0: none); setting it
    // rewrites the header.
    [[nodiscard]] virtual uint32_t vector_snapshot_root() const = 0;
    [[nodiscard]] virtual DbResult<void> set_vector_snapshot_root(uint32_t root) = 0;
};

}  // namespace pelmora
