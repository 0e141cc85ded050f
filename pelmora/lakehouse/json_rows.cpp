/*
 * Reads a file of JSON records into a table. The content is loaded and checked whole, then parsed
 * either as one array or line by line into the same list of records. Only when all records are
 * known are their keys merged into columns, and rows are built last by looking up each key in each
 * record. Partition columns follow the key columns, with the same values in every row. A failure
 * at any step returns an error and no partial table.
 */
#include "pelmora/lakehouse/json_rows.h"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "pelmora/lakehouse/field_typing.h"
#include "pelmora/lakehouse/lake_reader.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

using json::JsonNode;

constexpr double kExactFloatLimit = 16777216.0;  // 2^24: every integer up to it fits an f32

// Fills `out` with the array's components when it qualifies as a Vector.
bool vector_components(const json::JsonArray& arr, std::vector<float>& out) {
    // An empty array has no components, so it ends as JSON Text.
    if (arr.empty()) return false;
    out.reserve(arr.size());
    for (const auto& e : arr) {
        // The cases are positions in the node's variant: 2 holds an int64_t, 4 a double. A false
        // return may leave components already pushed in `out`, which the caller then drops.
        switch (e.v.index()) {
            case 2: {
                const int64_t i = std::get<2>(e.v);
                // Both bounds are compared directly because std::abs of the lowest int64_t would
                // overflow.
                if (i > 16777216 || i < -16777216) return false;
                out.push_back(static_cast<float>(i));
                break;
            }
            case 3: return false;  // above i64: far beyond 2^24
            case 4: {
                const double d = std::get<4>(e.v);
                // A double marked as an integer literal follows the integer rule; a fraction such
                // as 0.1 may round to the nearest f32.
                if (e.integer_literal && std::abs(d) > kExactFloatLimit) return false;
                out.push_back(static_cast<float>(d));
                break;
            }
            default: return false;
        }
    }
    return true;
}

// The reader's description names the position within the line; the line is the file's.
DbError invalid_record(const std::string& description, uint64_t line_no) {
    std::string text = description;
    const std::string_view mark = " at line 1 column ";
    if (const size_t at = text.rfind(mark); at != std::string::npos)
        text.replace(at, mark.size(), fmt::format(" at line {} column ", line_no));
    return DbError::corrupted(fmt::format("Invalid JSONL record: {}", text));
}

}  // namespace

Value json_field_value(const JsonNode& n) {
    // Three tries in order: a scalar, then a Vector, then JSON Text for what fits neither, such as
    // an object or [1, "a"].
    if (auto scalar = json::json_scalar_value(n)) return std::move(*scalar);
    if (const auto* arr = n.array()) {
        std::vector<float> components;
        if (vector_components(*arr, components)) return Value::vector(std::move(components));
    }
    std::string s;
    json::write_compact_json(n, s);
    return Value::text(std::move(s));
}

DbResult<LakeTable> read_json_rows(const std::string& path, const PartitionPairs& partitions,
                                   std::optional<uint64_t> row_limit) {
    auto reader = open_lake_reader(path);
    if (!reader) return std::unexpected(reader.error());
    auto content = reader->read_rest();
    if (!content) return std::unexpected(content.error());
    if (auto r = check_lake_utf8(*content, path, 1); !r) return std::unexpected(r.error());
    std::string_view text = *content;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const std::string_view untrimmed = text;
    text = platform::trim_white_space(text);
    uint64_t leading_lines = 0;  // lines before the trimmed text, for messages
    for (char c : untrimmed.substr(0, static_cast<size_t>(text.data() - untrimmed.data()))) leading_lines += c == '\n';

    LakeTable table;
    std::vector<JsonNode> records;
    bool as_array = false;
    // A leading '[' may also start JSON lines whose records are arrays, as in [1,2] followed by
    // [3,4] on the next line. A failed parse therefore falls through to the line reader, unless
    // the nesting depth was the cause.
    if (text.starts_with('[')) {
        auto doc = json::parse_json_document(text);
        if (doc && doc->array()) {
            records = std::move(*std::get<std::unique_ptr<json::JsonArray>>(doc->v));
            as_array = true;
        } else if (!doc && doc.error().message().starts_with(json::depth_limit_problem(json::kMaxJsonDocumentDepth))) {
            // Read again as lines, an array too deep would be blamed on its first line.
            return std::unexpected(DbError::corrupted(fmt::format("Invalid JSON array: {}", doc.error().message())));
        }
    }
    if (!as_array) {
        size_t start = 0;
        uint64_t line_no = leading_lines;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string_view::npos) nl = text.size();
            std::string_view line = text.substr(start, nl - start);
            start = nl + 1;
            // Counted before blank lines are skipped, so messages keep the file's own numbering.
            ++line_no;
            if (line.ends_with('\r')) line.remove_suffix(1);
            line = platform::trim_white_space(line);
            if (line.empty()) continue;
            auto doc = json::parse_json_document(line);
            if (!doc) return std::unexpected(invalid_record(doc.error().message(), line_no));
            // One record too wide is enough to refuse: the rest need not be parsed.
            if (const auto* obj = doc->object(); obj && obj->size() > kMaxLakeColumns)
                return std::unexpected(too_many_lake_columns(path, obj->size()));
            records.push_back(std::move(*doc));
        }
    }

    // The views point into the records' own keys, so `records` must not change until key_list has
    // copied them.
    std::set<std::string_view> keys;
    for (const auto& r : records)
        if (const auto* obj = r.object())
            for (const auto& [k, v] : *obj) keys.insert(k);
    // Records that each pass the limit can still exceed it together.
    if (keys.size() > kMaxLakeColumns) return std::unexpected(too_many_lake_columns(path, keys.size()));
    // key_list keeps the original spelling for the look-ups while `names` gets the cleaned form,
    // position by position. Keys "A" and "a" become columns a and a_1, and each still finds its
    // own values.
    const std::vector<std::string> key_list(keys.begin(), keys.end());
    std::vector<std::string> names = normalize_column_names(key_list);
    std::vector<Value> partition_values;
    add_partition_columns(partitions, names, partition_values);
    table.columns = make_lake_columns(std::move(names));

    size_t n = records.size();
    // The limit cuts rows only: the columns come from all records, so they do not change with it.
    if (row_limit && *row_limit < n) n = static_cast<size_t>(*row_limit);
    table.rows.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        std::vector<Value> row;
        row.reserve(key_list.size() + partition_values.size());
        const auto* obj = records[i].object();
        for (const auto& k : key_list) {
            if (!obj) {
                // A record that is not an object still gives a row, with a Null for each key
                // column.
                row.emplace_back();
                continue;
            }
            auto it = obj->find(k);
            row.push_back(it == obj->end() ? Value::null() : json_field_value(it->second));
        }
        row.insert(row.end(), partition_values.begin(), partition_values.end());
        table.rows.push_back(std::move(row));
    }
    return table;
}

}  // namespace pelmora
