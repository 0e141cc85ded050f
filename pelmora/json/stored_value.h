// The stored JSON form of an SQL value: "Null", {"Integer":n}, {"Real":x}, {"Text":"..."},
// {"Blob":[bytes]}, {"Vector":[floats]}. Catalog records, composite index keys and the older
// JSON form of index buckets all hold values in this form.
#pragma once

#include "pelmora/json/json_reader.h"
#include "pelmora/json/json_writer.h"
#include "pelmora/sql/value.h"

namespace pelmora {

void write_value(json::JsonWriter& w, const Value& v);
[[nodiscard]] json::JsonResult<Value> deserialize_value(json::JsonReader& r);

// Bytes as a list of integers 0..255, the form of blobs in every stored record.
void write_byte_list(json::JsonWriter& w, const std::vector<uint8_t>& bytes);
[[nodiscard]] json::JsonResult<std::vector<uint8_t>> read_byte_list(json::JsonReader& r);

}  // namespace pelmora
