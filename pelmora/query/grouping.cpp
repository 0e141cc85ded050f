/*
 * Computes aggregates row by row, with or without GROUP BY. Construction parses the select items
 * and the aggregates that HAVING alone needs, add() finds a row's group and updates its states,
 * and finish() turns each group into a result row and applies HAVING. Every group keeps its states
 * by slot, the items first and the HAVING aggregates after them, and all the steps rely on that
 * order. Column positions are looked up once per name list and reused while rows share it.
 */
#include "pelmora/query/grouping.h"

#include <algorithm>

#include "pelmora/expressions/condition_eval.h"
#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/query/name_resolution.h"
#include "pelmora/query/select_items.h"
#include "pelmora/state/text_scan.h"

namespace pelmora {

namespace {

// Stands in for a row when a constant is evaluated in an aggregate without GROUP BY.
const Row& empty_row() {
    static const Row row(make_column_names({}), {});
    return row;
}

// Gathers the operand texts of a HAVING condition that may be aggregate calls. Plain columns are
// gathered too; the constructor drops whatever does not parse as an aggregate. Condition kinds not
// listed add nothing.
void collect_having_calls(const ConditionTree& c, std::vector<std::string>& out) {
    if (c.is<cond::And>()) {
        collect_having_calls(*c.as<cond::And>().left, out);
        collect_having_calls(*c.as<cond::And>().right, out);
    } else if (c.is<cond::Or>()) {
        collect_having_calls(*c.as<cond::Or>().left, out);
        collect_having_calls(*c.as<cond::Or>().right, out);
    } else if (c.is<cond::Compare>()) {
        out.push_back(c.as<cond::Compare>().column);
    } else if (c.is<cond::ColumnCompare>()) {
        out.push_back(c.as<cond::ColumnCompare>().left);
        out.push_back(c.as<cond::ColumnCompare>().right);
    } else if (c.is<cond::InList>()) {
        out.push_back(c.as<cond::InList>().column);
    } else if (c.is<cond::InSet>()) {
        out.push_back(c.as<cond::InSet>().column);
    }
}

}  // namespace

GroupAccumulator::GroupAccumulator(const std::vector<std::string>& items,
                                   const std::optional<std::vector<std::string>>& group_by,
                                   const ConditionTree* having, const FunctionRegistry* registry)
    : group_by_(group_by), having_(having), registry_(registry) {
    // SELECT * lists the rows' own columns, in their order, once the first row shows them.
    star_ = items.empty() && group_by;
    for (const auto& text : items) add_item(text);
    if (having) {
        std::vector<std::string> texts;
        collect_having_calls(*having, texts);
        for (const auto& t : texts) {
            // A text that matches an item's name needs no second state: the finished row already
            // holds that value under the name HAVING looks up.
            bool named = false;
            for (const auto& it : items_) named = named || exec_text::ieq(it.name, t);
            if (named) continue;
            if (auto agg = parse_aggregate_item(t)) {
                // Named by HAVING's own text, so the value is found under exactly that text when
                // the condition is evaluated.
                agg->column_name = t;
                having_aggregates_.push_back(std::move(*agg));
            }
        }
    }
    // The one group exists before any row, so COUNT(*) over no rows still gives a row. It must
    // come after the items and HAVING aggregates are filled, because its states are made from
    // them.
    if (!group_by_) groups_.push_back(fresh_group({}, Row{}));
    if (group_by_)
        for (const auto& term : *group_by_) {
            std::optional<std::string> expression;
            // A GROUP BY term may be an item's alias: for SELECT price * 2 AS d ... GROUP BY d,
            // the term d gets the expression price * 2. Every term gets an entry, empty when it is
            // no alias, so that key_value can index this list by term.
            for (const auto& it : items_)
                if (!it.aggregate && exec_text::ieq(it.name, term) && !exec_text::ieq(it.expression, term)) {
                    expression = it.expression;
                    break;
                }
            alias_keys_.push_back(std::move(expression));
        }
}

void GroupAccumulator::add_item(const std::string& text) {
    Item it;
    auto [expr, alias] = split_alias(text);
    it.expression = std::string(exec_text::trim(expr));
    // A subquery's own aggregates are not this query's.
    if (!has_subquery_item({text})) it.aggregate = parse_aggregate_item(text);
    // An aggregate goes by its parsed column name, another item by its alias, or by its whole text
    // when it has none.
    it.name = it.aggregate ? it.aggregate->column_name
                           : (alias && !alias->empty() ? std::string(*alias) : std::string(exec_text::trim(text)));
    it.constant = !it.aggregate && !expression_reads_columns(it.expression);
    if (!it.aggregate && group_by_) {
        // Matched on the expression, not the alias. An item grouped through its alias gets no key
        // index, and finish() evaluates it on the group's first row instead.
        for (size_t g = 0; g < group_by_->size(); ++g)
            if (exec_text::ieq((*group_by_)[g], it.expression)) {
                it.key_index = g;
                break;
            }
    }
    items_.push_back(std::move(it));
}

bool GroupAccumulator::is_aggregate_item(const std::string& item) {
    return !has_subquery_item({item}) && parse_aggregate_item(item).has_value();
}

// Copies the row as the group's first row, which later supplies the columns that are not keys.
GroupAccumulator::GroupState GroupAccumulator::fresh_group(GroupKey key, const Row& row) const {
    GroupState g{std::move(key), row, {}};
    auto states_for = [](const AggregateItem& a) {
        std::vector<AggregateState> s;
        for (const auto& call : a.calls) s.push_back(AggregateState::for_call(call));
        return s;
    };
    // Items that are not aggregates get an empty list, so an item's index is also its slot.
    for (const auto& it : items_) g.states.push_back(it.aggregate ? states_for(*it.aggregate) : std::vector<AggregateState>{});
    for (const auto& a : having_aggregates_) g.states.push_back(states_for(a));
    return g;
}

// Must run again whenever the name list changes, since the positions hold for one list alone.
void GroupAccumulator::learn_positions(const Row& row) {
    positions_for_ = row.columns;
    key_positions_.clear();
    if (group_by_)
        for (const auto& e : *group_by_) key_positions_.push_back(row.find(e));
    argument_positions_.clear();
    auto calls_of = [&](const AggregateItem& a) {
        std::vector<std::optional<size_t>> pos;
        for (const auto& call : a.calls) {
            // A star argument has a shortcut for COUNT alone; any other call with one gets no
            // position and goes through feed_aggregate_row.
            if (call.is_star) pos.push_back(call.name == "COUNT" ? std::optional<size_t>(kCountRows) : std::nullopt);
            else pos.push_back(row.find(call.argument));
        }
        argument_positions_.push_back(std::move(pos));
    };
    for (const auto& it : items_) {
        // An empty entry keeps these positions in step with the slots of the group's states.
        if (it.aggregate) calls_of(*it.aggregate);
        else argument_positions_.emplace_back();
    }
    for (const auto& a : having_aggregates_) calls_of(a);
    // Without GROUP BY every row feeds the one group: when each call reads COUNT(*) or a
    // column, the rows of this name list go straight to the states.
    direct_.clear();
    direct_width_ = 0;
    // The pointers gathered below lead into the only group's states. They stay valid because add()
    // creates groups under GROUP BY alone, so this vector does not grow.
    direct_ok_ = !group_by_ && !groups_.empty();
    if (!direct_ok_) return;
    std::vector<std::vector<AggregateState>>& states = groups_.front().states;
    for (size_t slot = 0; direct_ok_ && slot < argument_positions_.size(); ++slot)
        for (size_t c = 0; direct_ok_ && c < argument_positions_[slot].size(); ++c) {
            const auto& p = argument_positions_[slot][c];
            // One call without a position, such as one over an expression, turns the direct path
            // off for this name list; the part of direct_ already filled is then not read.
            direct_ok_ = p.has_value();
            if (!direct_ok_) break;
            // The least number of values a row needs for the direct path. For COUNT(*) and SUM(c)
            // with c at position 2, the width is 3.
            if (*p != kCountRows) direct_width_ = std::max(direct_width_, *p + 1);
            direct_.push_back({&states[slot][c], *p});
        }
}

// Tries the known position, then the name, then the alias's expression, then the term as an
// expression. A real column therefore wins over an alias of the same name.
DbResult<Value> GroupAccumulator::key_value(const Row& row, size_t entry) const {
    if (const auto& p = key_positions_[entry]; p && *p < row.values.size()) return row.values[*p];
    const std::string& text = (*group_by_)[entry];
    if (const Value* v = row.value_by_name(text)) return *v;
    if (const auto& expression = alias_keys_[entry]) {
        auto v = eval_operand_text(row, *expression, *expression, registry_);
        if (!v) return std::unexpected(v.error());
        return std::move(*v);
    }
    auto v = eval_operand_text(row, text, text, registry_);
    if (!v) return std::unexpected(v.error());
    return std::move(*v);
}

DbResult<void> GroupAccumulator::feed(const AggregateItem& a, std::vector<AggregateState>& states, size_t slot,
                                      const Row& row) const {
    for (size_t c = 0; c < a.calls.size(); ++c) {
        if (const auto& p = argument_positions_[slot][c]; p) {
            if (*p == kCountRows) {
                states[c].count_row();
                continue;
            }
            // A row may hold fewer values than its list has names; such a row falls through to
            // feed_aggregate_row instead of reading past the end.
            if (*p < row.values.size()) {
                states[c].update(row.values[*p]);
                continue;
            }
        }
        if (auto r = feed_aggregate_row(a.calls[c], states[c], row, registry_); !r) return r;
    }
    return {};
}

// Feeds one row. A key that fails to evaluate returns before any group is made or changed, but an
// aggregate that fails may leave the states of earlier items already updated.
DbResult<void> GroupAccumulator::add(const Row& row) {
    // Has to come before the positions are learned, because they are laid out by item.
    if (star_ && items_.empty())
        for (const auto& name : row.names()) add_item(name);
    if (row.columns != positions_for_) learn_positions(row);
    if (direct_ok_ && row.values.size() >= direct_width_) {
        for (const auto& [state, position] : direct_) {
            if (position == kCountRows) state->count_row();
            else state->update(row.values[position]);
        }
        return {};
    }
    // An index and not a pointer, because adding a group may move the others. Without GROUP BY it
    // stays 0, the group made at construction.
    size_t gi = 0;
    if (group_by_) {
        scratch_.clear();
        for (size_t e = 0; e < group_by_->size(); ++e) {
            auto v = key_value(row, e);
            if (!v) return std::unexpected(v.error());
            // Rows share a group when these converted keys are equal, and the converted value is
            // also what finish() returns for a key column.
            scratch_.push_back(v->to_group_key());
        }
        auto it = index_.find(scratch_);
        if (it == index_.end()) {
            // New groups go at the end, so results come out in the order in which the groups first
            // appeared.
            gi = groups_.size();
            groups_.push_back(fresh_group(scratch_, row));
            index_.emplace(scratch_, gi);
        } else {
            gi = it->second;
        }
    }
    GroupState& g = groups_[gi];
    // Runs on through both loops: with two items and one HAVING aggregate, the slots are 0, 1 and
    // then 2.
    size_t si = 0;
    for (const auto& it : items_) {
        if (it.aggregate)
            if (auto r = feed(*it.aggregate, g.states[si], si, row); !r) return r;
        ++si;
    }
    for (const auto& a : having_aggregates_) {
        if (auto r = feed(a, g.states[si], si, row); !r) return r;
        ++si;
    }
    return {};
}

// Builds one row per group, leaving out those that HAVING rejects. The first failing evaluation
// ends the whole result with its error.
DbResult<std::vector<Row>> GroupAccumulator::finish() {
    std::vector<std::string> names;
    for (const auto& it : items_) names.push_back(it.name);
    ColumnNames shared = make_column_names(names);
    std::vector<Row> out;
    for (GroupState& g : groups_) {
        std::vector<Value> values;
        // Null without GROUP BY, where the group was made from an empty row and has no real first
        // row.
        const Row* first = group_by_ ? &g.first : nullptr;
        for (size_t i = 0; i < items_.size(); ++i) {
            const Item& it = items_[i];
            if (it.aggregate) {
                auto v = finalize_aggregate_item(*it.aggregate, g.states[i], first, registry_);
                if (!v) return std::unexpected(v.error());
                values.push_back(std::move(*v));
            } else if (it.key_index) {
                values.push_back(g.key[*it.key_index]);
            } else if (first || it.constant) {
                // A constant needs no row: the one group of an aggregate without GROUP BY
                // evaluates it too (SELECT COUNT(*), 28).
                auto v = eval_operand_text(first ? *first : empty_row(), it.expression, it.name, registry_);
                if (!v) return std::unexpected(v.error());
                values.push_back(std::move(*v));
            } else {
                // A column beside aggregates without GROUP BY has no single row to come from, so
                // it is NULL.
                values.push_back(Value::null());
            }
        }
        Row row(shared, std::move(values));
        // HAVING may read any grouped column, selected or not: the group's key values,
        // then the other columns of its first row, after the items' own names.
        auto add_group_columns = [&](Row& r) {
            if (!first) return;
            for (size_t e = 0; e < group_by_->size(); ++e)
                if (!r.find((*group_by_)[e])) r.push_column((*group_by_)[e], g.key[e]);
            for (size_t c = 0; c < first->names().size() && c < first->values.size(); ++c)
                if (!r.find(first->names()[c])) r.push_column(first->names()[c], first->values[c]);
        };
        if (having_) {
            // A copy, so the extra columns that HAVING reads do not show up in the result row.
            Row probe = row;
            for (size_t h = 0; h < having_aggregates_.size(); ++h) {
                // The HAVING aggregates' slots follow the items': with two items, the first of
                // them is at slot 2.
                auto v = finalize_aggregate_item(having_aggregates_[h], g.states[items_.size() + h], first, registry_);
                if (!v) return std::unexpected(v.error());
                probe.push_column(having_aggregates_[h].column_name, std::move(*v));
            }
            add_group_columns(probe);
            if (!eval_condition(probe, *having_, registry_)) continue;
        }
        // Appended after the items' values, and that order is what lets drop_group_columns cut
        // them off again.
        if (keep_group_columns_) add_group_columns(row);
        out.push_back(std::move(row));
    }
    return out;
}

// Undoes what finish() appended, and does nothing when no columns were kept. It expects rows that
// still begin with the items' values in order.
void GroupAccumulator::drop_group_columns(std::vector<Row>& rows) const {
    if (!keep_group_columns_ || rows.empty()) return;
    std::vector<std::string> names;
    for (const auto& it : items_) names.push_back(it.name);
    const ColumnNames shared = make_column_names(std::move(names));
    for (Row& r : rows) {
        // With two items and three appended columns, five values shrink to the first two; the name
        // list is replaced to match.
        r.values.resize(items_.size());
        r.columns = shared;
    }
}

}  // namespace pelmora
