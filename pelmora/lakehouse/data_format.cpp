/*
 * Maps format names, path endings and table function names to a data format. Each kind of key has
 * its own table, because the same word may be accepted in one place and not in another. Input is
 * trimmed and lowered first; names and functions must then match a key exactly, while paths are
 * matched by their ending. An unmatched name or path is a syntax error, but an unmatched function
 * name gives an empty result.
 */
#include "pelmora/lakehouse/data_format.h"

#include <span>
#include <string>

#include <fmt/format.h>

#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

// Keys must be lower case: input is lowered before the comparison, so a key with a capital could
// never match.
struct Named {
    const char* name;
    DataFormat format;
};

// Some names here have no counterpart among the endings, such as "pq", "dump" and "excel": they
// work as an explicit format but are not inferred from a path.
constexpr Named kFormatNames[] = {
    {"csv", DataFormat::Csv},         {"tsv", DataFormat::Tsv},       {"json", DataFormat::Jsonl},
    {"jsonl", DataFormat::Jsonl},     {"ndjson", DataFormat::Jsonl},  {"pq", DataFormat::Parquet},
    {"parquet", DataFormat::Parquet}, {"xls", DataFormat::Excel},     {"xlsx", DataFormat::Excel},
    {"xlsb", DataFormat::Excel},      {"xlsm", DataFormat::Excel},    {"ods", DataFormat::Excel},
    {"excel", DataFormat::Excel},     {"db", DataFormat::Sqlite},     {"sqlite", DataFormat::Sqlite},
    {"sqlite3", DataFormat::Sqlite},  {"sql", DataFormat::SqlDump},   {"dump", DataFormat::SqlDump},
    {"pdf", DataFormat::Pdf},         {"txt", DataFormat::Text},      {"text", DataFormat::Text},
    {"log", DataFormat::Text},        {"md", DataFormat::Markdown},   {"markdown", DataFormat::Markdown},
    {"pelmo", DataFormat::Pelmo},     {"pelmora", DataFormat::Pelmo},
};

// Each ending holds a single dot, at its front, so no entry is the tail of another and the order
// does not matter: "a.xlsx" does not end with ".xls".
constexpr Named kEndings[] = {
    {".csv", DataFormat::Csv},        {".tsv", DataFormat::Tsv},         {".json", DataFormat::Jsonl},
    {".jsonl", DataFormat::Jsonl},    {".ndjson", DataFormat::Jsonl},    {".parquet", DataFormat::Parquet},
    {".xls", DataFormat::Excel},      {".xlsx", DataFormat::Excel},      {".xlsb", DataFormat::Excel},
    {".xlsm", DataFormat::Excel},     {".ods", DataFormat::Excel},       {".db", DataFormat::Sqlite},
    {".sqlite", DataFormat::Sqlite},  {".sqlite3", DataFormat::Sqlite},  {".sql", DataFormat::SqlDump},
    {".pdf", DataFormat::Pdf},        {".txt", DataFormat::Text},        {".text", DataFormat::Text},
    {".log", DataFormat::Text},       {".md", DataFormat::Markdown},     {".markdown", DataFormat::Markdown},
    {".pelmo", DataFormat::Pelmo},
};

// Markdown names give Text here, while the two tables above give Markdown. SqlDump and Pelmo have
// no function name.
constexpr Named kFunctions[] = {
    {"read_csv", DataFormat::Csv},        {"csv", DataFormat::Csv},         {"read_tsv", DataFormat::Tsv},
    {"tsv", DataFormat::Tsv},             {"read_json", DataFormat::Jsonl}, {"read_jsonl", DataFormat::Jsonl},
    {"read_ndjson", DataFormat::Jsonl},   {"json", DataFormat::Jsonl},      {"jsonl", DataFormat::Jsonl},
    {"read_parquet", DataFormat::Parquet}, {"parquet", DataFormat::Parquet}, {"read_excel", DataFormat::Excel},
    {"read_xlsx", DataFormat::Excel},     {"excel", DataFormat::Excel},     {"xls", DataFormat::Excel},
    {"xlsx", DataFormat::Excel},          {"xlsb", DataFormat::Excel},      {"xlsm", DataFormat::Excel},
    {"ods", DataFormat::Excel},           {"read_sqlite", DataFormat::Sqlite}, {"sqlite", DataFormat::Sqlite},
    {"read_pdf", DataFormat::Pdf},        {"pdf", DataFormat::Pdf},         {"read_text", DataFormat::Text},
    {"read_md", DataFormat::Text},        {"text", DataFormat::Text},       {"txt", DataFormat::Text},
    {"md", DataFormat::Text},
};

std::optional<DataFormat> find(std::span<const Named> table, std::string_view key) {
    for (const auto& n : table)
        if (key == n.name) return n.format;
    return std::nullopt;
}

}  // namespace

const char* data_format_name(DataFormat f) {
    switch (f) {
        case DataFormat::Csv: return "Csv";
        case DataFormat::Tsv: return "Tsv";
        case DataFormat::Jsonl: return "Jsonl";
        case DataFormat::Parquet: return "Parquet";
        case DataFormat::Excel: return "Excel";
        case DataFormat::Sqlite: return "Sqlite";
        case DataFormat::SqlDump: return "SqlDump";
        case DataFormat::Pdf: return "Pdf";
        case DataFormat::Text: return "Text";
        case DataFormat::Markdown: return "Markdown";
        case DataFormat::Pelmo: return "Pelmo";
    }
    // Reached only by a value outside the enumerators listed above.
    return "Csv";
}

// A given format name decides alone: if it is unknown or blank the call fails, and the path is not
// tried.
DbResult<DataFormat> infer_data_format(std::optional<std::string_view> format_name, std::string_view path) {
    if (format_name) {
        const std::string name = platform::ascii_lower(platform::trim_white_space(*format_name));
        if (auto f = find(kFormatNames, name)) return *f;
        return std::unexpected(DbError::sql_syntax(fmt::format("Unsupported data format: '{}'", name)));
    }
    std::string lowered = platform::ascii_lower(platform::trim_white_space(path));
    // One compression suffix is dropped so that the inner ending decides: "Data.CSV.GZ" is lowered
    // to "data.csv.gz", cut to "data.csv" and gives Csv. A second ".gz" would remain and match
    // nothing.
    if (lowered.ends_with(".gz")) lowered.resize(lowered.size() - 3);
    for (const auto& e : kEndings)
        if (lowered.ends_with(e.name)) return e.format;
    // The message quotes the path as passed in, not the lowered and shortened copy.
    return std::unexpected(DbError::sql_syntax(
        fmt::format("Cannot infer data format from path '{}'. Pass an explicit --format.", path)));
}

// Case and surrounding white space are ignored, so " READ_CSV " gives Csv. The empty result leaves
// it to the caller to decide what an unknown name means.
std::optional<DataFormat> table_function_format(std::string_view function_name) {
    return find(kFunctions, platform::ascii_lower(platform::trim_white_space(function_name)));
}

}  // namespace pelmora
