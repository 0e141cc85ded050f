// In-memory CatalogStorage for catalog tests: trees as ordered maps, records as value lists.
#pragma once

#include <map>

#include "pelmora/catalog/catalog_storage.h"
#include "pelmora/catalog/value_json.h"

namespace pelmora {

// Roots are looked up with operator[], so touching an unknown page creates an empty tree instead
// of failing. Tests may edit trees directly, which bypasses the write counter.
class MemoryCatalogStorage : public CatalogStorage {
public:
    std::map<uint32_t, std::map<uint64_t, std::string>> trees;
    bool tree_exists = false;
    bool readonly = false;
    uint32_t schema_counter = 0;
    uint32_t next_page = 2;
    // Grows with each mutating call that succeeds; an injected insert failure returns before the
    // count.
    size_t writes = 0;
    int fail_inserts_after = -1;  // >= 0: that many inserts succeed, then they fail

    bool read_only() const override { return readonly; }
    DbResult<bool> catalog_tree_exists() override { return tree_exists; }
    DbResult<void> init_catalog_tree() override {
        ++writes;
        tree_exists = true;
        // The bare subscript creates an empty tree at page 1. Since next_page starts at 2,
        // create_tree does not hand that page out again.
        trees[1];
        return {};
    }
    DbResult<std::vector<std::pair<uint64_t, std::string>>> collect_all(uint32_t root) override {
        // Map iteration gives ascending unsigned key order.
        std::vector<std::pair<uint64_t, std::string>> out(trees[root].begin(), trees[root].end());
        return out;
    }
    DbResult<void> insert(uint32_t root, uint64_t key, std::string_view payload) override {
        // With a start value of 2, two inserts take the counter to 0, then the third and later
        // ones fail until a test resets it. Only inserts are affected.
        if (fail_inserts_after == 0) return std::unexpected(DbError::internal("injected insert failure"));
        if (fail_inserts_after > 0) --fail_inserts_after;
        ++writes;
        trees[root][key] = std::string(payload);
        return {};
    }
    DbResult<void> remove(uint32_t root, uint64_t key) override {
        ++writes;
        trees[root].erase(key);
        return {};
    }
    DbResult<std::optional<std::string>> get(uint32_t root, uint64_t key) override {
        auto& t = trees[root];
        auto it = t.find(key);
        // A missing key is a success holding an empty optional, which keeps it apart from a
        // storage error.
        if (it == t.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    DbResult<std::optional<uint64_t>> last_key(uint32_t root) override {
        auto& t = trees[root];
        // Finds the largest key below 2^63. With keys 3 and 2^63 + 1, lower_bound lands on the
        // second and prev gives 3. When no key lies below the bound, the iterator equals begin and
        // the result is empty.
        auto it = t.lower_bound(uint64_t{1} << 63);
        if (it == t.begin()) return std::optional<uint64_t>();
        return std::optional<uint64_t>(std::prev(it)->first);
    }
    DbResult<uint32_t> create_tree() override {
        ++writes;
        trees[next_page];
        // Post-increment returns the page just created: 2 on the first call, then 3.
        return next_page++;
    }
    DbResult<std::vector<Value>> decode_record(std::string_view payload, const std::vector<std::string>& names) override {
        // Payloads are the JSON value lists that encode_record writes. A list shorter than names
        // is padded with nulls, so one stored value read under two names gives a null second
        // column; a longer list keeps its extra values.
        auto v = deserialize_value_list(payload);
        if (!v) return std::unexpected(DbError::corrupted(v.error().message()));
        while (v->size() < names.size()) v->push_back(Value::null());
        return *v;
    }
    DbResult<std::string> encode_record(const std::vector<Value>& values) override {
        std::string out;
        serialize_value_list(values, out);
        return out;
    }
    uint32_t snapshot_root = 0;
    uint32_t vector_snapshot_root() const override { return snapshot_root; }
    DbResult<void> set_vector_snapshot_root(uint32_t root) override {
        ++writes;
        snapshot_root = root;
        return {};
    }
    DbResult<void> stamp_schema_change() override {
        ++writes;
        ++schema_counter;
        return {};
    }
};

}  // namespace pelmora
