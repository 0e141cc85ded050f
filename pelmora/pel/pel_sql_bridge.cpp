/*
 * Answers text-level calls with one shared default engine, turning list strings into candidates
 * and engine results into a plain label, number or boolean. Lists that hold no items yield a fixed
 * word before the engine is asked. The grounded calls first look the model name up in a
 * lock-guarded registry and use the plain decision when it is absent.
 */
#include "pelmora/pel/pel_sql_bridge.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "pelmora/pel/pel_text.h"

namespace pelmora {
namespace {

struct GroundedRegistry {
    std::shared_mutex mutex;
    // Guarded by mutex: lower-cased model name -> example index.
    std::unordered_map<std::string, std::shared_ptr<const PelExampleIndex>> models;
};

GroundedRegistry& grounded_registry() {
    static GroundedRegistry registry;  // built once, thread-safe; lives until exit
    return registry;
}

bool is_strip_char(char c) { return c == ' ' || c == '"' || c == '\'' || c == '[' || c == ']'; }

// The views point into items, so the caller's vector must outlive their use.
std::vector<std::string_view> as_views(const std::vector<std::string>& items) {
    return std::vector<std::string_view>(items.begin(), items.end());
}

}  // namespace

const Pel& pel_default_engine() {
    static const Pel* engine = new Pel(PelConfig{});  // never dropped, by design
    return *engine;
}

// Splits on every comma, even inside quotes: ['bug', "sales",] gives bug and sales, but 'a,b'
// gives a and b. Empty pieces are dropped.
std::vector<std::string> parse_bracket_list(std::string_view list) {
    std::string_view s = pel_trim(list);
    // The size check keeps front and back off an empty view.
    if (s.size() > 1 && s.front() == '[' && s.back() == ']') s = pel_trim(s.substr(1, s.size() - 2));
    std::vector<std::string> items;
    size_t start = 0;
    while (true) {
        size_t comma = s.find(',', start);
        // After a trailing comma start equals the length, which substr accepts and answers with an
        // empty piece.
        std::string_view piece = pel_trim(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
        while (!piece.empty() && is_strip_char(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && is_strip_char(piece.back())) piece.remove_suffix(1);
        if (!piece.empty()) items.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return items;
}

DbResult<std::string> pel_classify_sql(std::string_view text, std::string_view list) {
    std::vector<std::string> items = parse_bracket_list(list);
    if (items.empty()) return std::string("unknown");
    auto choice = pel_default_engine().classify(text, as_views(items));
    if (!choice) return std::unexpected(choice.error());
    return std::move(choice->label);
}

DbResult<std::string> pel_route_sql(std::string_view text, std::string_view list) {
    std::vector<std::string> items = parse_bracket_list(list);
    if (items.empty()) return std::string("default");
    auto route = pel_default_engine().route(text, as_views(items));
    if (!route) return std::unexpected(route.error());
    return std::move(route->route);
}

DbResult<float> pel_score_sql(std::string_view text, std::string_view label) {
    return pel_default_engine().score(text, label).probability;
}

DbResult<bool> pel_verify_grounded_sql(std::string_view text, std::string_view claim, std::string_view model,
                                       uint64_t k) {
    const Pel& engine = pel_default_engine();
    // The shared pointer keeps the index alive for the whole search. For an unknown model k has no
    // effect, and the same configured threshold applies in both branches.
    if (auto index = grounded_model_lookup(model)) {
        auto verdict = engine.verify_grounded(text, claim, *index, static_cast<size_t>(k));
        if (!verdict) return std::unexpected(verdict.error());
        return verdict->accepted;
    }
    return engine.verify(text, claim, engine.config().threshold).accepted;
}

DbResult<std::string> pel_classify_grounded_sql(std::string_view text, std::string_view list,
                                                std::string_view model, uint64_t k) {
    std::vector<std::string> items = parse_bracket_list(list);
    if (items.empty()) return std::string("unknown");
    const Pel& engine = pel_default_engine();
    // Grounding changes only the confidence, which is not returned, so both branches pick the same
    // label; the grounded one can also fail with a search error.
    if (auto index = grounded_model_lookup(model)) {
        auto choice = engine.classify_grounded(text, as_views(items), *index, static_cast<size_t>(k));
        if (!choice) return std::unexpected(choice.error());
        return std::move(choice->label);
    }
    auto choice = engine.classify(text, as_views(items));
    if (!choice) return std::unexpected(choice.error());
    return std::move(choice->label);
}

// Lower-casing makes the lookup ignore case and happens before locking to keep the lock short. The
// returned copy shares ownership, so callers search without holding the lock; an unknown name
// gives null.
std::shared_ptr<const PelExampleIndex> grounded_model_lookup(std::string_view model) {
    GroundedRegistry& registry = grounded_registry();
    std::string key = pel_lower(model);
    std::shared_lock lock(registry.mutex);
    auto it = registry.models.find(key);
    return it == registry.models.end() ? nullptr : it->second;
}

}  // namespace pelmora
