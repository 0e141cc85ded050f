// EngineState: the in-memory half of an open database — catalog, parse caches, graph
// store, vector and full-text maps, function registry and the session flags.
//
// One per Database, behind the engine-state lock (second of pager, engine state, memory
// index). Every member is guarded by that lock: exclusive for parsing and for every SQL
// statement, shared only for graph reads. Nothing here takes a lock of its own except the
// function registry.
//
// Parse caches hold parse results of text alone, so no schema change invalidates them.
// Statement cache: at most 256 entries, evicted first-in first-out over insertion (a hit
// does not make an entry younger). Expression cache: at most 256 entries, emptied at once
// when a new text would make it 257.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pelmora/btree/varint.h"
#include "pelmora/catalog/catalog.h"
#include "pelmora/catalog/vector_snapshot.h"
#include "pelmora/error/db_error.h"
#include "pelmora/state/row.h"
#include "pelmora/functions/function_registry.h"
#include "pelmora/graph/graph_store.h"
#include "pelmora/pager/pager.h"
#include "pelmora/vector/bm25_index.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

// Lower-cased CTE name to its materialised rows.
using CteMap = std::unordered_map<std::string, std::vector<Row>>;

inline constexpr size_t kStatementCacheCapacity = 256;
// A cached statement's text with its hash. A vector query's text runs to kilobytes: it is
// hashed once per statement, and the look-up, the insert and the bucket walks reuse that.
struct StatementKey {
    std::string text;
    size_t hash = 0;
};
// A text looked up as it is, without a copy.
struct StatementProbe {
    std::string_view text;
    size_t hash = 0;
};
inline size_t statement_text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }
// A plain text is hashed where it is looked up.
struct StatementKeyHash {
    using is_transparent = void;
    size_t operator()(const StatementKey& k) const { return k.hash; }
    size_t operator()(const StatementProbe& k) const { return k.hash; }
    size_t operator()(std::string_view text) const { return statement_text_hash(text); }
};
struct StatementKeyEqual {
    using is_transparent = void;
    bool operator()(const StatementKey& a, const StatementKey& b) const { return a.hash == b.hash && a.text == b.text; }
    bool operator()(const StatementProbe& a, const StatementKey& b) const { return a.hash == b.hash && a.text == b.text; }
    bool operator()(const StatementKey& a, const StatementProbe& b) const { return b.hash == a.hash && b.text == a.text; }
    bool operator()(std::string_view a, const StatementKey& b) const { return a == b.text; }
    bool operator()(const StatementKey& a, std::string_view b) const { return a.text == b; }
};
inline constexpr size_t kExpressionCacheCapacity = 256;
// Statements nested in a statement (subqueries, views, CTE bodies).
inline constexpr uint32_t kMaxStatementNesting = 64;

struct EngineState {
    Catalog catalog;
    std::unique_ptr<VectorIndexMap> vector_indexes;
    // Lower-cased table name to its full-text index; a missing one is built on first use.
    std::unordered_map<std::string, Bm25Index> fulltext_indexes;
    GraphStore graph;

    std::unordered_map<StatementKey, Statement, StatementKeyHash, StatementKeyEqual> statement_cache;
    // Oldest first; each points at its entry's key (node keys do not move).
    std::deque<const StatementKey*> statement_cache_keys;
    std::unordered_map<std::string, WhereExpr> expression_cache;

    CteMap active_ctes;
    // Column names of the active CTEs that gave no rows, where their statement tells them:
    // rows carry their names, and without rows an unknown column would pass unseen.
    std::unordered_map<std::string, std::vector<std::string>> empty_cte_columns;
    std::shared_ptr<FunctionRegistry> functions;

    bool system_versioning = false;
    bool foreign_keys = true;
    uint32_t trigger_depth = 0;
    uint32_t fk_cascade_depth = 0;
    uint32_t statement_depth = 0;  // nested statements now running
    uint64_t last_insert_row_id = 0;
    uint64_t version_stamp = 0;  // last time-travel stamp handed out

    // Scratch of the bulk insert paths, reused between rows.
    std::vector<Value> bulk_values;
    Bytes bulk_record;

    // A failed reload leaves the schema state unusable: every later statement reloads
    // first and fails until that succeeds.
    bool schema_stale = false;

    // Loads the catalog; every other member starts empty, flags at their defaults.
    [[nodiscard]] static DbResult<EngineState> create(Pager& pager);
};

// None when the text holds no token. Cached by exact bytes; errors are not cached.
[[nodiscard]] DbResult<std::optional<Statement>> parse_sql_cached(EngineState& state, std::string_view sql);
[[nodiscard]] DbResult<WhereExpr> parse_expression_cached(EngineState& state, std::string_view text);

// The graph tables and the vector indexes of a freshly loaded catalog, filled into
// `state` (used at open and by every reload).
[[nodiscard]] DbResult<void> load_graph_and_vectors(EngineState& state, Pager& pager);

}  // namespace pelmora
