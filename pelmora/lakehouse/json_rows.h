// JSON and JSON-lines files as tables: a file that is one JSON array of records, or one
// JSON value per line. Object records give one column per key over the keys of all
// records, in key byte order; other records give rows of Nulls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pelmora/error/db_error.h"
#include "pelmora/json/json_document.h"
#include "pelmora/lakehouse/lake_paths.h"
#include "pelmora/lakehouse/lake_table.h"

namespace pelmora {

// The file is read whole (refused beyond kMaxLakeSourceBytes; a leading byte-order mark is
// skipped) and every record parsed before any row is made. A line that does not parse
// fails the file with Corrupted "Invalid JSONL record: {}".
[[nodiscard]] DbResult<LakeTable> read_json_rows(const std::string& path, const PartitionPairs& partitions,
                                                 std::optional<uint64_t> row_limit);

// The value of one JSON value in a row: numbers that fit i64 stay Integer, a non-empty
// array of numbers becomes a Vector of f32 unless an integer in it lies beyond 2^24 in
// magnitude (an f32 could not hold it), other arrays and objects become compact JSON Text.
[[nodiscard]] Value json_field_value(const json::JsonNode& node);

}  // namespace pelmora
