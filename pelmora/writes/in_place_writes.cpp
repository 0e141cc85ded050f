#include "pelmora/writes/in_place_writes.h"

#include <algorithm>
#include <cstdint>

#include "pelmora/btree/record_codec.h"
#include "pelmora/expressions/condition_eval.h"

#include "pelmora/expressions/value_helpers.h"
#include "pelmora/writes/write_support.h"
#include "platform/ascii_text.h"

namespace pelmora::exec_detail {

namespace {

bool mentions_select(const std::string& sql) {
    const std::string lower = platform::ascii_lower(sql);
    return lower.find("select") != std::string::npos;
}

bool walk_eligible(const EngineState& state, const TableDef& def) {
    if (state.catalog.table_has_triggers(def.name)) return false;
    if (time_travel_applies(state, def) || def.fts_config) return false;
    if (state.foreign_keys && state.catalog.table_referenced_by_foreign_key(def.name)) return false;
    for (const IndexDef* index : state.catalog.indexes_on_table(def.name))
        if (index->predicate_sql && mentions_select(*index->predicate_sql)) return false;
    return true;
}

}  // namespace

WalkFilter::WalkFilter(const ConditionTree* condition, ColumnNames names, const FunctionRegistry* registry)
    : condition_(condition), names_(std::move(names)), registry_(registry) {
    if (!condition_) return;
    compiled_ = CompiledCondition::compile(*condition_, names_, registry_);
    if (!compiled_) return;
    mask_.assign(names_->size(), false);
    compiled_->mark_columns(mask_);
    if (std::find(mask_.begin(), mask_.end(), false) == mask_.end()) mask_.clear();
}

DbResult<bool> WalkFilter::pass(std::span<const uint8_t> payload, Row& row, bool whole_row) const {
    std::vector<Value>& values = row.values;
    // Every tag and length is checked for every row, and the texts of the columns the
    // condition does not read only for the rows that pass, so damage there stays unreported
    // on rows that do not. While most rows fail, the tested columns are decoded first and the
    // whole row only for one that passes; while most pass, each row is decoded once.
    if (!mask_.empty()) {
        const bool mostly_passing = whole_row && seen_ >= 32 && 2 * passed_ > seen_;
        ++seen_;
        if (mostly_passing) {
            if (auto r = decode_record_deferring(payload, mask_, values, unchecked_); !r)
                return std::unexpected(r.error());
            if (values.size() < names_->size()) values.resize(names_->size());
            if (!compiled_->test(values)) return false;
            ++passed_;
            if (auto r = check_deferred_texts(values, unchecked_); !r) return std::unexpected(r.error());
            return true;
        }
        // Tested columns that hold Integers (a row id) are read where they lie; any other
        // record is decoded, which also reports its damage.
        if (!decode_integer_columns(payload, mask_, tested_)) {
            if (auto r = decode_record(payload, mask_, tested_); !r) return std::unexpected(r.error());
            if (tested_.size() < names_->size()) tested_.resize(names_->size());
        }
        if (!compiled_->test(tested_)) return false;
        ++passed_;
        if (!whole_row) {
            if (auto r = check_skipped_texts(payload, mask_); !r) return std::unexpected(r.error());
            return true;
        }
        if (auto r = decode_row_values(payload, names_->size(), values); !r) return std::unexpected(r.error());
        return true;
    }
    if (auto r = decode_row_values(payload, names_->size(), values); !r) return std::unexpected(r.error());
    if (!mask_.empty() || !condition_) return true;
    return compiled_ ? compiled_->test(values) : eval_condition(row, *condition_, registry_);
}

DbResult<std::optional<InPlacePlan>> plan_in_place_write(EngineState& state, Pager& pager, const TableDef& def,
                                                         const std::optional<WhereExpr>& where) {
    if (!walk_eligible(state, def) || (where && where_has_subquery(*where))) return std::optional<InPlacePlan>{};
    InPlacePlan plan;
    TargetAccess access;
    std::optional<WhereExpr> converted;
    if (where) {
        auto prepared = prepare_target_where(state, pager, def, *where);
        if (!prepared) return std::unexpected(prepared.error());
        if (prepared->split.correlated) return std::optional<InPlacePlan>{};
        plan.condition = std::move(prepared->split.plain);
        converted = std::move(prepared->converted);
        access = choose_target_access(state, def, &*converted);
    }
    switch (access.kind) {
        case TargetAccess::Kind::Index: return std::optional<InPlacePlan>{};
        case TargetAccess::Kind::Nothing: break;
        case TargetAccess::Kind::AllRows: {
            // Rows a key or index list names are met one by one, in the order the walk of the
            // whole table would meet them.
            auto ids = converted ? listed_target_row_ids(state, pager, def, *converted)
                             : DbResult<std::optional<std::vector<uint64_t>>>(std::nullopt);
            if (!ids) return std::unexpected(ids.error());
            if (!*ids) {
                plan.ranges.emplace_back(0, UINT64_MAX);
                break;
            }
            for (uint64_t id : **ids) plan.ranges.emplace_back(id, id);
            break;
        }
        case TargetAccess::Kind::KeyRange: {
            // Row ids are signed; negative ones sit above the others as unsigned keys.
            const int64_t lo = access.lower.value_or(INT64_MIN), hi = access.upper.value_or(INT64_MAX);
            if (lo > hi) break;
            if (lo >= 0 || hi < 0) {
                plan.ranges.emplace_back(static_cast<uint64_t>(lo), static_cast<uint64_t>(hi));
            } else {
                plan.ranges.emplace_back(static_cast<uint64_t>(lo), UINT64_MAX);
                plan.ranges.emplace_back(0, static_cast<uint64_t>(hi));
            }
            break;
        }
    }
    return std::optional<InPlacePlan>(std::move(plan));
}

}  // namespace pelmora::exec_detail
