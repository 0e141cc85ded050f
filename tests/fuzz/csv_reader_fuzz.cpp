// The CSV reader over any bytes: nothing crashes, the in-place path for lines without
// quotes and the quote-aware path give the same records (and the same quoted fields) as
// splitting each raw record, and a table's rows all hold one value per column.
// The first input byte picks the delimiter; the rest is the file.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "pelmora/lakehouse/csv_stream.h"
#include "platform/unicode.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace pelmora;

// One input file for the whole run, rewritten for each input and removed at exit.
const std::string& input_path() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/csv_fuzz_XXXXXX";
        const int fd = mkstemp(tmpl);
        FUZZ_CHECK(fd >= 0);
        close(fd);
        return std::string(tmpl);
    }();
    static const struct Remove {
        ~Remove() { std::remove(path.c_str()); }
    } remove_at_exit;
    return path;
}

// Which fields of a record opened with a quote, as one more field of '0' and '1'.
std::string quoted_marks(const std::vector<uint8_t>& quoted) {
    std::string s;
    for (uint8_t q : quoted) s += q ? '1' : '0';
    return s;
}

// Records as split from raw text, blank ones left out; the first stands apart (header).
std::vector<std::vector<std::string>> split_raw(char d, bool& failed) {
    std::vector<std::vector<std::string>> out;
    auto lake = open_lake_reader(input_path());
    FUZZ_CHECK(lake.has_value());
    CsvRecordReader reader(std::move(*lake), d);
    std::string record;
    std::vector<std::string> fields;
    ClosingBrackets brackets;
    std::vector<uint8_t> quoted;
    for (bool first = true;; first = false) {
        auto got = reader.read_record(record);
        if (!got) {
            failed = true;
            return out;
        }
        if (!*got) return out;
        if (!first && platform::trim_white_space(record).empty()) continue;
        csv_split_fields(record, d, fields, brackets, &quoted);
        out.push_back(fields);
        out.back().push_back(quoted_marks(quoted));
    }
}

std::vector<std::vector<std::string>> read_fields(char d, bool& failed) {
    std::vector<std::vector<std::string>> out;
    auto lake = open_lake_reader(input_path());
    FUZZ_CHECK(lake.has_value());
    CsvRecordReader reader(std::move(*lake), d);
    std::string header;
    std::vector<std::string> fields;
    auto got = reader.read_record(header);
    if (!got) {
        failed = true;
        return out;
    }
    if (!*got) return out;
    ClosingBrackets brackets;
    std::vector<uint8_t> quoted;
    csv_split_fields(header, d, fields, brackets, &quoted);
    out.push_back(fields);
    out.back().push_back(quoted_marks(quoted));
    std::vector<std::string_view> views;
    for (;;) {
        auto more = reader.next_fields(views);
        if (!more) {
            failed = true;
            return out;
        }
        if (!*more) return out;
        FUZZ_CHECK(reader.quoted_fields().size() == views.size());
        out.emplace_back(views.begin(), views.end());
        out.back().push_back(quoted_marks(reader.quoted_fields()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static constexpr char kDelimiters[] = {',', '\t', ';', '|'};
    const char d = kDelimiters[data[0] % 4];
    FILE* f = std::fopen(input_path().c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(data + 1, 1, size - 1, f) == size - 1);
    std::fclose(f);

    bool raw_failed = false, read_failed = false;
    const auto raw = split_raw(d, raw_failed);
    const auto read = read_fields(d, read_failed);
    FUZZ_CHECK(raw_failed == read_failed);
    FUZZ_CHECK(raw == read);

    auto table = read_delimited_file(input_path(), data[0] & 4 ? std::optional<char>(d) : std::nullopt,
                                     {{"part", "1"}}, std::nullopt);
    if (table) {
        for (const auto& row : table->rows) FUZZ_CHECK(row.size() == table->columns->size());
    }
    return 0;
}
