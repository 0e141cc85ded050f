// How pelmora_sql prints result rows, per .mode:
//
//   tabs  values separated by tabs (the default)    list  values separated by '|'
//   csv   RFC 4180 fields, as COPY TO writes them   json  one array of objects
//   line  "name = value", one value a line, a blank line between rows
//
// NULL prints as the null text (.nullvalue; by default NULL in tabs and line, nothing in
// list and csv) and null in json. A text that holds the separator, a quote at its start, a
// line break, or that equals the null text is written in double quotes (inner quotes
// doubled), so a NULL and the text 'NULL' never print the same and a tab inside a text
// shifts no column; csv quotes as COPY TO does. csv and json write a BLOB as COPY TO does
// (0x and its bytes in hex).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/pelmora.h"

namespace pelmora_sql {

enum class OutputMode { Tabs, List, Csv, Json, Line };

[[nodiscard]] std::optional<OutputMode> output_mode_named(std::string_view name);

struct OutputStyle {
    OutputMode mode = OutputMode::Tabs;
    bool headers = false;                 // tabs, list and csv: column names first
    std::optional<std::string> null_text;  // none: the mode's own
};

// The lines of one result, each without its '\n'.
[[nodiscard]] std::vector<std::string> format_result(const std::vector<pelmora::Row>& rows, const OutputStyle& style);

}  // namespace pelmora_sql
