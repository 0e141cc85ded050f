// CSV records and fields.
//
// Two paths give the same fields: a record on one line is split in place (the common case,
// views into the read buffer, quotes taken out over the field's own bytes); a record whose
// quoted field runs past its line runs the quote rules over the whole record and splits a
// copy. Both follow the rules written in csv_split_fields; record_extent applies the same
// rules to find where a record ends.
#include "pelmora/lakehouse/csv_stream.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include <fmt/format.h>

#include "pelmora/lakehouse/field_typing.h"
#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

bool is_candidate_delimiter(char c) { return c == ',' || c == '\t' || c == ';' || c == '|'; }

bool is_blank(std::string_view line) {
    bool non_ascii = false;
    for (char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            non_ascii = true;
        } else if (!(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f')) {
            return false;
        }
    }
    return !non_ascii || platform::trim_white_space(line).empty();
}

}  // namespace

bool ClosingBrackets::closes(std::string_view text, size_t at) {
    if (at >= end_) {
        // Pairs by a stack over the rest of the line: a '[' pairs with the first ']' after
        // which the brackets between them balance, the same whatever stands before it.
        closed_.clear();
        open_.clear();
        next_ = 0;
        size_t i = at;
        for (; i < text.size() && text[i] != '\n'; ++i) {
            if (text[i] == '[') {
                open_.push_back(i);
            } else if (text[i] == ']' && !open_.empty()) {
                closed_.push_back(open_.back());
                open_.pop_back();
            }
        }
        end_ = i;
        std::sort(closed_.begin(), closed_.end());
    }
    while (next_ < closed_.size() && closed_[next_] < at) ++next_;
    return next_ < closed_.size() && closed_[next_] == at;
}

namespace {

std::string_view strip_line_ends(std::string_view r) {
    while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) r.remove_suffix(1);
    return r;
}

// Splits a line (its line end removed) in one pass: by the delimiter outside brackets and
// quotes; a field that opens with a quote runs to its closing quote, "" inside standing for
// one quote, and what follows the closing quote up to the delimiter is part of it too.
// False when a quote is still open at the end of the line: the record runs on and takes the
// multi-line path. Nothing is written: the fields whose quotes must go are listed in
// `rewrite`, as their raw text, for unquote_in_place. `high` gathers the bytes' top bits, so
// an ASCII line needs no UTF-8 check.
bool split_line(const char* p, size_t n, char d, std::vector<std::string_view>& fields, std::vector<size_t>& rewrite,
                std::vector<uint8_t>& quoted, unsigned char& high, ClosingBrackets& brackets) {
    brackets.reset();
    fields.clear();
    rewrite.clear();
    quoted.clear();
    unsigned char h = 0;
    int depth = 0;
    size_t i = 0;
    for (;;) {
        const size_t start = i;
        size_t inner_end = 0;  // a quoted field: where its closing quote stands
        bool escapes = false;
        if (i < n && p[i] == '"') {
            for (++i;; ++i) {
                if (i >= n) return false;
                const char c = p[i];
                h |= static_cast<unsigned char>(c);
                if (c != '"') continue;
                if (i + 1 < n && p[i + 1] == '"') {
                    escapes = true;
                    ++i;
                    continue;
                }
                break;
            }
            inner_end = i++;
        }
        quoted.push_back(inner_end != 0);
        const size_t tail = i;
        for (; i < n; ++i) {
            const char c = p[i];
            h |= static_cast<unsigned char>(c);
            if (c == d) {
                if (depth == 0) break;
            } else if (c == '[') {
                if (depth > 0 || brackets.closes(std::string_view(p, n), i)) ++depth;
            } else if (c == ']') {
                if (depth > 0) --depth;
            }
        }
        if (inner_end == 0) {
            fields.emplace_back(p + start, i - start);
        } else if (!escapes && tail == i) {
            fields.emplace_back(p + start + 1, inner_end - start - 1);
        } else {
            rewrite.push_back(fields.size());
            fields.emplace_back(p + start, i - start);  // raw for now
        }
        if (i >= n) break;
        ++i;  // the delimiter
    }
    high = h;
    return true;
}

// Writes each listed field over its own raw text (opening quote, content with "" for each
// quote, closing quote, tail) as content and tail; `line` is where the fields' bytes live.
void unquote_in_place(char* line, const char* view_base, std::vector<std::string_view>& fields,
                      const std::vector<size_t>& rewrite) {
    for (size_t k : rewrite) {
        const std::string_view raw = fields[k];
        char* const out = line + (raw.data() - view_base);
        size_t w = 0, r = 1;
        for (;; ++r) {
            if (raw[r] == '"') {
                if (r + 1 < raw.size() && raw[r + 1] == '"') {
                    out[w++] = '"';
                    ++r;
                    continue;
                }
                break;
            }
            out[w++] = raw[r];
        }
        for (++r; r < raw.size(); ++r) out[w++] = raw[r];
        fields[k] = std::string_view(out, w);
    }
}

// Hands `each` the position of every byte of the record outside quotes, under the record
// rules: a quote opens only where a field begins (after any candidate delimiter). `each`
// returns true to stop; whether it did.
template <class Each>
bool scan_unquoted(std::string_view record, Each each) {
    bool in_quotes = false, field_empty = true;
    for (size_t i = 0; i < record.size(); ++i) {
        const char c = record[i];
        if (in_quotes) {
            if (c == '"') {
                if (i + 1 < record.size() && record[i + 1] == '"') ++i;
                else in_quotes = false;
            }
            continue;
        }
        if (c == '"' && field_empty) {
            in_quotes = true;
            field_empty = false;
            continue;
        }
        if (each(i)) return true;
        field_empty = is_candidate_delimiter(c);
    }
    return false;
}

// A '\r' outside quotes that is not the CR of a CR LF: a file whose lines end with CR
// alone reads as one record, so its rows would vanish into the header.
bool has_lone_carriage_return(std::string_view record) {
    return scan_unquoted(record, [&](size_t i) {
        if (record[i] != '\r') return false;
        while (i < record.size() && record[i] == '\r') ++i;
        return i < record.size() && record[i] != '\n';
    });
}

std::string_view last_component(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

CsvRecordReader::CsvRecordReader(LakeReader reader, std::optional<char> delimiter)
    : reader_(std::move(reader)), delimiter_(delimiter) {}

DbResult<void> CsvRecordReader::check_utf8(std::string_view bytes) const {
    return check_lake_utf8(bytes, reader_.path(), record_line_);
}

DbResult<size_t> CsvRecordReader::record_extent(bool& quoted) {
    // The scan state survives a refill: only offsets from the record's start are kept.
    size_t at = 0;
    bool in_quotes = false, field_empty = true;
    int depth = 0;
    quoted = false;
    brackets_.reset();
    for (;;) {
        std::string_view b = reader_.buffered();
        while (at < b.size()) {
            const char c = b[at];
            if (in_quotes) {
                if (c == '"') {
                    if (at + 1 >= b.size() && !reader_.at_eof()) break;  // is it "" ? read on
                    if (at + 1 < b.size() && b[at + 1] == '"') {
                        at += 2;
                        field_empty = false;
                        continue;
                    }
                    in_quotes = false;
                    ++at;
                    continue;
                }
                field_empty = false;
                ++at;
                continue;
            }
            if (c == '\n') return at + 1;
            if (c == '"') {
                if (field_empty) {
                    in_quotes = true;
                    quoted = true;
                } else {
                    field_empty = false;
                }
            } else if (delimiter_ ? c == *delimiter_ && depth == 0 : is_candidate_delimiter(c) && depth == 0) {
                field_empty = true;
            } else {
                if (c == '[' && depth == 0) {
                    // Whether it closes is known once its whole line is in the buffer (once
                    // per line: later brackets of the line are answered from the first look).
                    while (!brackets_.covers(at) && b.find('\n', at) == std::string_view::npos &&
                           !reader_.at_eof()) {
                        auto n = reader_.fill();
                        if (!n) return std::unexpected(n.error());
                        b = reader_.buffered();
                    }
                    if (brackets_.closes(b, at)) ++depth;
                } else if (c == '[') {
                    ++depth;
                } else if (c == ']' && depth > 0) {
                    --depth;
                }
                field_empty = false;
            }
            ++at;
        }
        if (reader_.at_eof()) return at;
        auto n = reader_.fill();
        if (!n) return std::unexpected(n.error());
    }
}

DbResult<bool> CsvRecordReader::read_record(std::string& record) {
    record.clear();
    if (reader_.buffered().empty()) {
        auto n = reader_.fill();
        if (!n) return std::unexpected(n.error());
    }
    if (next_line_ == 1 && reader_.buffered().size() < 3 && !reader_.at_eof()) {
        auto n = reader_.fill();
        if (!n) return std::unexpected(n.error());
    }
    // A byte-order mark opens no field.
    if (next_line_ == 1 && record_line_ == 0 && reader_.buffered().starts_with("\xEF\xBB\xBF")) reader_.consume(3);
    bool quoted = false;
    auto len = record_extent(quoted);
    if (!len) return std::unexpected(len.error());
    if (*len == 0) return false;
    const std::string_view raw = reader_.buffered().substr(0, *len);
    record_line_ = next_line_;
    for (char c : raw)
        if (c == '\n') ++next_line_;
    if (auto r = check_utf8(raw); !r) return std::unexpected(r.error());
    record.assign(raw);
    reader_.consume(*len);
    return true;
}

DbResult<bool> CsvRecordReader::next_fields(std::vector<std::string_view>& fields) {
    const char d = delimiter_.value_or(',');
    for (;;) {
        // Where the line ends, reading on while it runs past the buffer.
        size_t searched = 0;
        size_t line_len = 0;
        bool has_newline = false;
        for (;;) {
            const std::string_view b = reader_.buffered();
            if (const size_t nl = b.find('\n', searched); nl != std::string_view::npos) {
                line_len = nl;
                has_newline = true;
                break;
            }
            searched = b.size();
            if (reader_.at_eof()) {
                line_len = b.size();
                break;
            }
            auto n = reader_.fill();
            if (!n) return std::unexpected(n.error());
        }
        if (line_len == 0 && !has_newline) return false;  // end of input

        const std::string_view line = reader_.buffered().substr(0, line_len);
        const std::string_view r = strip_line_ends(line);
        unsigned char high = 0;
        if (split_line(line.data(), r.size(), d, fields, rewrite_, quoted_, high, brackets_)) {
            record_line_ = next_line_;
            if (has_newline) ++next_line_;
            if (high >= 0x80)
                if (auto u = check_utf8(line); !u) return std::unexpected(u.error());
            const bool blank = is_blank(r);
            if (!rewrite_.empty()) unquote_in_place(reader_.writable_buffered(), line.data(), fields, rewrite_);
            // The views stay valid: consume() only moves the start, the bytes stay put until
            // the next fill, which comes with the next call.
            reader_.consume(line_len + (has_newline ? 1 : 0));
            if (blank) continue;
            return true;
        }

        bool quoted = false;
        auto len = record_extent(quoted);
        if (!len) return std::unexpected(len.error());
        const std::string_view raw = reader_.buffered().substr(0, *len);
        record_line_ = next_line_;
        for (char c : raw)
            if (c == '\n') ++next_line_;
        if (auto r = check_utf8(raw); !r) return std::unexpected(r.error());
        csv_split_fields(raw, d, owned_, brackets_, &quoted_);
        reader_.consume(*len);
        fields.clear();
        for (const auto& f : owned_) fields.emplace_back(f);
        return true;
    }
}

char detect_delimiter(std::string_view record, char default_delimiter) {
    if (default_delimiter == '\t') return '\t';
    if (record.empty()) return default_delimiter;
    size_t commas = 0, tabs = 0, semicolons = 0, bars = 0;
    (void)scan_unquoted(record, [&](size_t i) {
        const char c = record[i];
        commas += c == ',';
        tabs += c == '\t';
        semicolons += c == ';';
        bars += c == '|';
        return false;
    });
    const size_t m = std::max(commas, tabs);
    if (bars > std::max(m, semicolons)) return '|';
    if (semicolons > m) return ';';
    if (tabs > commas) return '\t';
    if (commas > 0) return ',';
    return default_delimiter;
}

void csv_split_fields(std::string_view record, char d, std::vector<std::string>& fields) {
    ClosingBrackets brackets;
    csv_split_fields(record, d, fields, brackets);
}

void csv_split_fields(std::string_view record, char d, std::vector<std::string>& fields, ClosingBrackets& brackets,
                      std::vector<uint8_t>* quoted) {
    brackets.reset();
    const std::string_view r = strip_line_ends(record);
    if (quoted) quoted->clear();
    size_t count = 0;
    auto next = [&]() -> std::string& {
        if (count == fields.size()) fields.emplace_back().reserve(32);
        std::string& f = fields[count++];
        f.clear();
        if (quoted) quoted->push_back(0);
        return f;
    };
    std::string* field = &next();
    if (r.find_first_of("\"[") == std::string_view::npos) {
        size_t start = 0;
        for (size_t at; (at = r.find(d, start)) != std::string_view::npos; start = at + 1) {
            field->assign(r.substr(start, at - start));
            field = &next();
        }
        field->assign(r.substr(start));
        fields.resize(count);
        return;
    }
    size_t field_start = 0;  // where the current field's raw text begins
    bool in_quotes = false;
    int depth = 0;
    for (size_t i = 0; i < r.size();) {
        if (in_quotes) {
            // A run up to the next quote, then "" for one quote or the closing one.
            const size_t q = r.find('"', i);
            if (q == std::string_view::npos) {
                field->append(r.substr(i));
                break;
            }
            field->append(r.substr(i, q - i));
            if (q + 1 < r.size() && r[q + 1] == '"') {
                *field += '"';
                i = q + 2;
            } else {
                in_quotes = false;
                i = q + 1;
            }
            continue;
        }
        size_t j = i;
        while (j < r.size() && r[j] != '"' && r[j] != '[' && r[j] != ']' && r[j] != d) ++j;
        if (j > i) {
            field->append(r.substr(i, j - i));
            i = j;
            continue;
        }
        const char c = r[i++];
        if (c == '"') {
            if (field->empty()) {
                in_quotes = true;
                if (quoted && i - 1 == field_start) quoted->back() = 1;
            } else {
                *field += c;
            }
        } else if (c == '[') {
            *field += c;
            if (depth > 0 || brackets.closes(r, i - 1)) ++depth;
        } else if (c == ']') {
            *field += c;
            if (depth > 0) --depth;
        } else if (depth == 0) {
            field = &next();
            field_start = i;
        } else {
            *field += c;
        }
    }
    fields.resize(count);
}

DbResult<void> read_delimited_batches(const std::string& path, std::optional<char> delimiter,
                                      const PartitionPairs& partitions, std::optional<uint64_t> row_limit,
                                      size_t batch_rows, const LakeBatchSink& sink,
                                      const LakeTextColumns* text_columns) {
    auto lake = open_lake_reader(path);
    if (!lake) return std::unexpected(lake.error());
    const char default_delimiter =
        platform::ascii_lower(last_component(path)).ends_with(".tsv") ? '\t' : ',';
    const bool fixed = delimiter.has_value() || default_delimiter == '\t';
    CsvRecordReader reader(std::move(*lake), fixed ? std::optional<char>(delimiter.value_or('\t')) : std::nullopt);

    LakeTable batch;
    std::string header;
    auto got = reader.read_record(header);
    if (!got) return std::unexpected(got.error());
    if (!*got) {
        batch.columns = make_lake_columns({});
        return sink(batch);
    }
    if (has_lone_carriage_return(header))
        return std::unexpected(DbError::corrupted(fmt::format(
            "'{}' ends its lines with a carriage return alone; only LF and CR LF line ends are read", path)));
    const char d = delimiter ? *delimiter : detect_delimiter(header, default_delimiter);
    reader.set_delimiter(d);
    std::vector<std::string> header_fields;
    csv_split_fields(header, d, header_fields);
    const size_t h = header_fields.size();
    if (h > kMaxLakeColumns) return std::unexpected(too_many_lake_columns(path, h));
    std::vector<std::string> names = normalize_column_names(header_fields);
    std::vector<Value> partition_values;
    add_partition_columns(partitions, names, partition_values);
    std::vector<bool> as_text(names.size(), false);
    if (text_columns) {
        std::unordered_set<std::string> wanted;
        for (const auto& t : *text_columns) wanted.insert(platform::ascii_lower(t));
        for (size_t i = 0; i < names.size(); ++i) as_text[i] = wanted.contains(platform::ascii_lower(names[i]));
        for (size_t i = h; i < names.size(); ++i)
            if (as_text[i])
                for (const auto& [key, value] : partitions)
                    if (key == names[i]) {
                        partition_values[i - h] = Value::text(value);
                        break;
                    }
    }
    batch.columns = make_lake_columns(std::move(names));

    std::vector<std::string_view> fields;
    const size_t width = h + partition_values.size();
    uint64_t total = 0;
    bool handed_over = false;
    // Rows the sink left in the batch are filled again in place, their values' buffers
    // kept; rows it moved out are made anew.
    size_t used = 0;
    for (;;) {
        auto more = reader.next_fields(fields);
        if (!more) return std::unexpected(more.error());
        if (!*more || (row_limit && total >= *row_limit)) break;
        if (fields.size() != h)
            return std::unexpected(DbError::corrupted(fmt::format("Record at line {} of '{}' has {} fields, the header has {}",
                                                                  reader.record_line(), path, fields.size(), h)));
        if (used == batch.rows.size()) batch.rows.emplace_back().reserve(width);
        std::vector<Value>& row = batch.rows[used++];
        row.resize(width);
        const std::vector<uint8_t>& quoted = reader.quoted_fields();
        for (size_t i = 0; i < h; ++i) {
            // A quoted field for a TEXT column is its text as written, "" an empty one.
            if (as_text[i] && quoted[i]) assign_quoted_field_text(fields[i], row[i]);
            else if (as_text[i]) assign_field_text(fields[i], row[i]);
            else assign_field_value(fields[i], row[i]);
        }
        for (size_t i = h; i < width; ++i) row[i] = partition_values[i - h];
        ++total;
        if (used >= batch_rows) {
            batch.rows.resize(used);
            if (auto r = sink(batch); !r) return r;
            used = 0;
            handed_over = true;
        }
    }
    batch.rows.resize(used);
    if (used > 0 || !handed_over) return sink(batch);
    return {};
}

DbResult<LakeTable> read_delimited_file(const std::string& path, std::optional<char> delimiter,
                                        const PartitionPairs& partitions, std::optional<uint64_t> row_limit) {
    LakeTable table;
    auto r = read_delimited_batches(path, delimiter, partitions, row_limit, SIZE_MAX, [&](LakeTable& batch) -> DbResult<void> {
        if (!table.columns) table.columns = batch.columns;
        for (auto& row : batch.rows) table.rows.push_back(std::move(row));
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return table;
}

}  // namespace pelmora
