// The SQLite file reader over damaged files: nothing crashes or reads out of bounds, and
// every row it gives holds one value per column.
// The first input byte picks the mode: the bytes as a whole file, the bytes behind a valid
// 100-byte header of 512-byte pages (so mutations land on pages, not on the magic), or the
// bytes as a CREATE TABLE text.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "pelmora/lakehouse/sqlite_reader.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace pelmora;

void read_everything(std::vector<uint8_t> bytes) {
    auto file = sqlite_parse_header(std::move(bytes));
    if (!file) return;
    auto tables = sqlite_read_schema(*file);
    if (!tables) return;
    for (const auto& t : *tables) {
        FUZZ_CHECK(t.declared_types.size() == t.columns.size());
        auto rows = sqlite_read_table_rows(*file, t);
        if (!rows) {
            FUZZ_CHECK(!rows.error().message().empty());
            continue;
        }
        for (const auto& row : rows->rows) FUZZ_CHECK(row.size() == rows->columns->size());
    }
}

std::vector<uint8_t> behind_header(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(std::max<size_t>(size, 512), 0);
    std::memcpy(bytes.data(), data, size);
    static constexpr char kMagic[] = "SQLite format 3";
    std::memcpy(bytes.data(), kMagic, 16);
    bytes[16] = 0x02;  // 512-byte pages
    bytes[17] = 0x00;
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0) {
        read_everything(std::vector<uint8_t>(data, data + size));
    } else if (mode == 1) {
        read_everything(behind_header(data, size));
    } else {
        SqliteTable t;
        sqlite_parse_columns(std::string_view(reinterpret_cast<const char*>(data), size), t);
        FUZZ_CHECK(t.declared_types.size() == t.columns.size() && t.defaults.size() == t.columns.size());
        FUZZ_CHECK(!t.rowid_alias || *t.rowid_alias < t.columns.size());
    }
    return 0;
}
