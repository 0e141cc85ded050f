// Grouping while rows arrive: a scan visitor or a list of working rows feeds rows one at a
// time, and only each group's key, accumulators and first row are kept.
//
// GROUP BY entries are columns of the row (the column-name rule) or expressions evaluated
// over it; the key is the values in their canonical grouping form. Items are aggregate
// items (plain or composite calls), group-key items (the expression equals a GROUP BY entry
// ignoring ASCII case: the key value) or anything else (evaluated over the group's first
// row; an item's alias never stands for a column there). No items (SELECT *) with GROUP BY
// means the rows' own columns, in their order. HAVING may name aggregate calls that are no
// items: they are accumulated per group and only read by HAVING; it may also read every
// grouped column and the columns of the group's first row. Without GROUP BY every row falls
// into one group whose row holds the aggregate items, the constant items (no column read)
// and NULL for every other item, and which exists even for no rows.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/query/aggregates.h"
#include "pelmora/expressions/condition_tree.h"
#include "pelmora/state/row.h"
#include "pelmora/functions/function_registry.h"

namespace pelmora {

class GroupAccumulator {
public:
    GroupAccumulator(const std::vector<std::string>& items, const std::optional<std::vector<std::string>>& group_by,
                     const ConditionTree* having, const FunctionRegistry* registry);

    [[nodiscard]] DbResult<void> add(const Row& row);
    // One row per group passing HAVING, groups in order of their first row.
    [[nodiscard]] DbResult<std::vector<Row>> finish();
    [[nodiscard]] size_t group_count() const { return groups_.size(); }
    // finish() then appends to each group row its key values (under the GROUP BY texts)
    // and its first row's columns, as HAVING sees them: a correlated subquery bound to
    // the group row reads a grouped column that no item selects, or one an alias renamed.
    // drop_group_columns cuts the rows back to the items.
    void keep_group_columns() { keep_group_columns_ = true; }
    void drop_group_columns(std::vector<Row>& rows) const;

    // Whether the item is an aggregate of this query (calls inside a subquery are not).
    [[nodiscard]] static bool is_aggregate_item(const std::string& item);

private:
    struct Item {
        std::string name;
        std::string expression;
        std::optional<AggregateItem> aggregate;
        std::optional<size_t> key_index;
        bool constant = false;  // reads no column
    };
    void add_item(const std::string& text);
    struct GroupState {
        GroupKey key;
        Row first;
        std::vector<std::vector<AggregateState>> states;  // per aggregate item (items, then HAVING's)
    };
    [[nodiscard]] DbResult<Value> key_value(const Row& row, size_t entry) const;
    [[nodiscard]] GroupState fresh_group(GroupKey key, const Row& row) const;
    void learn_positions(const Row& row);
    [[nodiscard]] DbResult<void> feed(const AggregateItem& a, std::vector<AggregateState>& states, size_t slot,
                                      const Row& row) const;

    std::vector<Item> items_;
    bool star_ = false;  // items come from the first row's names
    bool keep_group_columns_ = false;
    std::vector<AggregateItem> having_aggregates_;
    std::optional<std::vector<std::string>> group_by_;
    // Per GROUP BY entry naming an item's alias: that item's expression, the key where the
    // rows have no column of the name (a column of the name comes first).
    std::vector<std::optional<std::string>> alias_keys_;
    const ConditionTree* having_;
    const FunctionRegistry* registry_;
    std::unordered_map<GroupKey, size_t, GroupKeyHash, GroupKeyEq> index_;
    std::vector<GroupState> groups_;
    GroupKey scratch_;
    // Column positions of the GROUP BY entries and of the aggregate arguments, found once
    // per name list: the rows of a scan share theirs. Holding the list keeps its address
    // from being reused by another.
    ColumnNames positions_for_;
    std::vector<std::optional<size_t>> key_positions_;
    // Per state slot, per call: kCountRows for COUNT(*), the argument's column, or none.
    static constexpr size_t kCountRows = SIZE_MAX;
    std::vector<std::vector<std::optional<size_t>>> argument_positions_;
    // The one group's states with their argument positions, in feeding order, when every
    // call has a position (rows of at least direct_width_ values take this road).
    struct DirectCall {
        AggregateState* state;
        size_t position;
    };
    std::vector<DirectCall> direct_;
    size_t direct_width_ = 0;
    bool direct_ok_ = false;
};

}  // namespace pelmora
