// Typing of field texts and the column names of files read by the lakehouse readers
// (CSV, TSV, JSON lines, and the partition values of every file).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pelmora/sql/value.h"

namespace pelmora {

// Trimmed of white space: empty, "null" (any case) or "\N" is Null; an optionally signed
// run of ASCII digits that fits i64 is Integer; a finite decimal float (optional sign,
// digits and fraction, exponent) is Real; anything else is Text of the untrimmed text.
[[nodiscard]] Value infer_field_value(std::string_view text);
// The same value written into `out`; a Text there keeps its buffer for the new text.
void assign_field_value(std::string_view text, Value& out);
// A field that goes into a TEXT column: Null as above, else Text of exactly its bytes.
void assign_field_text(std::string_view text, Value& out);
// A quoted field that goes into a TEXT column: Text of exactly its bytes, even when empty
// or "NULL", as a quoted "" is an empty text.
void assign_quoted_field_text(std::string_view text, Value& out);
// Whether an unquoted field of this text reads as Null (the exporters quote such a text).
[[nodiscard]] bool field_reads_as_null(std::string_view text);

// Header texts to column names: trimmed, a leading U+FEFF dropped, every character but
// ASCII letters and digits made '_', "col_{i}" for nothing or only '_', "c_" before a
// leading digit, ASCII-lowered. Names are then made unique in order: a name already
// given gets the first free "{}_{}" suffix counting from its own count (a, a, a_1 gives
// a, a_1, a_1_1).
[[nodiscard]] std::vector<std::string> normalize_column_names(const std::vector<std::string>& texts);

// Appends the partition pairs to a file's column names: a key equal to a name already
// there (ASCII case aside, keys added before included) is skipped; the others add their
// key as it stands and the typed value to `values`.
void add_partition_columns(const std::vector<std::pair<std::string, std::string>>& partitions,
                           std::vector<std::string>& names, std::vector<Value>& values);

}  // namespace pelmora
