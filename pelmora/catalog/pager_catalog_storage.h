// PagerCatalogStorage: CatalogStorage over an open Pager and its B-trees.
//
// Borrows the pager; the caller keeps it open and holds its write access while the catalog
// changes anything. Writes go into the pager's active transaction when there is one.
#pragma once

#include "pelmora/catalog/catalog_storage.h"
#include "pelmora/pager/pager.h"

namespace pelmora {

class PagerCatalogStorage final : public CatalogStorage {
public:
    explicit PagerCatalogStorage(Pager& pager) : pager_(pager) {}

    bool read_only() const override { return pager_.read_only(); }
    DbResult<bool> catalog_tree_exists() override;
    DbResult<void> init_catalog_tree() override;
    DbResult<std::vector<std::pair<uint64_t, std::string>>> collect_all(uint32_t root) override;
    DbResult<void> scan_all(uint32_t root, const RowVisitor& visit) override;
    DbResult<void> insert(uint32_t root, uint64_t key, std::string_view payload) override;
    DbResult<void> remove(uint32_t root, uint64_t key) override;
    DbResult<std::optional<std::string>> get(uint32_t root, uint64_t key) override;
    DbResult<std::optional<uint64_t>> last_key(uint32_t root) override;
    DbResult<uint32_t> create_tree() override;
    DbResult<std::vector<Value>> decode_record(std::string_view payload, const std::vector<std::string>& names) override;
    DbResult<std::string> encode_record(const std::vector<Value>& values) override;
    DbResult<void> stamp_schema_change() override;
    uint32_t vector_snapshot_root() const override { return pager_.header().vector_snapshot_root; }
    DbResult<void> set_vector_snapshot_root(uint32_t root) override;

    Pager& pager() { return pager_; }

private:
    Pager& pager_;
};

}  // namespace pelmora
