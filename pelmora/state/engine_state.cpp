/*
 * Builds the in-memory state of a database and parses SQL through two caches kept in that state.
 * Opening takes two steps: create loads the catalog and the version stamp, then
 * load_graph_and_vectors fills the graph and vector indexes from that catalog. Both parse
 * functions look up the text first and store only successful parses.
 */
#include "pelmora/state/engine_state.h"

#include "pelmora/catalog/pager_catalog_storage.h"
#include "pelmora/catalog/time_travel.h"
#include "pelmora/state/exact_vector_index.h"
#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser.h"

namespace pelmora {

DbResult<EngineState> EngineState::create(Pager& pager) {
    PagerCatalogStorage store(pager);
    auto catalog = Catalog::load(store);
    if (!catalog) return std::unexpected(catalog.error());
    EngineState state;
    state.catalog = std::move(*catalog);
    // The map must exist before load_graph_and_vectors runs, which dereferences it.
    state.vector_indexes = make_vector_index_map();
    state.functions = FunctionRegistry::with_builtins();
    auto stamp = recover_last_version_stamp(state.catalog, store);
    if (!stamp) return std::unexpected(stamp.error());
    state.version_stamp = *stamp;
    return state;
}

DbResult<void> load_graph_and_vectors(EngineState& state, Pager& pager) {
    PagerCatalogStorage store(pager);
    if (auto r = load_graph_tables(state.catalog, store, state.graph); !r) return r;
    return restore_vector_snapshots(state.catalog, store, *state.vector_indexes);
}

DbResult<std::optional<Statement>> parse_sql_cached(EngineState& state, std::string_view sql) {
    const StatementProbe probe{sql, statement_text_hash(sql)};
    if (!state.statement_cache.empty()) {
        auto it = state.statement_cache.find(probe);
        // The caller gets its own copy, so changing the returned statement leaves the cached one
        // as it was.
        if (it != state.statement_cache.end()) return std::optional<Statement>(it->second);
    }
    auto tokens = tokenize_sql(sql);
    if (!tokens) return std::unexpected(tokens.error());
    if (tokens->empty()) return std::optional<Statement>();
    auto parsed = parse_statement(*tokens);
    if (!parsed) return std::unexpected(parsed.error());
    // Eviction waits until the parse has succeeded, so a faulty text pushes nothing out. At 256
    // entries the oldest leaves, and the insert below brings the count back to 256.
    if (state.statement_cache.size() >= kStatementCacheCapacity && !state.statement_cache_keys.empty()) {
        if (auto old = state.statement_cache.find(*state.statement_cache_keys.front());
            old != state.statement_cache.end())
            state.statement_cache.erase(old);
        // The front pointer refers to the key of the entry just erased, so it must leave the queue
        // before anything reads it again.
        state.statement_cache_keys.pop_front();
    }
    auto [entry, added] = state.statement_cache.insert_or_assign(StatementKey{std::string(sql), probe.hash}, *parsed);
    // Queued only for a new entry, so each key stands in the queue once.
    if (added) state.statement_cache_keys.push_back(&entry->first);
    return std::optional<Statement>(std::move(*parsed));
}

DbResult<WhereExpr> parse_expression_cached(EngineState& state, std::string_view text) {
    if (!state.expression_cache.empty()) {
        auto it = state.expression_cache.find(std::string(text));
        if (it != state.expression_cache.end()) return it->second;
    }
    auto tokens = tokenize_sql(text);
    if (!tokens) return std::unexpected(tokens.error());
    size_t pos = 0;
    auto cond = parse_condition(*tokens, pos);
    if (!cond) return std::unexpected(cond.error());
    // No order is kept here: the 257th text empties the cache and is then its only entry.
    if (state.expression_cache.size() >= kExpressionCacheCapacity) state.expression_cache.clear();
    state.expression_cache.insert_or_assign(std::string(text), *cond);
    return std::move(*cond);
}

}  // namespace pelmora
