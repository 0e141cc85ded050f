// UPDATE: each target row rewritten with conversion, generated columns, NOT NULL, a move
// to a new row id when the INTEGER key changes, triggers, constraints, parent-side
// foreign-key actions and every index.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/btree_edit.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/expressions/compiled_expression.h"
#include "pelmora/expressions/condition_eval.h"
#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/writes/coercion.h"
#include "pelmora/writes/conflicts.h"
#include "pelmora/writes/in_place_writes.h"
#include "pelmora/query/name_resolution.h"
#include "pelmora/query/select_items.h"
#include "pelmora/query/select_subqueries.h"
#include "pelmora/writes/target_rows.h"
#include "pelmora/expressions/value_helpers.h"
#include "pelmora/writes/write_support.h"
#include "pelmora/sql/lexer.h"
#include "pelmora/sql/qualify.h"
#include "pelmora/state/text_scan.h"
#include "platform/unicode.h"

namespace pelmora {

using namespace exec_detail;

namespace {

struct ResolvedSet {
    std::vector<std::pair<size_t, Value>> literals;
    std::vector<std::pair<size_t, std::string>> exprs;
    // Beside `exprs`, when some expression holds a subquery: each such expression prepared
    // with the target row as its outer row.
    std::vector<std::optional<PreparedSelectItem>> prepared;
};

DbResult<size_t> set_column(std::string_view table, const TableDef& def, const std::string& name) {
    auto pos = find_table_column(def, name);
    if (!pos) return std::unexpected(DbError::column_not_found(name));
    if (def.columns[*pos].generated_expr)
        return std::unexpected(DbError::constraint(
            fmt::format("Cannot explicitly update generated column '{}.{}'", table, def.columns[*pos].name)));
    return *pos;
}

DbResult<ResolvedSet> resolve_set(std::string_view table, const TableDef& def,
                                  const std::vector<Assignment>& assignments, const std::vector<TextPair>& exprs) {
    ResolvedSet out;
    for (const auto& [name, value] : assignments) {
        auto pos = set_column(table, def, name);
        if (!pos) return std::unexpected(pos.error());
        out.literals.emplace_back(*pos, value);
    }
    for (const auto& [name, text] : exprs) {
        auto pos = set_column(table, def, name);
        if (!pos) return std::unexpected(pos.error());
        out.exprs.emplace_back(*pos, text);
    }
    return out;
}

// The new values of a row, into the caller's list: literals, then expressions over the old
// row (read once for a walk where `exprs` holds them, else from their text; `exprs` may be
// empty), then
// conversion, generated columns and NOT NULL.
// The columns a SET expression computes.
std::vector<bool> computed_columns(const TableDef& def, const ResolvedSet& set) {
    std::vector<bool> computed(def.columns.size(), false);
    for (const auto& e : set.exprs)
        if (e.first < computed.size()) computed[e.first] = true;
    return computed;
}

DbResult<void> fill_new_row_values(EngineState& state, std::string_view table, const TableDef& def,
                                   const ResolvedSet& set, std::span<const std::optional<CompiledExpression>> exprs,
                                   const std::vector<bool>& computed, const Row& old_row, std::vector<Value>& values) {
    // Columns an expression sets are not copied first; the values kept from the last row
    // lend their storage to the new ones.
    const size_t width = def.columns.size();
    values.resize(width);
    for (size_t i = 0; i < width; ++i) {
        if (computed[i]) continue;
        if (i < old_row.values.size()) values[i] = old_row.values[i];
        else values[i] = Value();
    }
    for (const auto& [pos, v] : set.literals) values[pos] = v;
    for (size_t i = 0; i < set.exprs.size(); ++i) {
        const auto& [pos, text] = set.exprs[i];
        if (i < set.prepared.size() && set.prepared[i]) {
            auto v = eval_projection_item(state, old_row, *set.prepared[i]);
            if (!v) return std::unexpected(v.error());
            values[pos] = std::move(*v);
            continue;
        }
        if (i < exprs.size() && exprs[i]) {
            if (auto r = exprs[i]->eval_into(old_row.values, values[pos]); !r) return r;
            continue;
        }
        auto v = eval_operand_text(old_row, text, "", state.functions.get());
        if (!v) return std::unexpected(v.error());
        values[pos] = std::move(*v);
    }
    return prepare_row_values(state, table, def.columns, values);
}

DbResult<std::vector<Value>> new_row_values(EngineState& state, std::string_view table, const TableDef& def,
                                            const ResolvedSet& set, const Row& old_row) {
    std::vector<Value> values;
    if (auto r = fill_new_row_values(state, table, def, set, {}, computed_columns(def, set), old_row, values); !r)
        return std::unexpected(r.error());
    return values;
}

// The row id a row moves to: its INTEGER key's new value, when that differs.
uint64_t new_row_id(const std::optional<size_t>& key_col, const std::vector<Value>& values, uint64_t old_id) {
    if (key_col && values[*key_col].kind() == Value::Kind::Integer &&
        static_cast<uint64_t>(values[*key_col].as_integer()) != old_id)
        return static_cast<uint64_t>(values[*key_col].as_integer());
    return old_id;
}

// One UPDATE along the table's key order, each row's cell rewritten where it lies. A row
// whose key changes leaves its cell and is inserted under its new id, which the walk then
// passes over.
class InPlaceUpdate : public RangeEditor {
public:
    InPlaceUpdate(EngineState& state, Pager& pager, std::string_view table, const TableDef& def,
                  const ResolvedSet& set, const ConditionTree* condition,
                  const std::optional<std::vector<std::string>>& returning)
        : state_(state), pager_(pager), table_(table), def_(def), set_(set),
          returning_(returning), names_(table_column_names(def)), vector_key_(catalog_key(def.name)),
          key_col_(row_id_key_column(def)),
          indexes_(state, pager, def.name), old_row_(names_, {}), new_row_(names_, {}),
          filter_(condition, names_, state.functions.get()), computed_(computed_columns(def, set)),
          checks_(has_check_constraints(def)), unique_(has_unique_constraints(state, def)),
          foreign_keys_(has_child_foreign_keys(state, def)),
          // Without a vector column no row can make a vector index, so one that is not there
          // stays away for the whole statement.
          vector_upkeep_(exec_detail::vector_column(def) || state.vector_indexes->contains(vector_key_)) {
        record_.reserve(256);
        const FunctionRegistry* reg = state_.functions.get();
        for (const auto& [pos, text] : set_.exprs) exprs_.push_back(CompiledExpression::expression(text, names_, reg));
        // Indexes that read no SET column (nor a generated one) keep the entries of a row that
        // stays under its id.
        indexes_kept_ = indexes_.has_indexes() && !indexes_read_set_columns() &&
                        std::none_of(def_.columns.begin(), def_.columns.end(),
                                     [](const ColumnDef& c) { return c.generated_expr.has_value(); });
        plan_rewrite();
    }

    DbResult<CellEdit> visit(uint64_t old_id, std::span<const uint8_t> payload) override {
        pending_ = false;
        rewritten_ = false;
        if (moved_in_.contains(old_id)) return CellEdit::keep();
        // The old and new value lists are reused from row to row. Where rows may be rewritten,
        // a passing row is decoded only when the rewrite leaves it to the row work.
        auto passes = filter_.pass(payload, old_row_, !rewrite_);
        if (!passes) return std::unexpected(passes.error());
        if (!*passes) return CellEdit::keep();
        if (rewrite_) {
            if (auto edit = rewrite(old_id, payload)) return *edit;
            if (auto r = decode_row_values(payload, names_->size(), old_row_.values); !r)
                return std::unexpected(r.error());
        }
        std::vector<Value>& values = new_row_.values;
        if (auto r = fill_new_row_values(state_, table_, def_, set_, exprs_, computed_, old_row_, values); !r)
            return std::unexpected(r.error());
        new_id_ = new_row_id(key_col_, values, old_id);
        old_id_ = old_id;
        if (new_id_ != old_id) {
            auto there = btree_get(pager_, def_.root_page, new_id_);
            if (!there) return std::unexpected(there.error());
            if (*there) return std::unexpected(unique_key_exists(table_, def_, new_id_));
        }
        // The checks and upkeep the table has nothing for are passed over.
        if (checks_)
            if (auto r = check_constraints(state_, def_, new_row_); !r) return std::unexpected(r.error());
        if (unique_)
            if (auto r = check_unique_constraints(state_, pager_, def_, new_row_, old_id); !r)
                return std::unexpected(r.error());
        if (foreign_keys_)
            if (auto r = fk_check_child_row(state_, pager_, def_, new_row_); !r) return std::unexpected(r.error());
        // What unstore_row does besides deleting the cell.
        if (indexes_.has_indexes() && !(indexes_kept_ && new_id_ == old_id))
            if (auto r = indexes_.remove_row(old_row_, old_id); !r) return std::unexpected(r.error());
        if (vector_upkeep_ && state_.vector_indexes->contains(vector_key_))
            state_.vector_indexes->remove(vector_key_, old_id);
        if (auto r = encode_record_into(new_row_.values, record_); !r) return std::unexpected(r.error());
        pending_ = true;
        return new_id_ == old_id ? CellEdit::replace(record_) : CellEdit::remove();
    }

    DbResult<bool> stored(uint64_t, CellEdit::Kind) override {
        if (!pending_) return false;
        pending_ = false;
        const bool moved = new_id_ != old_id_;
        if (moved) {
            if (auto r = btree_insert(pager_, def_.root_page, new_id_, record_); !r) return std::unexpected(r.error());
            moved_in_.insert(new_id_);
        }
        // What store_row does besides writing the cell.
        if (vector_upkeep_)
            if (auto r = vector_index_put(state_, def_, new_row_, new_id_, true); !r) return std::unexpected(r.error());
        // A rewritten row keeps every value an index reads, so its index entries stay.
        if (indexes_.has_indexes() && !rewritten_ && !(indexes_kept_ && !moved))
            if (auto r = indexes_.insert_row(new_row_, new_id_); !r) return std::unexpected(r.error());
        if (moved) {
            if (TableDef* live = state_.catalog.get_table_mut(def_.name))
                raise_next_row_id(*live, static_cast<int64_t>(new_id_));
        }
        if (returning_) {
            auto ret = returning_row(state_, new_row_, returning_);
            if (!ret) return std::unexpected(ret.error());
            if (*ret) result.rows.push_back(std::move(**ret));
        }
        ++result.count;
        return moved;
    }

    // The held-back index changes, applied once the walk is done.
    [[nodiscard]] DbResult<void> finish() { return indexes_.flush(); }

    WriteResult result;

private:
    // Whether rows can be rewritten where their record lies (rewrite): when a row's work is
    // its new record alone (no constraint, vector or RETURNING upkeep, no index reading a SET
    // column, no generated column, the key left alone), every SET is a compiled expression
    // into a TEXT column, and the condition tests a row from some of its columns, so a
    // passing row is not decoded before it is rewritten.
    void plan_rewrite() {
        const size_t width = def_.columns.size();
        rewrite_ = !checks_ && !unique_ && !foreign_keys_ && !vector_upkeep_ &&
                   (!indexes_.has_indexes() || indexes_kept_) &&
                   !returning_ && set_.literals.empty() && !set_.exprs.empty() && width < 0x80 &&
                   names_->size() == width && filter_.tests_some_columns();
        for (const auto& p : set_.prepared)
            if (p) rewrite_ = false;
        for (const ColumnDef& c : def_.columns)
            if (c.generated_expr) rewrite_ = false;
        set_by_.assign(width, kNotSet);
        for (size_t i = 0; i < set_.exprs.size() && rewrite_; ++i) {
            const size_t pos = set_.exprs[i].first;
            if (!exprs_[i] || pos >= width || (key_col_ && pos == *key_col_) ||
                def_.columns[pos].data_type.kind != DataType::Kind::Text)
                rewrite_ = false;
            else
                set_by_[pos] = i;
        }
        texts_.assign(width, std::nullopt);
    }

    // The new record of a passing row (its texts already checked by the filter) written
    // straight from its old one, where that gives what the row work would store: the kept
    // values' bytes as they lie, each SET text joined from pieces of the row's own texts.
    // None for any row that is not so plain (a record not in the encoder's own form, a SET
    // reading something else, a kept value its column would convert or refuse); such a row
    // takes the row work.
    std::optional<CellEdit> rewrite(uint64_t old_id, std::span<const uint8_t> payload) {
        const size_t width = def_.columns.size();
        if (!split_record(payload, fields_) || fields_.size() != width) return std::nullopt;
        // The key is the cell's, so the row stays where it is.
        if (key_col_) {
            const RecordField& k = fields_[*key_col_];
            if (k.tag < 1 || k.tag > 6 || static_cast<uint64_t>(k.integer) != old_id) return std::nullopt;
        }
        // Each kept value must be one its column keeps as it is (the ones it would convert or
        // refuse take the row work).
        for (size_t i = 0; i < width; ++i) {
            const RecordField& f = fields_[i];
            texts_[i].reset();
            if (f.tag == 8)
                texts_[i] = std::string_view(reinterpret_cast<const char*>(payload.data() + f.data),
                                             f.at + f.size - f.data);
            if (set_by_[i] != kNotSet) continue;
            const ColumnDef& c = def_.columns[i];
            const Value::Kind kind = f.tag == 0   ? Value::Kind::Null
                                     : f.tag <= 6 ? Value::Kind::Integer
                                     : f.tag == 7 ? Value::Kind::Real
                                     : f.tag == 8 ? Value::Kind::Text
                                                  : Value::Kind::Blob;
            if (!kept_by_column_type(c, kind) || (kind == Value::Kind::Null && c.not_null)) return std::nullopt;
        }
        pieces_.resize(width);
        size_t total = 1 + width;
        auto length_of = [](uint64_t x) { return x < 0x80 ? size_t{1} : varint_len(x); };
        for (size_t i = 0; i < width; ++i) {
            if (set_by_[i] == kNotSet) {
                total += fields_[i].size;
                continue;
            }
            auto& [a, b] = pieces_[i];
            if (!exprs_[set_by_[i]]->text_pieces_of(texts_, a, b)) return std::nullopt;
            total += length_of(a.size() + b.size()) + a.size() + b.size();
        }
        record_.resize(total);
        uint8_t* out = record_.data();
        *out++ = static_cast<uint8_t>(width);
        for (size_t i = 0; i < width; ++i) *out++ = set_by_[i] == kNotSet ? fields_[i].tag : uint8_t{8};
        std::array<uint8_t, 9> scratch;
        for (size_t i = 0; i < width; ++i) {
            if (set_by_[i] == kNotSet) {
                std::memcpy(out, payload.data() + fields_[i].at, fields_[i].size);
                out += fields_[i].size;
                continue;
            }
            const auto& [a, b] = pieces_[i];
            const size_t n = varint_encode(a.size() + b.size(), scratch);
            std::memcpy(out, scratch.data(), n);
            out += n;
            if (!a.empty()) std::memcpy(out, a.data(), a.size());
            out += a.size();
            if (!b.empty()) std::memcpy(out, b.data(), b.size());
            out += b.size();
        }
        old_id_ = new_id_ = old_id;
        pending_ = rewritten_ = true;
        return CellEdit::replace(record_);
    }

    // Whether some index of the table reads a column the SET gives a value: a name in one
    // of its key terms or in its predicate. A column named by a word of the language, or a
    // text that does not lex, counts as read.
    [[nodiscard]] bool indexes_read_set_columns() const {
        std::vector<std::string_view> set_names;
        std::vector<size_t> set_columns;
        for (const auto& e : set_.exprs) set_columns.push_back(e.first);
        for (const auto& l : set_.literals) set_columns.push_back(l.first);
        for (size_t pos : set_columns) {
            if (pos >= def_.columns.size()) return true;
            const std::string& name = def_.columns[pos].name;
            if (keyword_for_upper(platform::to_upper(name)) != Tok::Ident) return true;
            set_names.push_back(name);
        }
        auto reads = [&](std::string_view text) {
            auto tokens = tokenize_sql(text);
            if (!tokens) return true;
            for (const Token& t : *tokens) {
                if (t.kind() != Tok::Ident) continue;
                for (std::string_view name : set_names)
                    if (exec_text::ieq(t.text(), name)) return true;
            }
            return false;
        };
        for (const IndexDef* index : state_.catalog.indexes_on_table(def_.name)) {
            for (const std::string& term : index->key_terms())
                if (reads(term)) return true;
            if (index->predicate_sql && reads(*index->predicate_sql)) return true;
        }
        return false;
    }

    static constexpr size_t kNotSet = SIZE_MAX;

    EngineState& state_;
    Pager& pager_;
    std::string_view table_;
    const TableDef& def_;
    const ResolvedSet& set_;
    const std::optional<std::vector<std::string>>& returning_;
    ColumnNames names_;
    std::string vector_key_;
    std::optional<size_t> key_col_;
    std::unordered_set<uint64_t> moved_in_;
    uint64_t old_id_ = 0, new_id_ = 0;
    bool pending_ = false;
    Bytes record_;
    IndexChangeBatch indexes_;
    Row old_row_, new_row_;
    WalkFilter filter_;
    std::vector<std::optional<CompiledExpression>> exprs_;
    std::vector<bool> computed_;
    // What each row's work has to do for this table, read once.
    bool checks_, unique_, foreign_keys_, vector_upkeep_;
    bool rewrite_ = false;
    bool rewritten_ = false;  // the last visited row was rewritten
    bool indexes_kept_ = false;  // no index reads what the statement changes
    std::vector<size_t> set_by_;  // per column: the SET expression that computes it, or kNotSet
    std::vector<RecordField> fields_;
    std::vector<std::optional<std::string_view>> texts_;
    std::vector<std::pair<std::string_view, std::string_view>> pieces_;
};

// SET expressions holding subqueries, prepared to run per target row (correlated ones
// bound to it). A subquery reading the table being updated is refused: it would see the
// statement's own earlier rows, or a cached answer from before them.
DbResult<void> prepare_set_subqueries(EngineState& state, Pager& pager, const TableDef& def, ResolvedSet& set) {
    std::vector<std::string> texts;
    for (const auto& [pos, text] : set.exprs) texts.push_back(text);
    if (!has_subquery_item(texts)) return {};
    stmt::Select reads;
    reads.columns = texts;
    if (subqueries_read_table(reads, def.name))
        return std::unexpected(DbError::sql_syntax(
            fmt::format("A subquery in UPDATE SET may not read the table being updated ({})", def.name)));
    for (const auto& text : texts) {
        if (!has_subquery_item({text})) {
            set.prepared.emplace_back();
            continue;
        }
        auto p = parse_select_items(state, pager, {text}, std::span<const TableDef>(&def, 1));
        if (!p) return std::unexpected(p.error());
        if (p->front().context) p->front().context->caches.write_free = false;
        set.prepared.emplace_back(std::move(p->front()));
    }
    return {};
}

DbResult<WriteResult> update_resolved_rows(EngineState& state, Pager& pager, std::string_view table,
                                           const TableDef& def, const ResolvedSet& set,
                                           std::vector<std::pair<uint64_t, Row>> targets,
                                           const std::optional<std::vector<std::string>>& returning) {
    const auto key_col = row_id_key_column(def);
    ColumnNames names = table_column_names(def);
    WriteResult result;
    for (auto& [old_id, old_row] : targets) {
        if (pager.interrupt_requested()) return std::unexpected(statement_interrupted());
        // A row a nested action already removed or rewrote is taken as it now stands.
        auto stored = btree_get(pager, def.root_page, old_id);
        if (!stored) return std::unexpected(stored.error());
        if (!*stored) continue;
        if (auto rec = decode_row(**stored, names); rec) old_row = Row(names, std::move(rec->values));
        else return std::unexpected(rec.error());

        auto values = new_row_values(state, table, def, set, old_row);
        if (!values) return std::unexpected(values.error());
        const uint64_t new_id = new_row_id(key_col, *values, old_id);
        if (new_id != old_id) {
            auto there = btree_get(pager, def.root_page, new_id);
            if (!there) return std::unexpected(there.error());
            if (*there) return std::unexpected(unique_key_exists(table, def, new_id));
        }
        Row new_row(names, std::move(*values));
        auto go = fire_triggers(state, pager, table, TriggerTiming::Before, TriggerEvent::Update, &old_row, &new_row);
        if (!go) return std::unexpected(go.error());
        if (!*go) continue;
        if (auto r = check_constraints(state, def, new_row); !r) return std::unexpected(r.error());
        if (auto r = check_unique_constraints(state, pager, def, new_row, old_id); !r)
            return std::unexpected(r.error());
        if (auto r = fk_check_child_row(state, pager, def, new_row); !r) return std::unexpected(r.error());

        if (auto r = unstore_row(state, pager, def, old_row, old_id, time_travel_applies(state, def)); !r)
            return std::unexpected(r.error());
        if (auto r = store_row(state, pager, def, new_row, new_id, true); !r) return std::unexpected(r.error());
        // After the new version is stored, so cascaded children find their parent.
        if (auto r = fk_on_parent_update(state, pager, table, old_row, new_row); !r) return std::unexpected(r.error());
        if (new_id != old_id) {
            if (TableDef* live = state.catalog.get_table_mut(def.name))
                raise_next_row_id(*live, static_cast<int64_t>(new_id));
        }
        auto after = fire_triggers(state, pager, table, TriggerTiming::After, TriggerEvent::Update, &old_row, &new_row);
        if (!after) return std::unexpected(after.error());
        auto ret = returning_row(state, new_row, returning);
        if (!ret) return std::unexpected(ret.error());
        if (*ret) result.rows.push_back(std::move(**ret));
        ++result.count;
    }
    return result;
}

// The table's definition (a copy: triggers may change the catalog) and its SET resolved.
struct UpdateTarget {
    TableDef def;
    ResolvedSet set;
};

DbResult<UpdateTarget> update_target(EngineState& state, std::string_view table,
                                     const std::vector<Assignment>& assignments,
                                     const std::vector<TextPair>& assignment_exprs) {
    const TableDef* found = state.catalog.get_table(table);
    if (!found) return std::unexpected(DbError::table_not_found(std::string(table)));
    auto set = resolve_set(table, *found, assignments, assignment_exprs);
    if (!set) return std::unexpected(set.error());
    return UpdateTarget{*found, std::move(*set)};
}

}  // namespace

DbResult<WriteResult> update_target_rows(EngineState& state, Pager& pager, std::string_view table,
                                         const std::vector<Assignment>& assignments,
                                         const std::vector<TextPair>& assignment_exprs,
                                         std::vector<std::pair<uint64_t, Row>> targets,
                                         const std::optional<std::vector<std::string>>& returning) {
    auto target = update_target(state, table, assignments, assignment_exprs);
    if (!target) return std::unexpected(target.error());
    return update_resolved_rows(state, pager, table, target->def, target->set, std::move(targets), returning);
}

DbResult<WriteResult> execute_update(EngineState& state, Pager& pager, std::string_view table,
                                     const std::vector<Assignment>& assignments,
                                     const std::vector<TextPair>& assignment_exprs,
                                     const std::optional<WhereExpr>& where,
                                     const std::optional<std::vector<std::string>>& returning) {
    // SET errors come before any row is read.
    auto resolved = update_target(state, table, assignments, assignment_exprs);
    if (!resolved) return std::unexpected(resolved.error());
    const TableDef& def = resolved->def;
    ResolvedSet& set = resolved->set;
    // The target row is the outer row of the subqueries: a name of it that one cannot bind
    // is refused as such, not as an unknown column.
    const SourceNames target = stored_source(def.name, def);
    const RunningSelect running(std::span<const SourceNames>(&target, 1));
    if (auto r = prepare_set_subqueries(state, pager, def, set); !r) return std::unexpected(r.error());
    // Subqueries of SET read other tables while rows change: not inside a walk of the tree.
    auto plan = set.prepared.empty() ? plan_in_place_write(state, pager, def, where)
                                     : DbResult<std::optional<InPlacePlan>>(std::nullopt);
    if (!plan) return std::unexpected(plan.error());
    if (*plan) {
        InPlaceUpdate walk(state, pager, table, def, set, (*plan)->condition ? &*(*plan)->condition : nullptr, returning);
        if (auto r = btree_edit_ranges(pager, def.root_page, (*plan)->ranges, walk); !r)
            return std::unexpected(r.error());
        if (auto r = walk.finish(); !r) return std::unexpected(r.error());
        return std::move(walk.result);
    }
    // Each target is read again before it changes, so the selection keeps only row ids.
    auto targets = select_target_rows(state, pager, def, where, false);
    if (!targets) return std::unexpected(targets.error());
    if (targets->empty()) return WriteResult{};
    return update_resolved_rows(state, pager, table, def, set, std::move(*targets), returning);
}

}  // namespace pelmora
