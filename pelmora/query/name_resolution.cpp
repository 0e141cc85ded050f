// Name resolution: the names of expression texts, found by lexing them, checked against
// the sources of their SELECT.
#include "pelmora/query/name_resolution.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "pelmora/query/aggregates.h"
#include "pelmora/expressions/expression_eval.h"
#include "pelmora/query/grouping.h"
#include "pelmora/query/select_items.h"
#include "pelmora/state/text_scan.h"
#include "pelmora/pel/pel_sql_call.h"
#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser.h"
#include "platform/unicode.h"

namespace pelmora {

using exec_text::ieq;

namespace {

// What one expression text names: column references (the parts of a dotted name) and the
// functions it calls.
struct Names {
    std::vector<std::vector<std::string>> references;
    std::vector<std::string> calls;
};

// LIKE and MATCH may name columns, but between two operands they are operators.
bool is_name_token(const Token& t) {
    if (t.is(Tok::Like) || t.is(Tok::Match)) return false;
    return t.is(Tok::Ident) || keyword_name(t.kind()) != nullptr;
}

std::string name_text(const Token& t) { return t.is(Tok::Ident) ? t.text() : keyword_name(t.kind()); }

// Index just past the ")" that closes the "(" at `open`, or the end.
size_t past_close(Tokens t, size_t open) {
    int depth = 0;
    for (size_t i = open; i < t.size(); ++i) {
        if (t[i].is(Tok::OpenParen)) ++depth;
        else if (t[i].is(Tok::CloseParen) && --depth == 0) return i + 1;
    }
    return t.size();
}

// A name chain at `i`: name (. name)*, JSON path steps that are numbers included.
size_t read_reference(Tokens t, size_t i, Names& out) {
    std::vector<std::string> parts{name_text(t[i])};
    size_t j = i + 1;
    while (j + 1 < t.size() && t[j].is(Tok::Dot) && (is_name_token(t[j + 1]) || t[j + 1].is(Tok::IntLit))) {
        if (!t[j + 1].is(Tok::IntLit)) parts.push_back(name_text(t[j + 1]));
        j += 2;
    }
    out.references.push_back(std::move(parts));
    return j;
}

// PARTITION BY and ORDER BY of a window name columns; the frame words name nothing.
void scan_window(Tokens t, Names& out) {
    for (size_t i = 0; i < t.size();) {
        switch (t[i].kind()) {
            case Tok::Partition: case Tok::Order: case Tok::By: case Tok::Asc: case Tok::Desc: case Tok::Rows:
            case Tok::Between: case Tok::And: case Tok::Unbounded: case Tok::Preceding: case Tok::Following:
            case Tok::Current: case Tok::Row:
                ++i;
                continue;
            default: break;
        }
        if (is_name_token(t[i])) {
            i = read_reference(t, i, out);
            continue;
        }
        ++i;
    }
}

void scan_tokens(Tokens t, Names& out) {
    for (size_t i = 0; i < t.size();) {
        const Token& k = t[i];
        if (k.is(Tok::OpenParen) && i + 1 < t.size() && t[i + 1].is(Tok::Select)) {
            i = past_close(t, i);  // resolved when it runs
            continue;
        }
        if (k.is(Tok::As)) {
            // CAST(x AS type) and a size after the type: no names.
            i += 2;
            if (i < t.size() && t[i].is(Tok::OpenParen)) i = past_close(t, i);
            continue;
        }
        if (k.is(Tok::Over)) {
            ++i;
            if (i < t.size() && t[i].is(Tok::OpenParen)) {
                const size_t end = past_close(t, i);
                scan_window(t.subspan(i + 1, end > i + 1 ? end - i - 2 : 0), out);
                i = end;
            }
            continue;
        }
        if (is_name_token(k)) {
            if (i + 1 < t.size() && t[i + 1].is(Tok::OpenParen)) {
                out.calls.push_back(name_text(k));
                ++i;
                continue;
            }
            i = read_reference(t, i, out);
            continue;
        }
        ++i;
    }
}

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// The names of a text; a text that does not lex names nothing we could check. Cached per
// thread: a correlated subquery resolves the same texts once per outer row, and the names
// depend on the text alone.
const Names& scan_text(std::string_view text) {
    static constexpr size_t kCacheLimit = 1024;
    thread_local std::unordered_map<std::string, Names, TextHash, std::equal_to<>> cache;
    if (auto it = cache.find(text); it != cache.end()) return it->second;
    Names out;
    auto toks = tokenize_sql(text);
    if (toks) scan_tokens(*toks, out);
    if (cache.size() >= kCacheLimit) cache.clear();
    return cache.emplace(std::string(text), std::move(out)).first->second;
}

bool is_engine_name(std::string_view name) { return name.starts_with("__pelmora"); }

bool is_truth_word(std::string_view name) { return ieq(name, "true") || ieq(name, "false"); }

bool function_exists(const std::string& name, const FunctionRegistry* registry) {
    const std::string upper = exec_text::upper_copy(name);
    if (is_aggregate_name(upper)) return true;
    static constexpr std::string_view kForms[] = {"ROW_NUMBER", "RANK",      "DENSE_RANK",    "NTILE",
                                                  "LAG",        "LEAD",      "IIF",           "CAST",
                                                  "JSON_EXTRACT", "VECTOR_COSINE", "VECTOR_L2", "VECTOR_DISTANCE",
                                                  "BM25"};
    for (std::string_view f : kForms)
        if (upper == f) return true;
    if (is_pel_sql_call(name + "()")) return true;
    if (registry && registry->contains(name)) return true;
    return builtin_function_registry().contains(name);
}

std::string_view after_last_dot(std::string_view s) {
    const size_t dot = s.rfind('.');
    return dot == std::string_view::npos ? s : s.substr(dot + 1);
}

bool supplies(const SourceNames& s, std::string_view column) {
    for (const auto& n : s.columns)
        if (ieq(n, column) || ieq(after_last_dot(n), column)) return true;
    return false;
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < parts.size(); ++i) out += (i ? "." : "") + parts[i];
    return out;
}

// Select-item aliases a clause may name, with the expressions they stand for. `clause`
// set: a name that is both such an alias (of another expression) and a column is refused
// there, for the executor reads the column where SQL reads the alias (ORDER BY) or the
// alias where SQLite reads the column (HAVING).
struct AliasScope {
    const char* clause = nullptr;
    std::vector<std::pair<std::string, std::string>> aliases;  // (alias, expression)
};

// The sources of the SELECTs running on this thread, outermost first.
std::vector<std::span<const SourceNames>>& running_scopes() {
    thread_local std::vector<std::span<const SourceNames>> scopes;
    return scopes;
}

class Resolver {
public:
    Resolver(std::span<const SourceNames> sources, const FunctionRegistry* registry)
        : sources_(sources), registry_(registry) {}

    // Every name of one text; `aliases` may stand for columns there.
    DbResult<void> text(std::string_view t, const AliasScope* aliases) const {
        // Nothing below scans another text, so the cached entry stays in place.
        const Names& names = scan_text(t);
        for (const auto& call : names.calls)
            if (!function_exists(call, registry_))
                return std::unexpected(DbError::sql_syntax(fmt::format("Unknown function: {}", call)));
        for (const auto& parts : names.references)
            if (auto r = reference(parts, aliases); !r) return r;
        return {};
    }

    DbResult<void> condition(const WhereExpr& w, const AliasScope* aliases) const {
        return std::visit(
            [&](const auto& n) -> DbResult<void> {
                using N = std::decay_t<decltype(n)>;
                if constexpr (std::is_same_v<N, where::Condition>) {
                    return text(split_alias(n.cond.column).first, aliases);
                } else if constexpr (std::is_same_v<N, where::And> || std::is_same_v<N, where::Or>) {
                    if (auto r = condition(*n.left, aliases); !r) return r;
                    return condition(*n.right, aliases);
                } else if constexpr (std::is_same_v<N, where::ColumnComparison>) {
                    if (auto r = text(split_alias(n.left_col).first, aliases); !r) return r;
                    return text(split_alias(n.right_col).first, aliases);
                } else if constexpr (std::is_same_v<N, where::InList> || std::is_same_v<N, where::InSubquery> ||
                                     std::is_same_v<N, where::ScalarSubqueryComparison>) {
                    return text(split_alias(n.column).first, aliases);
                } else {
                    return {};  // EXISTS and a subquery against a value: the subquery's own names
                }
            },
            w.v);
    }

private:
    // A name this query cannot place may be one of an enclosing query's columns that the
    // subquery cannot read where it stands (only the conditions of a subquery are bound to
    // the outer row): that refusal says so.
    DbResult<void> reference(const std::vector<std::string>& parts, const AliasScope* aliases) const {
        auto here = reference_here(parts, aliases);
        if (here || here.error().kind() != DbError::Kind::ColumnNotFound) return here;
        for (auto scope = running_scopes().rbegin(); scope != running_scopes().rend(); ++scope)
            if (Resolver(*scope, registry_).reference_here(parts, nullptr))
                return std::unexpected(DbError::sql_syntax(
                    fmt::format("Outer column {} cannot be read here", joined(parts, parts.size()))));
        return here;
    }

    DbResult<void> reference_here(const std::vector<std::string>& parts, const AliasScope* aliases) const {
        const std::string& first = parts[0];
        if (is_engine_name(first)) return {};
        if (parts.size() == 1) {
            if (aliases)
                for (const auto& [alias, expression] : aliases->aliases) {
                    if (!ieq(alias, first)) continue;
                    if (aliases->clause && !ieq(expression, first) && !is_bare_column(expression, first) && bare(first))
                        return std::unexpected(DbError::sql_syntax(fmt::format(
                            "{} {} names both a column and the alias of another item", aliases->clause, first)));
                    return {};
                }
            return bare(first);
        }
        for (const SourceNames& s : sources_) {
            if (!ieq(s.name, first)) continue;
            if (!s.known || supplies(s, parts[1])) return {};
            return std::unexpected(unknown_column_error(joined(parts, 2)));
        }
        // A source may name a column "t.a" itself (a CTE over a join), or the first part is a
        // column holding JSON and the rest a path into it.
        const std::string two = joined(parts, 2);
        for (const SourceNames& s : sources_)
            for (const auto& n : s.columns)
                if (ieq(n, two)) return {};
        if (bare(first)) return {};
        return std::unexpected(unknown_column_error(joined(parts, parts.size())));
    }

    // Whether `expression` is q.column naming the source the bare name would read: an alias
    // of the column under its own name stands for what the name reads anyway.
    bool is_bare_column(std::string_view expression, const std::string& column) const {
        expression = exec_text::trim(expression);
        const size_t dot = expression.find('.');
        if (dot == std::string_view::npos || expression.find('.', dot + 1) != std::string_view::npos) return false;
        if (!ieq(expression.substr(dot + 1), column)) return false;
        for (const SourceNames& s : sources_) {
            if (!s.known) return false;
            if (supplies(s, column)) return ieq(s.name, expression.substr(0, dot));
        }
        return false;
    }

    DbResult<void> bare(const std::string& column) const {
        const SourceNames* found = nullptr;
        for (const SourceNames& s : sources_) {
            if (!s.known) return {};
            if (!supplies(s, column)) continue;
            // Two uses of one table both supply the name: which one is meant is unknowable.
            if (found && ieq(found->table, s.table))
                return std::unexpected(DbError::sql_syntax(
                    fmt::format("Ambiguous column name: {} (table '{}' is read twice)", column, s.table)));
            if (!found) found = &s;
        }
        if (found || is_truth_word(column)) return {};
        return std::unexpected(unknown_column_error(column));
    }

    std::span<const SourceNames> sources_;
    const FunctionRegistry* registry_;
};

}  // namespace

RunningSelect::RunningSelect(std::span<const SourceNames> sources) { running_scopes().push_back(sources); }
RunningSelect::~RunningSelect() { running_scopes().pop_back(); }

DbError unknown_column_error(std::string_view name) { return DbError::column_not_found(std::string(name)); }

SourceNames stored_source(std::string name, const TableDef& table) {
    SourceNames s;
    s.name = std::move(name);
    s.table = platform::to_lower(table.name);
    for (const auto& c : table.columns) s.columns.push_back(c.name);
    // A full-text table is matched through a column named like itself, and ranks its hits.
    if (table.fts_config) {
        s.columns.push_back(table.name);
        s.columns.push_back("rank");
    }
    return s;
}

std::vector<SourceNames> stored_sources(const stmt::Select& s, const TableDef& from, const Catalog& catalog) {
    std::vector<SourceNames> out{stored_source(from_qualifier(s), from)};
    std::vector<const JoinClause*> joins;
    if (s.join) joins.push_back(&*s.join);
    for (const auto& j : s.extra_joins) joins.push_back(&j);
    for (const JoinClause* j : joins)
        if (const TableDef* t = catalog.get_table(j->table)) out.push_back(stored_source(join_qualifier(*j), *t));
    return out;
}

namespace {

std::optional<std::vector<std::string>> output_names(const Statement& st, const Catalog& catalog, int depth) {
    if (depth > 16) return std::nullopt;
    if (const auto* c = std::get_if<stmt::Compound>(&st.v)) return output_names(*c->left, catalog, depth + 1);
    const auto* s = std::get_if<stmt::Select>(&st.v);
    if (!s) return std::nullopt;
    std::vector<std::string> names;
    static const std::vector<std::string> kStar = {"*"};  // no items: SELECT *
    for (const auto& item : s->columns.empty() ? kStar : s->columns) {
        if (item != "*") {
            auto [expression, alias] = split_alias(item);
            names.emplace_back(alias ? *alias : expression);
            continue;
        }
        if (s->join || !s->extra_joins.empty()) return std::nullopt;
        std::optional<std::vector<std::string>> all;
        if (s->from_subquery) {
            all = output_names(*s->from_subquery->first, catalog, depth + 1);
        } else if (const TableDef* t = catalog.get_table(s->table)) {
            all.emplace();
            for (const auto& col : t->columns) all->push_back(col.name);
        } else if (const ViewDef* v = catalog.get_view(s->table)) {
            if (auto parsed = parse_sql(v->query_sql)) all = output_names(*parsed, catalog, depth + 1);
        }
        if (!all) return std::nullopt;
        names.insert(names.end(), all->begin(), all->end());
    }
    return names;
}

}  // namespace

std::optional<std::vector<std::string>> statement_output_names(const Statement& st, const Catalog& catalog) {
    return output_names(st, catalog, 0);
}

SourceNames source_from_rows(std::string name, std::string table, const std::vector<Row>& rows,
                             std::optional<std::vector<std::string>> declared) {
    SourceNames s;
    s.name = std::move(name);
    s.table = platform::to_lower(table);
    if (!rows.empty()) s.columns = rows.front().names();
    else if (declared) s.columns = std::move(*declared);
    else s.known = false;
    return s;
}

std::vector<std::string> result_names(const std::vector<Row>& rows, const Statement& st, const Catalog& catalog) {
    if (!rows.empty()) return rows.front().names();
    return statement_output_names(st, catalog).value_or(std::vector<std::string>{});
}

std::optional<std::vector<std::string>> expand_star_items(const std::vector<std::string>& items,
                                                         std::span<const SourceNames> sources) {
    if (items.size() < 2 || std::find(items.begin(), items.end(), "*") == items.end()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : items) {
        if (item != "*") {
            out.push_back(item);
            continue;
        }
        for (const SourceNames& src : sources)
            for (const auto& c : src.columns) out.push_back(sources.size() == 1 ? c : src.name + "." + c);
    }
    return out;
}

DbResult<void> resolve_select_names(const stmt::Select& s, std::span<const SourceNames> sources,
                                    const FunctionRegistry* registry) {
    const Resolver r(sources, registry);
    const bool grouped = s.group_by.has_value();
    // Window values join the rows under their items' names before the items are projected,
    // so any item may read them; a window over group rows reads the other items too.
    // GROUP BY may name an item's alias where no column has the name (not an aggregate's).
    AliasScope all, windows, group, having{"HAVING", {}}, order{"ORDER BY", {}};
    for (const auto& item : s.columns) {
        auto [expr, alias] = split_alias(item);
        if (!alias) continue;
        all.aliases.emplace_back(*alias, expr);
        if (has_over_clause(expr)) windows.aliases.emplace_back(*alias, expr);
        if (!GroupAccumulator::is_aggregate_item(item)) group.aliases.emplace_back(*alias, expr);
    }
    having.aliases = order.aliases = all.aliases;
    for (const auto& item : s.columns) {
        const std::string_view expr = split_alias(item).first;
        if (expr == "*") continue;
        const bool window_over_groups = grouped && has_over_clause(expr);
        if (auto ok = r.text(expr, window_over_groups ? &all : &windows); !ok) return ok;
    }
    std::vector<const JoinClause*> joins;
    if (s.join) joins.push_back(&*s.join);
    for (const auto& j : s.extra_joins) joins.push_back(&j);
    for (const JoinClause* j : joins) {
        if (j->join_type == JoinType::Cross) continue;
        if (auto ok = r.text(j->left_col, nullptr); !ok) return ok;
        if (auto ok = r.text(j->right_col, nullptr); !ok) return ok;
    }
    if (s.where_clause)
        if (auto ok = r.condition(*s.where_clause, nullptr); !ok) return ok;
    if (s.group_by)
        for (const auto& g : *s.group_by)
            if (auto ok = r.text(g, &group); !ok) return ok;
    if (s.having)
        if (auto ok = r.condition(*s.having, &having); !ok) return ok;
    for (const auto& o : s.order_by) {
        if (auto ok = r.text(o.column, &order); !ok) return ok;
        // Grouped rows hold the items only.
        if (grouped && !s.columns.empty()) {
            bool output = false;
            const ColumnNames outputs = names_for_items(s.columns);
            for (const auto& name : *outputs) output = output || column_names_match(name, o.column);
            if (!output)
                return std::unexpected(
                    DbError::sql_syntax(fmt::format("ORDER BY {} is not a column of the grouped rows", o.column)));
        }
    }
    return {};
}

bool expression_reads_columns(std::string_view text) {
    for (const auto& parts : scan_text(text).references)
        if (parts.size() > 1 || !is_truth_word(parts[0])) return true;
    return false;
}

}  // namespace pelmora
