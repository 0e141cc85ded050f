// The JSON form of SQL values and value lists (composite index key texts), and
// build_index_key. (The older JSON bucket form is read by the B-tree's bucket decoder.)
//
// Composite key texts are compared, hashed and stored inside index buckets, so the text
// must stay byte for byte what serialize_value_list writes: a non-finite real is written
// as null there (every NaN gives the same key text) and cannot be read back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/json/json_reader.h"
#include "pelmora/json/json_writer.h"
#include "pelmora/json/stored_value.h"
#include "pelmora/sql/value.h"

namespace pelmora {

void serialize_value_list(const std::vector<Value>& values, std::string& out);
[[nodiscard]] json::JsonResult<std::vector<Value>> deserialize_value_list(std::string_view text);

// One row as build_index_key sees it: column names and values in column order.
struct IndexKeyRow {
    const std::vector<std::string>& names;
    const std::vector<Value>& values;
};

// Evaluates an expression term over the row; none when it cannot be evaluated.
using TermEvaluator = std::function<std::optional<Value>(std::string_view term, const IndexKeyRow& row)>;

struct IndexKey {
    Value value;
    bool all_non_null = false;  // UNIQUE checks skip keys with a NULL term
};

// The key of a row for the given terms: one term gives its value (none for NULL or an
// unknown term); two or more give Text "__comp:" + value-list JSON, none when all are NULL.
// Column names match ASCII case-insensitively; other terms go to `eval` when given.
[[nodiscard]] std::optional<IndexKey> build_index_key(const IndexKeyRow& row, const std::vector<std::string>& terms,
                                                      const TermEvaluator& eval = {});

}  // namespace pelmora
