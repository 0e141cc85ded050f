/*
 * Carries out the catalog's storage operations on a pager's pages and B-trees. Rows travel as byte
 * payloads under 64-bit keys, and each tree is named by its root page number. The catalog's own
 * tree starts in page 1, which it shares with the file header, so catalog_tree_exists has to
 * answer false before init_catalog_tree lays a leaf there. Errors from the pager, the B-tree
 * functions and the codec go back to the caller as DbResult errors.
 */
#include "pelmora/catalog/pager_catalog_storage.h"

#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/page_cells.h"
#include "pelmora/btree/record_codec.h"

namespace pelmora {

namespace {

// Only reinterprets the characters as bytes without copying, so the span is valid no longer than
// the text behind the view.
std::span<const uint8_t> text_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

DbResult<bool> PagerCatalogStorage::catalog_tree_exists() {
    auto page = pager_.get_page(1);
    if (!page) return std::unexpected(page.error());
    auto bytes = as_u8(std::span<const std::byte>(*page));
    // Offset 100 is read next, so the page needs at least 101 bytes; exactly 100 is already
    // refused.
    if (bytes.size() <= 100) return std::unexpected(DbError::corrupted("Page 1 too short for the catalog tree"));
    // A freshly created file has nothing after the header: kind byte 0.
    if (bytes[100] == 0) return false;
    // Writing a fresh leaf over a damaged header would cut off every definition: refuse.
    auto header = read_page_header(bytes, 1);
    // Only whether the header parses matters here; its contents are not used.
    if (!header) return std::unexpected(header.error());
    return true;
}

// Rewrites page 1 as an empty leaf without looking at what is there, so call it only after
// catalog_tree_exists has returned false.
DbResult<void> PagerCatalogStorage::init_catalog_tree() {
    auto page = pager_.get_page(1);
    if (!page) return std::unexpected(page.error());
    init_leaf_page(as_u8(std::span<std::byte>(*page)), 1);
    return pager_.write_page(1, *page);
}

DbResult<std::vector<std::pair<uint64_t, std::string>>> PagerCatalogStorage::collect_all(uint32_t root) {
    auto cells = btree_collect_all(pager_, root);
    if (!cells) return std::unexpected(cells.error());
    std::vector<std::pair<uint64_t, std::string>> out;
    out.reserve(cells->size());
    for (auto& c : *cells) {
        out.emplace_back(c.row_id, std::string(reinterpret_cast<const char*>(c.payload.data()), c.payload.size()));
    }
    return out;
}

DbResult<void> PagerCatalogStorage::scan_all(uint32_t root, const RowVisitor& visit) {
    // Holds the visitor's error while the callback returns false to end the scan early; without it
    // a stopped scan would look like a finished one.
    std::optional<DbError> failed;
    auto r = btree_scan_all(pager_, root, [&](uint64_t key, std::span<const uint8_t> payload) -> DbResult<bool> {
        auto v = visit(key, {reinterpret_cast<const char*>(payload.data()), payload.size()});
        if (v) return true;
        failed = std::move(v.error());
        return false;
    });
    // A failure of the scan itself is reported ahead of one from the visitor.
    if (!r) return r;
    if (failed) return std::unexpected(std::move(*failed));
    return {};
}

DbResult<void> PagerCatalogStorage::insert(uint32_t root, uint64_t key, std::string_view payload) {
    return btree_insert(pager_, root, key, text_bytes(payload));
}

DbResult<void> PagerCatalogStorage::remove(uint32_t root, uint64_t key) {
    // The value btree_delete returns on success is dropped, so the caller learns only that no
    // error occurred.
    auto r = btree_delete(pager_, root, key);
    if (!r) return std::unexpected(r.error());
    return {};
}

DbResult<std::optional<std::string>> PagerCatalogStorage::get(uint32_t root, uint64_t key) {
    auto r = btree_get(pager_, root, key);
    if (!r) return std::unexpected(r.error());
    // A missing key is a success holding an empty optional, distinct from a stored empty payload
    // and from an error.
    if (!*r) return std::optional<std::string>();
    return std::optional<std::string>(std::string(reinterpret_cast<const char*>((*r)->data()), (*r)->size()));
}

DbResult<std::optional<uint64_t>> PagerCatalogStorage::last_key(uint32_t root) {
    // The bound is 2^63 - 1, the largest value a signed 64-bit integer can hold.
    return btree_last_key(pager_, root, (uint64_t{1} << 63) - 1);
}

DbResult<uint32_t> PagerCatalogStorage::create_tree() {
    auto page_no = pager_.allocate_page();
    if (!page_no) return std::unexpected(page_no.error());
    // The leaf is built in a zeroed buffer of full page size, and the page number is handed out
    // only once the write has succeeded.
    std::vector<std::byte> page(pager_.page_size(), std::byte{0});
    init_leaf_page(as_u8(std::span<std::byte>(page)), *page_no);
    if (auto r = pager_.write_page(*page_no, page); !r) return std::unexpected(r.error());
    return *page_no;
}

DbResult<std::vector<Value>> PagerCatalogStorage::decode_record(std::string_view payload,
                                                                const std::vector<std::string>& names) {
    auto row = decode_record_columns(text_bytes(payload), names);
    if (!row) return std::unexpected(row.error());
    return std::move(row->values);
}

DbResult<std::string> PagerCatalogStorage::encode_record(const std::vector<Value>& values) {
    // The namespace qualifier is needed: a plain encode_record would find this member instead of
    // the codec's free function.
    auto bytes = pelmora::encode_record(values);
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

DbResult<void> PagerCatalogStorage::stamp_schema_change() {
    auto& h = pager_.mutable_header();
    h.schema_counter = h.schema_counter + 1;  // wraps
    return pager_.store_header();
}

DbResult<void> PagerCatalogStorage::set_vector_snapshot_root(uint32_t root) {
    pager_.mutable_header().vector_snapshot_root = root;
    return pager_.store_header();
}

}  // namespace pelmora
