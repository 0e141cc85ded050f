// PRAGMA through execute (flags as counts) and through query (flags and table_info as
// rows). Flag values are exactly true/on/1 or false/off/0, in any case, trimmed; anything
// else is refused and changes nothing. A pragma of another name is refused by name: taking
// it silently would read as done (PRAGMA integrity_check answering nothing).
#include <fmt/format.h>

#include "platform/unicode.h"
#include "pelmora/state/exec_internal.h"
#include "pelmora/expressions/value_helpers.h"

namespace pelmora::exec_detail {

// Expects the key already lower-cased, as the comparison is exact. The pointer leads into the
// engine state, so callers read and change the setting through it; three of the names share one
// flag. Null means the key is not a flag.
bool* pragma_flag(EngineState& state, std::string_view key) {
    if (key == "temporal" || key == "time_travel" || key == "system_versioning") return &state.system_versioning;
    if (key == "foreign_keys") return &state.foreign_keys;
    return nullptr;
}

// The flag is assigned only in the two accepted branches, so a refused value leaves it as it was.
// " ON " is trimmed and lowered to "on"; the error quotes the trimmed text in its original case.
DbResult<void> set_pragma_flag(bool& flag, std::string_view value, std::string_view key) {
    const std::string_view trimmed = platform::trim_white_space(value);
    const std::string v = platform::to_lower(trimmed);
    if (v == "true" || v == "on" || v == "1") {
        flag = true;
    } else if (v == "false" || v == "off" || v == "0") {
        flag = false;
    } else {
        return std::unexpected(DbError::sql_syntax(fmt::format("Invalid value '{}' for PRAGMA {}", trimmed, key)));
    }
    return {};
}

namespace {

DbError unknown_pragma(std::string_view key) { return DbError::sql_syntax(fmt::format("Unknown pragma: {}", key)); }

}  // namespace

// The count returned is the flag's value after any assignment: 1 for on, 0 for off. Without a
// value the call only reads.
DbResult<uint64_t> exec_pragma(EngineState& state, const stmt::Pragma& s) {
    const std::string key = platform::to_lower(s.key);
    bool* flag = pragma_flag(state, key);
    if (!flag) {
        // table_info is a known name but has only rows to offer, so through execute it answers 0
        // and is not refused.
        if (key == "table_info") return uint64_t{0};
        return std::unexpected(unknown_pragma(s.key));
    }
    if (s.value) {
        if (auto r = set_pragma_flag(*flag, *s.value, key); !r) return std::unexpected(r.error());
    }
    return uint64_t{*flag ? 1u : 0u};
}

namespace {

std::vector<Row> table_info_rows(const TableDef& t) {
    auto names = std::make_shared<const std::vector<std::string>>(
        std::vector<std::string>{"cid", "name", "type", "notnull", "dflt_value", "pk"});
    std::vector<Row> rows;
    for (size_t i = 0; i < t.columns.size(); ++i) {
        const ColumnDef& c = t.columns[i];
        // pk is 0 outside the key and otherwise the 1-based place in it. A column flagged as
        // primary key gives 1; with a key on (a, b) listed at table level, a gives 1 and b gives
        // 2.
        int64_t pk = 0;
        if (c.primary_key) {
            pk = 1;
        } else {
            for (size_t k = 0; k < t.primary_key_columns.size(); ++k) {
                if (ascii_name_eq(t.primary_key_columns[k], c.name)) {
                    pk = static_cast<int64_t>(k + 1);
                    break;
                }
            }
        }
        // Shows the evaluated default as text, not the expression as it was written; a column
        // without a default gives NULL.
        Value dflt = c.default_value ? Value::text(value_debug(eval_default_value(*c.default_value))) : Value::null();
        rows.emplace_back(names, std::vector<Value>{Value::integer(static_cast<int64_t>(i)), Value::text(c.name),
                                                    Value::text(type_name_upper(c.data_type)),
                                                    Value::integer(c.not_null ? 1 : 0), std::move(dflt),
                                                    Value::integer(pk)});
    }
    return rows;
}

}  // namespace

// A value is applied first, and the row then reports the resulting flag. The column is named after
// the lower-cased key, so setting Time_Travel to on gives a column time_travel holding 1.
DbResult<std::vector<Row>> query_pragma(EngineState& state, const stmt::Pragma& s) {
    const std::string key = platform::to_lower(s.key);
    if (bool* flag = pragma_flag(state, key)) {
        if (s.value) {
            if (auto r = set_pragma_flag(*flag, *s.value, key); !r) return std::unexpected(r.error());
        }
        auto names = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{key});
        std::vector<Row> rows;
        rows.emplace_back(names, std::vector<Value>{Value::integer(*flag ? 1 : 0)});
        return rows;
    }
    if (key == "table_info") {
        const TableDef* t = state.catalog.get_table(s.value ? *s.value : std::string());
        // An unknown table gives an empty result, not an error.
        if (!t) return std::vector<Row>{};
        return table_info_rows(*t);
    }
    return std::unexpected(unknown_pragma(s.key));
}

}  // namespace pelmora::exec_detail
